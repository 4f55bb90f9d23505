// Fuzzes qv_hmm_family_filtered: any sequence and model of any family; with 2..5 workers the one-thread bits.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Filters one decoded sequence twice, on one thread and then on 2 to 5, and requires the same
// status and the same bits in both outputs. The model is read by both calls from the same buffers.
const char kEntry[] = "qv_hmm_family_filtered";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  const int nbase = in.in(1, 30);
  int T = nbase * repeats(in), K = in.in(1, 3), p = in.in(1, 3), family = in.in(0, 3), threads = in.in(2, 5), one = 1;
  Doubles X(T * p), pi(K), A(K * K), mu(K * p), cov(K * p * p);
  fill_grown_rows(in, X.get(), nbase, T, p);
  fill_probabilities(in, K, pi.get());
  // The stride K fills row i of a matrix stored by columns, so that each row is a set of
  // probabilities: K = 3 and i = 1 write elements 1, 4 and 7.
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  mu.fill(in);
  cov.fill(in);
  Doubles s(T), f(T * K), s1(T), f1(T * K);
  // An output element that just one of the runs writes differs from the poison left in the other.
  for (Doubles* d : {&s, &f, &s1, &f1}) poison_all(*d);
  Ints st(1), st1(1);
  qv_hmm_family_filtered(X.get(), pi.get(), A.get(), mu.get(), &family, cov.get(), &T, &K, &p, s1.get(), f1.get(),
                         st1.get(), &one);
  qv_hmm_family_filtered(X.get(), pi.get(), A.get(), mu.get(), &family, cov.get(), &T, &K, &p, s.get(), f.get(),
                         st.get(), &threads);
  trace("T=%d K=%d p=%d family=%d threads=%d: status %d\n", T, K, p, family, threads, st[0]);
  expect(st[0] == st1[0] && s.same_as(s1) && f.same_as(f1), kEntry, "threads changed a result");
  return 0;
}
