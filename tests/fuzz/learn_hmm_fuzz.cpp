// Fuzzes qv_learn_hmm: a few Baum-Welch iterations from any start, with threads.
#include "fuzz_input.hpp"
#include "../../src/rhost.h"
#include "../../src/learn/learner.h"

namespace {
// Decodes training and optional validation sequences with a starting model and runs a single fit
// on one to three workers. It compares no results between worker counts; the one property checked
// is that the trace count fits its buffer.
const char kEntry[] = "qv_learn_hmm";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int nseq = in.in(1, 3), nval = in.in(0, 2), K = in.in(1, 3), p = in.in(1, 2), min_iter = 1, max_iter = in.in(1, 4);
  int threads = in.in(1, 3);
  double tol = 1e-6, LLstop = INFINITY;
  Ints len(nseq), vlen(nval > 0 ? nval : 1);
  int N = 0, Nv = 0;
  // N adds up the lengths as they are stored, and X below is sized from it, so the lengths must be
  // drawn first.
  for (int s = 0; s < nseq; ++s) N += (len[s] = in.in(1, 8));
  for (int s = 0; s < nval; ++s) Nv += (vlen[s] = in.in(1, 6));
  Doubles X(N * p), Xv(Nv * p), pi(K), A(K * K), mu(K * p), sigma(K * p * p), po(K), Ao(K * K), mo(K * p),
      so(K * p * p);
  X.fill(in);
  Xv.fill(in);
  fill_probabilities(in, K, pi.get());
  // Each row of the column-stored A is filled with stride K.
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  // The iteration limit is at most 4, so the traces hold at most 6 values.
  int cap = max_iter + 2, progress = 0, debug = 0;
  Doubles trace_(cap), vtrace(cap);
  Ints st(1), it(1), why(1), nt(1), nvt(1);
  qv_learn_hmm(X.get(), nval > 0 ? Xv.get() : nullptr, &nseq, &nval, len.get(), vlen.get(), &K, &p, pi.get(), A.get(),
               mu.get(), sigma.get(), &tol, &LLstop, &min_iter, &max_iter, &debug, po.get(), Ao.get(), mo.get(), so.get(),
               st.get(), &threads, it.get(), why.get(), trace_.get(), vtrace.get(), &cap, nt.get(), nvt.get(), &progress);
  expect(nt[0] >= 0 && nt[0] <= cap, kEntry, "a trace count outside its capacity");
  return 0;
}
