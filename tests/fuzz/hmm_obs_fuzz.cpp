// Fuzzes HMMobsR: any sequence, means and covariances; pi and A are never read.
#include "fuzz_input.hpp"

namespace {
const char kEntry[] = "HMMobsR";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  // p >= 1: a zero dimension reaches LAPACK unchecked (the R layer refuses it).
  int T = in.in(0, 10), K = in.in(0, 4), p = in.in(1, 6);
  Doubles X(T * p), pi(K), A(K * K), mu(K * p), sigma(K * p * p);
  X.fill(in);
  pi.fill(in);
  A.fill(in);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  Doubles B(T * K);
  poison_all(B);
  Ints status(1), bad_state(1);
  status[0] = bad_state[0] = -7;
  Doubles X0(X.size()), pi0(pi.size()), A0(A.size()), mu0(mu.size()), sigma0(sigma.size());
  X0.copy_from(X);
  pi0.copy_from(pi);
  A0.copy_from(A);
  mu0.copy_from(mu);
  sigma0.copy_from(sigma);

  HMMobsR(X.get(), pi.get(), A.get(), mu.get(), sigma.get(), &T, &K, &p, B.get(), status.get(),
          bad_state.get());

  const int s = status[0];
  trace("HMMobsR T=%d K=%d p=%d: status %d, bad_state %d\n", T, K, p, s, bad_state[0]);
  expect(s == 0 || s == 1, kEntry, "status outside 0..1");
  expect(X.same_as(X0) && pi.same_as(pi0) && A.same_as(A0) && mu.same_as(mu0) && sigma.same_as(sigma0),
         kEntry, "an input was written");
  // Columns before the failing state are written, it and the ones after come back as given.
  const int written = s == 0 ? K : bad_state[0] - 1;
  if (s == 0) expect(bad_state[0] == -7, kEntry, "success wrote bad_state");
  else expect(bad_state[0] >= 1 && bad_state[0] <= K, kEntry, "status 1 names no state in 1..K");
  for (int k = 0; k < K; ++k)
    for (int t = 0; t < T; ++t)
      expect(is_poison(B[t + static_cast<long long>(k) * T]) == (k >= written), kEntry,
             "B written outside the states evaluated, or not written inside them");
  return 0;
}
