// Fuzzes qv_hmm_family_posterior: any sequence and model of any family.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes one sequence of 1 to 30 steps and a model of one of four families, and makes one call
// whose results are not checked.
const char kEntry[] = "qv_hmm_family_posterior";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int T = in.in(1, 30), K = in.in(1, 3), p = in.in(1, 3), family = in.in(0, 3);
  // xs is a single K by K block whatever T is, unlike an output with one block for each
  // transition.
  Doubles X(T * p), pi(K), A(K * K), mu(K * p), cov(K * p * p), scale(T), gamma(T * K), xs(K * K);
  X.fill(in);
  fill_probabilities(in, K, pi.get());
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  mu.fill(in);
  cov.fill(in);
  Ints st(1);
  qv_hmm_family_posterior(X.get(), pi.get(), A.get(), mu.get(), &family, cov.get(), &T, &K, &p, scale.get(),
                          gamma.get(), xs.get(), st.get());
  return 0;
}
