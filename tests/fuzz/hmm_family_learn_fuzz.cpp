// Fuzzes qv_hmm_family_learn: decode and call.
#include "fuzz_input.hpp"
#include "../../src/rhost.h"
#include "../../src/gmm/family_learner.h"
namespace {
// Decodes a few short training and validation sequences with a starting model and runs the learner
// on them once. The results are not checked; the run shows whether the call ends without a crash
// or a sanitizer report.
const char kEntry[] = "qv_hmm_family_learn";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int nseq = in.in(1, 3), nval = in.in(0, 2), K = in.in(1, 3), p = in.in(1, 2), family = in.in(0, 3);
  int min_iter = 1, max_iter = in.in(1, 4), threads = in.in(1, 3);
  double lambda = in.byte() % 2 ? 0.0 : 0.1, tol = 1e-6, LLstop = INFINITY;
  Ints len(nseq), vlen(nval > 0 ? nval : 1);
  int N = 0, Nv = 0;
  // The assignment inside the sum stores each length and adds it, so N stays the total of len:
  // lengths 3 and 5 give N = 8 rows in X.
  for (int s = 0; s < nseq; ++s) N += (len[s] = in.in(1, 8));
  for (int s = 0; s < nval; ++s) Nv += (vlen[s] = in.in(1, 6));
  // Without validation sequences Xv and vlen keep one element each, and nval = 0 tells the learner
  // that there are none.
  Doubles X(N * p), Xv(Nv > 0 ? Nv * p : 1), pi(K), A(K * K), mu(K * p), cov(K * p * p), po(K), Ao(K * K),
      mo(K * p), co(K * p * p);
  X.fill(in);
  Xv.fill(in);
  fill_probabilities(in, K, pi.get());
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  mu.fill(in);
  for (long long i = 0; i < cov.size(); ++i) cov[i] = 0.5 + in.byte() / 64.0;
  // cap must equal the length of both traces, since it is all the learner is told about their
  // size.
  int cap = max_iter + 2, progress = 0, debug = 0, rule = in.in(0, 1);
  Doubles trace_(cap), vtrace(cap);
  Ints st(1), it(1), why(1), nt(1), nvt(1);
  qv_hmm_family_learn(X.get(), Xv.get(), &nseq, &nval, len.get(), vlen.get(), &K, &p, &family, pi.get(), A.get(),
                      mu.get(), cov.get(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug, po.get(), Ao.get(),
                      mo.get(), co.get(), st.get(), &threads, it.get(), why.get(), trace_.get(), vtrace.get(), &cap,
                      nt.get(), nvt.get(), &progress, &rule);
  return 0;
}
