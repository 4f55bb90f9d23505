// Fuzzes qv_affine_rows: any draws, factor and means (decode and call).
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_affine_rows";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int N = in.in(0, 30), p = in.in(1, 4);
  Doubles Z(N * p), R(p * p), mu(p), out(N * p);
  Z.fill(in);
  R.fill(in);
  mu.fill(in);
  qv_affine_rows(Z.get(), &N, &p, R.get(), mu.get(), out.get());
  (void)kEntry;
  return 0;
}
