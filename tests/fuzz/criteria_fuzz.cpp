// Fuzzes qv_criteria: any log-likelihoods, counts and entropies (decode and call).
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_criteria";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int m = in.in(0, 12), has_entropy = in.in(0, 1);
  Doubles ll(m), df(m), n(1), e(m), bic(m), aic(m), icl(m);
  ll.fill(in);
  df.fill(in);
  // One count serves all m models, and it can be any double, including zero, negative or NaN.
  n[0] = in.value();
  // Filled even when has_entropy is 0, so the flag does not change how many bytes are read.
  e.fill(in);
  qv_criteria(ll.get(), df.get(), &m, n.get(), e.get(), &has_entropy, bic.get(), aic.get(), icl.get());
  (void)kEntry;
  return 0;
}
