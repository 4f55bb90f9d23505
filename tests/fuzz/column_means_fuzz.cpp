// Fuzzes qv_column_means: any N >= 1 rows (decode and call).
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_column_means";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  // p = 0 leaves both arrays empty, while N stays at least 1. The results are not compared with
  // anything after the call.
  int N = in.in(1, 40), p = in.in(0, 4);
  Doubles X(N * p), out(p);
  X.fill(in);
  qv_column_means(X.get(), &N, &p, out.get());
  (void)kEntry;
  return 0;
}
