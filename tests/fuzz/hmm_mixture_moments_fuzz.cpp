// Fuzzes qv_hmm_mixture_moments: each state's mixture mean and covariance from any weights, means and
// covariances; every output written.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_hmm_mixture_moments";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int K = in.in(0, 3), m = in.in(1, 3), p = in.in(1, 3);  // K = 0 is refused
  const int KM = (K > 0 ? K : 1) * m, Kk = K > 0 ? K : 1;
  Doubles w(KM), mu(KM * p), S(KM * p * p), mean(Kk * p), cov(Kk * p * p);
  w.fill(in);
  mu.fill(in);
  S.fill(in);
  poison_all(mean);
  poison_all(cov);
  Ints st(1);
  qv_hmm_mixture_moments(w.get(), mu.get(), S.get(), &K, &m, &p, mean.get(), cov.get(), st.get());
  trace("K=%d m=%d p=%d: status %d\n", K, m, p, st[0]);
  expect(st[0] != 0 || (none_poisoned(mean) && none_poisoned(cov)), kEntry, "an output left unwritten");
  expect(st[0] == 0 || (!none_poisoned(mean) && !none_poisoned(cov)), kEntry, "a refused call wrote");
  return 0;
}
