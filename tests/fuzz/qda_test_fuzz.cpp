// Fuzzes QDAtest: any observations and model; every label lies in 1..K.
#include "fuzz_input.hpp"

namespace {
const char kEntry[] = "QDAtest";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  // No LAPACK here, so p = 0 is in the contract (every score is its constant);
  // N <= 0 writes nothing; K = 0 labels every observation 1; a negative K is left undefined.
  int N = in.in(-1, 12), p = in.in(0, 5), K = in.in(0, 4);
  Doubles X(N * p), mu(K * p), sigma_inv(K * p * p), score_const(K);
  X.fill(in);
  mu.fill(in);
  fill_covariances(in, K, p, sigma_inv);
  score_const.fill(in);
  Ints labels(N);
  for (int t = 0; t < N; ++t) labels[t] = -7;
  Doubles X0(X.size()), mu0(mu.size()), sigma_inv0(sigma_inv.size()), score_const0(score_const.size());
  X0.copy_from(X);
  mu0.copy_from(mu);
  sigma_inv0.copy_from(sigma_inv);
  score_const0.copy_from(score_const);

  QDAtest(X.get(), mu.get(), sigma_inv.get(), score_const.get(), &N, &p, &K, labels.get());

  expect(X.same_as(X0) && mu.same_as(mu0) && sigma_inv.same_as(sigma_inv0) &&
             score_const.same_as(score_const0),
         kEntry, "an input was written");
  const int top = K > 1 ? K : 1;
  trace("QDAtest N=%d p=%d K=%d: labels", N, p, K);
  for (int t = 0; t < N; ++t) trace(" %d", labels[t]);
  trace("\n");
  for (int t = 0; t < N; ++t) expect(labels[t] >= 1 && labels[t] <= top, kEntry, "a label outside 1..K");
  return 0;
}
