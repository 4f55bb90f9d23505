// Fuzzes HMMfwbkR: any sequence and model; a failure must hand every output back as given.
#include "fuzz_input.hpp"

namespace {
// Builds a sequence and a model from the fuzz bytes, poisons the five outputs, calls HMMfwbkR once
// and checks the result as all or nothing. With status 0 no output may keep poison, and with any
// other status each element must still hold it.
const char kEntry[] = "HMMfwbkR";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  // T < 1 is in the contract (status 3); p >= 1 as for every covariance.
  int T = in.in(-1, 8), K = in.in(0, 4), p = in.in(1, 4);
  Doubles X(T * p), pi(K), A(K * K), mu(K * p), sigma(K * p * p);
  X.fill(in);
  fill_probabilities(in, K, pi.get());
  // Each row of A is its own distribution, so it is filled across columns: with K = 3, row 1 takes
  // elements 1, 4 and 7.
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);  // row i, column stride K
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  // xi has one K by K slice per transition, so T = 4 gives 3; T of 1 or less gives 0 instead of a
  // negative count.
  const int steps = T > 1 ? T - 1 : 0;
  Doubles alpha(T * K), beta(T * K), scale(T), gamma(T * K), xi(steps * K * K);
  for (Doubles* d : {&alpha, &beta, &scale, &gamma, &xi}) poison_all(*d);
  Ints status(1);
  status[0] = -7;
  Doubles X0(X.size()), pi0(pi.size()), A0(A.size()), mu0(mu.size()), sigma0(sigma.size());
  X0.copy_from(X);
  pi0.copy_from(pi);
  A0.copy_from(A);
  mu0.copy_from(mu);
  sigma0.copy_from(sigma);

  HMMfwbkR(X.get(), pi.get(), A.get(), mu.get(), sigma.get(), &T, &K, &p, alpha.get(), beta.get(),
           scale.get(), gamma.get(), xi.get(), status.get());

  const int s = status[0];
  trace("HMMfwbkR T=%d K=%d p=%d: status %d\n", T, K, p, s);
  expect(s >= 0 && s <= 3, kEntry, "status outside 0..3");
  // Compares two truth values, so a missing status 3 fails as well as an unexpected one.
  expect((s == 3) == (T < 1), kEntry, "status 3 is not exactly the empty sequence");
  expect(X.same_as(X0) && pi.same_as(pi0) && A.same_as(A0) && mu.same_as(mu0) && sigma.same_as(sigma0),
         kEntry, "an input was written");
  for (Doubles* d : {&alpha, &beta, &scale, &gamma, &xi}) {
    if (s == 0) expect(none_poisoned(*d), kEntry, "success left an output unwritten");
    else
      for (long long i = 0; i < d->size(); ++i)
        expect(is_poison((*d)[i]), kEntry, "a failure wrote an output");
  }
  return 0;
}
