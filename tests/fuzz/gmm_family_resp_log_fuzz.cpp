// Fuzzes qv_gmm_family_resp_log: any points and a mixture of any family.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes up to 30 points and a mixture of one of four families and makes a single call. The
// outputs are not checked, so the buffer sizes carry the test.
const char kEntry[] = "qv_gmm_family_resp_log";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int N = in.in(0, 30), p = in.in(1, 3), K = in.in(1, 3), family = in.in(0, 3);
  Doubles X(N * p), mu(K * p), cov(K * p * p), pi(K), resp(N * K), ld(N);
  X.fill(in);
  mu.fill(in);
  cov.fill(in);
  fill_probabilities(in, K, pi.get());
  // N may be 0, and flags then still has one element.
  Ints st(1), flags(N > 0 ? N : 1);
  qv_gmm_family_resp_log(X.get(), mu.get(), &family, cov.get(), pi.get(), &N, &p, &K, resp.get(), ld.get(), st.get(),
                         flags.get());
  return 0;
}
