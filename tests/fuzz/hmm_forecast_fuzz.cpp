// Fuzzes qv_hmm_forecast: any last probabilities, model and horizon; bad sizes write nothing.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes a model, its last state probabilities and a horizon, with each size allowed to be 0, and
// checks that a refused call leaves its outputs alone.
const char kEntry[] = "qv_hmm_forecast";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int K = in.in(0, 4), p = in.in(0, 3), h = in.in(0, 6);
  const int Kc = K > 0 ? K : 0, pc = p > 0 ? p : 0, hc = h > 0 ? h : 0;
  // cov holds one p by p block for each step of the horizon: p = 2 and h = 3 need 12 elements.
  Doubles last(Kc), A(Kc * Kc), mu(Kc * pc), sigma(Kc * pc * pc), states(hc * Kc), mean(hc * pc), cov(pc * pc * hc);
  if (K > 0) fill_probabilities(in, K, last.get());
  for (int i = 0; i < Kc; ++i) fill_probabilities(in, K, A.get() + i, K);
  mu.fill(in);
  if (K > 0 && p > 0) fill_covariances(in, K, p, sigma);
  for (Doubles* d : {&states, &mean, &cov}) poison_all(*d);
  Ints st(1);
  qv_hmm_forecast(last.get(), A.get(), mu.get(), sigma.get(), &K, &p, &h, states.get(), mean.get(), cov.get(), st.get());
  // Any nonzero status counts as a refusal, and then each element must still hold the poison set
  // before the call.
  if (st[0] != 0)
    for (Doubles* d : {&states, &mean, &cov})
      for (long long i = 0; i < d->size(); ++i) expect(is_poison((*d)[i]), kEntry, "bad sizes wrote an output");
  return 0;
}
