// Fuzzes qv_vec_sum: the library's sum of any values.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Sums up to 64 arbitrary doubles and compares the result with a plain loop.
const char kEntry[] = "qv_vec_sum";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int n = in.in(0, 64);
  Doubles x(n), out(1);
  x.fill(in);
  qv_vec_sum(x.get(), &n, out.get());
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i];
  // Comparing bytes tells -0.0 from 0.0; two NaNs match whatever their bits.
  expect(std::memcmp(&s, &out[0], 8) == 0 || (s != s && out[0] != out[0]), kEntry, "not the left-to-right sum");
  return 0;
}
