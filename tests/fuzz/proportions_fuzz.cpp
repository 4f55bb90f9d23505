// Fuzzes qv_proportions: any amounts (decode and call).
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Passes up to 32 arbitrary amounts, or none, to the entry; no property of the output is checked.
const char kEntry[] = "qv_proportions";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int n = in.in(0, 32);
  Doubles w(n), out(n);
  w.fill(in);
  qv_proportions(w.get(), &n, out.get());
  (void)kEntry;
  return 0;
}
