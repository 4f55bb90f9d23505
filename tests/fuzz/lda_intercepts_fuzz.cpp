// Fuzzes qv_lda_intercepts: any means, coefficients and priors.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Passes arbitrary doubles and sizes down to zero to the entry. The output is not examined, so a
// run fails by crashing or by a sanitizer's report.
const char kEntry[] = "qv_lda_intercepts";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int K = in.in(0, 4), p = in.in(0, 4);
  Doubles mu(K * p), coef(K * (p + 1)), prior(K), out(K);
  mu.fill(in);
  coef.fill(in);
  prior.fill(in);
  qv_lda_intercepts(mu.get(), coef.get(), prior.get(), &K, &p, out.get());
  return 0;
}
