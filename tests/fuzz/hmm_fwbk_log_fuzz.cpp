// Fuzzes qv_hmm_fwbk_log: any log densities; status 0 means finite posteriors.
#include "fuzz_input.hpp"
#include "../../src/package.h"
#include <cmath>
namespace {
// Feeds decoded log densities, not observations, to the forward-backward pass and checks its
// promise that status 0 comes with finite posteriors.
const char kEntry[] = "qv_hmm_fwbk_log";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int T = in.in(1, 20), K = in.in(1, 3);
  // T = 1 has no transition, so xi is then empty.
  Doubles logB(T * K), pi(K), A(K * K), gamma(T * K), xi((T - 1) * K * K), ll(1);
  logB.fill(in);
  fill_probabilities(in, K, pi.get());
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  Ints st(1), step(1);
  qv_hmm_fwbk_log(logB.get(), pi.get(), A.get(), &T, &K, gamma.get(), xi.get(), ll.get(), st.get(), step.get());
  trace("T=%d K=%d: status %d\n", T, K, st[0]);
  // Just gamma is tested here; xi and ll are not, and a nonzero status allows any values.
  if (st[0] == 0)
    for (long long i = 0; i < gamma.size(); ++i) expect(std::isfinite(gamma[i]), kEntry, "status 0 with a non-finite posterior");
  return 0;
}
