// Fuzzes qv_hmm_filtered_log: any log densities (decode and call).
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Feeds decoded log densities straight to the filter, with no observations or emission model
// behind them, so combinations that no model would give are reached too.
const char kEntry[] = "qv_hmm_filtered_log";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int T = in.in(1, 20), K = in.in(1, 3);
  Doubles logB(T * K), pi(K), A(K * K), f(T * K), ll(1);
  logB.fill(in);
  fill_probabilities(in, K, pi.get());
  // Row i of A starts at element i and steps by K, so each row is one set of probabilities.
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  Ints st(1), step(1);
  qv_hmm_filtered_log(logB.get(), pi.get(), A.get(), &T, &K, f.get(), ll.get(), st.get(), step.get());
  (void)kEntry;
  return 0;
}
