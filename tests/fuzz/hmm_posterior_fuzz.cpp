// Fuzzes qv_hmm_posterior: any sequence and model.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes a short sequence and a small model from the input bytes, calls the entry once and checks
// nothing but the status.
const char kEntry[] = "qv_hmm_posterior";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int T = in.in(1, 30), K = in.in(1, 3), p = in.in(1, 3);
  Doubles X(T * p), pi(K), A(K * K), mu(K * p), sigma(K * p * p), scale(T), gamma(T * K), xs(K * K);
  X.fill(in);
  fill_probabilities(in, K, pi.get());
  // Each row of A sums over a stride of K, because the matrix is stored by column: with K = 3, row
  // 1 is elements 1, 4 and 7.
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  Ints st(1);
  qv_hmm_posterior(X.get(), pi.get(), A.get(), mu.get(), sigma.get(), &T, &K, &p, scale.get(), gamma.get(), xs.get(),
                   st.get());
  expect(st[0] >= 0 && st[0] <= 3, kEntry, "status outside 0..3");
  return 0;
}
