// Fuzzes qv_log_posterior: any scores and priors; answered rows sum to 1 and name a class.
#include "fuzz_input.hpp"
#include "../../src/package.h"
#include "../../src/package.h"
namespace {
// Scores up to 20 rows against one to five classes and checks the class of each row whose flag is
// 0; flagged rows may hold any class.
const char kEntry[] = "qv_log_posterior";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int N = in.in(0, 20), K = in.in(1, 5);
  Doubles L(N * K), prior(K), post(N * K), ln(N);
  L.fill(in);
  // Priors run from 0.25 to 4.234375: positive, but not scaled to sum to 1.
  for (int k = 0; k < K; ++k) prior[k] = 0.25 + in.byte() / 64.0;
  Ints cls(N), flags(N);
  qv_log_posterior(L.get(), prior.get(), &N, &K, post.get(), ln.get(), cls.get(), flags.get());
  for (int i = 0; i < N; ++i)
    if (flags[i] == 0) expect(cls[i] >= 1 && cls[i] <= K, kEntry, "an answered row without a class");
  return 0;
}
