// Fuzzes qv_hmm_logobs: any observations and states.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes observations, possibly none, and the states' means and covariances, makes one call and
// checks that a failure names a state.
const char kEntry[] = "qv_hmm_logobs";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int T = in.in(0, 30), K = in.in(1, 3), p = in.in(1, 3);
  Doubles X(T * p), mu(K * p), sigma(K * p * p), logB(T * K);
  X.fill(in);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  Ints st(1), bad(1);
  qv_hmm_logobs(X.get(), mu.get(), sigma.get(), &T, &K, &p, logB.get(), st.get(), bad.get());
  // bad is read just when the status is 1, and it counts states from 1: with K = 3 it must be 1, 2
  // or 3.
  expect(st[0] == 0 || (st[0] == 1 && bad[0] >= 1 && bad[0] <= K), kEntry, "status or state out of range");
  return 0;
}
