// Fuzzes qv_viterbi_log: any densities and model; every state of the path in 1..K.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes log densities and a model of up to four states, runs the decoder once and checks the
// range of each state on the path.
const char kEntry[] = "qv_viterbi_log";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int T = in.in(1, 30), K = in.in(1, 4);
  Doubles B(T * K), pi(K), A(K * K), lp(1);
  B.fill(in);
  fill_probabilities(in, K, pi.get());
  // Row i of A is elements i, i + K and so on.
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  Ints path(T);
  qv_viterbi_log(B.get(), pi.get(), A.get(), &T, &K, path.get(), lp.get());
  for (int t = 0; t < T; ++t) expect(path[t] >= 1 && path[t] <= K, kEntry, "a state outside 1..K");
  return 0;
}
