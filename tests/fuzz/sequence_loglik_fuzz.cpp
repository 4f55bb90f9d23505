// Fuzzes qv_sequence_loglik: any scale factors over sequences of any kinds (decode and call).
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_sequence_loglik";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int S = in.in(0, 5);
  Ints len(S > 0 ? S : 1), kind(S > 0 ? S : 1);
  int T = 0;
  for (int s = 0; s < S; ++s) {
    T += (len[s] = in.in(1, 8));
    kind[s] = in.in(0, 2);
  }
  Doubles scale(T), given(S), ll(S), total(1);
  scale.fill(in);
  given.fill(in);
  qv_sequence_loglik(scale.get(), len.get(), &S, given.get(), kind.get(), ll.get(), total.get());
  (void)kEntry;
  return 0;
}
