// Fuzzes qv_log_each: any values (decode and call).
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Passes up to 64 arbitrary doubles, or none, to the entry and does not examine the results.
const char kEntry[] = "qv_log_each";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int n = in.in(0, 64);
  Doubles x(n), out(n);
  x.fill(in);
  qv_log_each(x.get(), &n, out.get());
  (void)kEntry;
  return 0;
}
