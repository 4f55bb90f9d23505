// Fuzzes qv_hmm_family_obs: any observations and states of any family, linear or log densities.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_hmm_family_obs";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int T = in.in(0, 30), K = in.in(1, 3), p = in.in(1, 3), family = in.in(0, 3), log = in.in(0, 1);
  Doubles X(T * p), mu(K * p), cov(K * p * p), B(T * K);
  X.fill(in);
  mu.fill(in);
  cov.fill(in);
  Ints st(1), bad(1);
  qv_hmm_family_obs(X.get(), mu.get(), &family, cov.get(), &T, &K, &p, &log, B.get(), st.get(), bad.get());
  return 0;
}
