// Fuzzes qv_classification_entropy: any posteriors; status 0 means a finite, non-negative entropy.
#include <cmath>

#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_classification_entropy";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  // N can be -1 or 0 and K can be 0, so the entry also meets sizes that describe no data; the
  // allocation below counts a negative N as 0.
  int N = in.in(-1, 30), K = in.in(0, 5);
  Doubles z(static_cast<long long>(N > 0 ? N : 0) * K), e(1);
  // Mostly rows of probabilities, sometimes any values.
  for (int i = 0; i < (N > 0 ? N : 0); ++i) {
    // Entry k of row i sits at i + k * N, hence the stride: with N = 4 and K = 3, row 1 fills
    // slots 1, 5 and 9.
    if (K > 0) fill_probabilities(in, K, z.get() + i, N);
  }
  Ints st(1);
  qv_classification_entropy(z.get(), &N, &K, e.get(), st.get());
  trace("N=%d K=%d: status %d entropy %g\n", N, K, st[0], e[0]);
  expect(st[0] >= 0 && st[0] <= 2, kEntry, "status outside 0..2");
  if (st[0] == 0) expect(std::isfinite(e[0]) && e[0] >= 0.0, kEntry, "status 0 with an entropy that is negative or not finite");
  return 0;
}
