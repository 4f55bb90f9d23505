// Fuzzes qv_weighted_sum: any values and weights; the one output written.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_weighted_sum";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int n = in.in(0, 64);
  Doubles x(n), w(n), out(1);
  x.fill(in);
  w.fill(in);
  // Poisoned before the call, so an output left unwritten still holds the marker for the check
  // below.
  poison_all(out);
  qv_weighted_sum(x.get(), w.get(), &n, out.get());
  trace("n=%d\n", n);
  // Only the write is checked; the sum's value is not compared with anything.
  expect(none_poisoned(out), kEntry, "the sum unwritten");
  return 0;
}
