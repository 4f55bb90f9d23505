// Fuzzes qv_project_covariances: any covariances, weights and family code; other codes leave the output.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Projects one to four covariances under a drawn family code and checks that a nonzero status
// leaves the output untouched.
const char kEntry[] = "qv_project_covariances";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int K = in.in(1, 4), p = in.in(1, 4), family = in.in(-1, 4);
  Doubles S(K * p * p), w(K), out(K * p * p);
  fill_covariances(in, K, p, S);
  fill_probabilities(in, K, w.get());
  // The marker has to be in place before the call, since the check below recognises unwritten
  // elements by it.
  poison_all(out);
  Ints st(1);
  qv_project_covariances(S.get(), w.get(), &K, &p, &family, out.get(), st.get());
  if (st[0] != 0)
    for (long long i = 0; i < out.size(); ++i) expect(is_poison(out[i]), kEntry, "a refused family wrote the output");
  (void)kEntry;
  return 0;
}
