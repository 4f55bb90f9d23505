// Fuzzes qv_qda_constants: any covariances and priors.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Runs the entry on up to four classes, including none, with priors that may be any doubles. The
// constants it returns are not checked.
const char kEntry[] = "qv_qda_constants";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int K = in.in(0, 4), p = in.in(1, 4);
  Doubles sigma(K * p * p), prior(K), out(K);
  fill_covariances(in, K, p, sigma);
  prior.fill(in);
  qv_qda_constants(sigma.get(), prior.get(), &K, &p, out.get());
  return 0;
}
