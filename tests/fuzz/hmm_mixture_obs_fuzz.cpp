// Fuzzes qv_hmm_mixture_obs: the state densities and their logarithms of any mixture HMM of any family; a
// refused one writes nothing.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes a sequence and a mixture model, asks for linear or log densities, and checks the status
// against what was written to B and against the state and component reported.
const char kEntry[] = "qv_hmm_mixture_obs";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int T = in.in(1, 40), K = in.in(1, 3), m = in.in(0, 3), p = in.in(1, 3), family = in.in(0, 3), log = in.in(0, 1);
  // m = 0 is passed on as it is, but the buffers are then sized for one component for each state.
  const int KM = K * (m > 0 ? m : 1);
  Doubles X(T * p), w(KM), mu(KM * p), cov(KM * p * p), B(T * K);
  X.fill(in);
  // The weights of state k lie K apart: K = 2, m = 3 and k = 1 fill elements 1, 3 and 5.
  if (m > 0)
    for (int k = 0; k < K; ++k) fill_probabilities(in, m, w.get() + k, K);
  mu.fill(in);
  cov.fill(in);
  poison_all(B);
  Ints st(1), bs(1), bc(1);
  qv_hmm_mixture_obs(X.get(), w.get(), mu.get(), &family, cov.get(), &T, &K, &m, &p, &log, B.get(), st.get(),
                     bs.get(), bc.get());
  trace("T=%d K=%d m=%d p=%d family=%d log=%d: status %d\n", T, K, m, p, family, log, st[0]);
  // Status 0 requires B to be fully written; for any other status it is enough that one poisoned
  // element remains.
  expect(st[0] == 0 ? none_poisoned(B) : !none_poisoned(B) || T * K == 0, kEntry,
         "a refused call wrote densities, or a good one left some unwritten");
  // States count from 1, while component 0 is also accepted.
  expect(st[0] != 1 || (bs[0] >= 1 && bs[0] <= K && bc[0] >= 0 && bc[0] <= (m > 0 ? m : 1)), kEntry,
         "a rejected covariance named no state");
  return 0;
}
