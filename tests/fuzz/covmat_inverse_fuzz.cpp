// Fuzzes qv_covmat_inverse: any matrix; a failure leaves the output.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_covmat_inverse";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int p = in.in(1, 5), K = 1;
  Doubles S(p * p), inv(p * p);
  fill_covariances(in, K, p, S);
  // The marks must be in place before the call: they are how the loop below tells an untouched
  // output from a written one. When the status is 0 the inverse's values are not checked.
  poison_all(inv);
  Ints st(1);
  qv_covmat_inverse(S.get(), &p, inv.get(), st.get());
  if (st[0] != 0)
    for (long long i = 0; i < inv.size(); ++i) expect(is_poison(inv[i]), kEntry, "a failure wrote the inverse");
  return 0;
}
