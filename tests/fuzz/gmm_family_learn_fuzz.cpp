// Fuzzes qv_gmm_family_learn: decode and call.
#include "fuzz_input.hpp"
#include "../../src/rhost.h"
#include "../../src/gmm/family_learner.h"
namespace {
// Turns the fuzz bytes into one small mixture fit and runs the learner on it once. No result is
// checked, so only a crash, a hang or a sanitizer report can show a failure.
const char kEntry[] = "qv_gmm_family_learn";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int N = in.in(1, 24), Nval = in.in(0, 6), K = in.in(1, 3), p = in.in(1, 2), family = in.in(0, 3);
  int min_iter = 1, max_iter = in.in(1, 4), threads = in.in(1, 3);
  double lambda = in.byte() % 2 ? 0.0 : 0.1, tol = 1e-6, LLstop = INFINITY;
  Doubles X(N * p), Xv(Nval * p), mu(K * p), cov(K * p * p), pi(K), po(K), mo(K * p), co(K * p * p);
  X.fill(in);
  Xv.fill(in);
  mu.fill(in);
  // A byte of 32 gives 1.0. Each entry is finite and at least 0.5, but off-diagonal entries are
  // drawn the same way, so a matrix need not be symmetric or positive definite.
  for (long long i = 0; i < cov.size(); ++i) cov[i] = 0.5 + in.byte() / 64.0;
  fill_probabilities(in, K, pi.get());
  // Both traces have cap slots, and the learner is told so through &cap: max_iter = 4 gives 6
  // slots each. Change the sizes and cap together.
  int cap = max_iter + 2, progress = 0, debug = 0, rule = in.in(0, 1);
  Doubles trace_(cap), vtrace(cap);
  Ints st(1), it(1), why(1), nt(1), nvt(1);
  qv_gmm_family_learn(X.get(), Nval > 0 ? Xv.get() : nullptr, &N, &Nval, &K, &p, &family, mu.get(), cov.get(), pi.get(),
                      &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug, po.get(), mo.get(), co.get(), st.get(),
                      &threads, it.get(), why.get(), trace_.get(), vtrace.get(), &cap, nt.get(), nvt.get(), &progress, &rule);
  return 0;
}
