// Fuzzes GMMlearnR: any data, starts and settings with at least one stop rule that can hold.
#include "fuzz_input.hpp"

namespace {
const char kEntry[] = "GMMlearnR";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  // N <= 0 is in the contract (status 3, or 0 when a stop rule holds first); p >= 1 as for every covariance.
  int N = in.in(-1, 10), p = in.in(1, 4), K = in.in(0, 3);
  const bool with_val = in.byte() & 1;
  // Without validation points the count must not be read: a huge one shows it.
  int Nval = with_val ? in.in(-1, 6) : INT_MAX;
  double lambda = in.value(), tol = in.value(), LLstop = in.value();
  int min_iter = in.in(-2, 4);
  // A cap of at least 1: with none, no validation, min_iter <= 0 and a ceiling
  // never passed, the loop by design never ends (the R layer requires a cap).
  int max_iter = in.in(1, 6);
  int debug = in.in(0, 3);

  Doubles X(N * p), Xval(with_val ? Nval * p : 0), mu(K * p), sigma(K * p * p), pi(K);
  X.fill(in);
  Xval.fill(in);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  fill_probabilities(in, K, pi.get());
  Doubles pi_out(K), mu_out(K * p), sigma_out(K * p * p);
  poison_all(pi_out);
  poison_all(mu_out);
  poison_all(sigma_out);
  Ints status(1);
  status[0] = -7;
  Doubles X0(X.size()), Xval0(Xval.size()), mu0(mu.size()), sigma0(sigma.size()), pi0(pi.size());
  X0.copy_from(X);
  Xval0.copy_from(Xval);
  mu0.copy_from(mu);
  sigma0.copy_from(sigma);
  pi0.copy_from(pi);

  GMMlearnR(X.get(), with_val ? Xval.get() : nullptr, &N, &Nval, &K, &p, mu.get(), sigma.get(),
            pi.get(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug, pi_out.get(),
            mu_out.get(), sigma_out.get(), status.get());

  const int s = status[0];
  trace("GMMlearnR N=%d Nval=%d p=%d K=%d lambda=%g min_iter=%d max_iter=%d: status %d\n", N,
        with_val ? Nval : -1, p, K, lambda, min_iter, max_iter, s);
  expect(s >= 0 && s <= 3, kEntry, "status outside 0..3");
  expect(X.same_as(X0) && Xval.same_as(Xval0) && mu.same_as(mu0) && sigma.same_as(sigma0) &&
             pi.same_as(pi0),
         kEntry, "an input was written");
  expect(none_poisoned(pi_out) && none_poisoned(mu_out) && none_poisoned(sigma_out), kEntry,
         "an output was left unwritten");
  return 0;
}
