// Fuzzes qv_gmm_resp_log: any points and mixture.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes a small point set, possibly empty, and a mixture, makes one call and checks just the
// range of the status.
const char kEntry[] = "qv_gmm_resp_log";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int N = in.in(0, 30), p = in.in(1, 3), K = in.in(1, 3);
  Doubles X(N * p), mu(K * p), sigma(K * p * p), pi(K), resp(N * K), ld(N);
  X.fill(in);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  fill_probabilities(in, K, pi.get());
  Ints st(1), flags(N > 0 ? N : 1);
  qv_gmm_resp_log(X.get(), mu.get(), sigma.get(), pi.get(), &N, &p, &K, resp.get(), ld.get(), st.get(), flags.get());
  // This holds for each input, N = 0 included; a new status code in the callee needs this bound
  // raised too.
  expect(st[0] >= 0 && st[0] <= 2, kEntry, "status outside 0..2");
  return 0;
}
