// Fuzzes qv_gmm_family_resp: any points and a mixture of any family; with 2..5 workers the one-thread bits.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Runs the same points and mixture twice, first on one thread as the reference and then on 2 to 5,
// and requires the same status, outputs and weights from both.
const char kEntry[] = "qv_gmm_family_resp";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  const int nbase = in.in(0, 30);
  // N is a multiple of nbase, so nbase = 0 gives the empty data set whatever repeats returns.
  int N = nbase * repeats(in), p = in.in(1, 3), K = in.in(1, 3), family = in.in(0, 3), threads = in.in(2, 5), one = 1;
  Doubles X(N * p), mu(K * p), cov(K * p * p), pi(K), pi1(K), resp(N * K), ld(N), resp1(N * K), ld1(N);
  fill_grown_rows(in, X.get(), nbase, N, p);
  mu.fill(in);
  cov.fill(in);
  fill_probabilities(in, K, pi.get());
  // Each call gets its own copy of the weights, so the check at the end also sees a call that
  // changes them.
  pi1.copy_from(pi);
  // Both sets of outputs start from the same poison, so an element that just one of the runs
  // writes shows up as a difference.
  for (Doubles* d : {&resp, &ld, &resp1, &ld1}) poison_all(*d);
  Ints st(1), st1(1), flags(N > 0 ? N : 1), flags1(N > 0 ? N : 1);
  qv_gmm_family_resp(X.get(), mu.get(), &family, cov.get(), pi1.get(), &N, &p, &K, resp1.get(), ld1.get(), st1.get(),
                     flags1.get(), &one);
  qv_gmm_family_resp(X.get(), mu.get(), &family, cov.get(), pi.get(), &N, &p, &K, resp.get(), ld.get(), st.get(),
                     flags.get(), &threads);
  trace("N=%d p=%d K=%d family=%d threads=%d: status %d\n", N, p, K, family, threads, st[0]);
  expect(st[0] == st1[0] && resp.same_as(resp1) && ld.same_as(ld1) && pi.same_as(pi1), kEntry,
         "threads changed a result");
  return 0;
}
