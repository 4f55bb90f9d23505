// Fuzzes qv_hmm_family_fwbk: any sequence and model of any family; with 2..5 workers the one-thread bits.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Runs the forward-backward pass of one decoded sequence twice, on one thread for the reference
// and then on 2 to 5, and requires the same status and the same bits in the three outputs.
const char kEntry[] = "qv_hmm_family_fwbk";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  const int nbase = in.in(1, 30);
  int T = nbase * repeats(in), K = in.in(1, 3), p = in.in(1, 3), family = in.in(0, 3), threads = in.in(2, 5), one = 1;
  Doubles X(T * p), pi(K), A(K * K), mu(K * p), cov(K * p * p);
  fill_grown_rows(in, X.get(), nbase, T, p);
  fill_probabilities(in, K, pi.get());
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  mu.fill(in);
  cov.fill(in);
  // xi holds a K by K block for each of the T - 1 transitions: T = 5 and K = 2 need 16 elements,
  // and T = 1 needs none.
  Doubles s(T), g(T * K), xi((T - 1) * K * K), s1(T), g1(T * K), xi1((T - 1) * K * K);
  for (Doubles* d : {&s, &g, &xi, &s1, &g1, &xi1}) poison_all(*d);
  Ints st(1), st1(1);
  qv_hmm_family_fwbk(X.get(), pi.get(), A.get(), mu.get(), &family, cov.get(), &T, &K, &p, s1.get(), g1.get(), xi1.get(),
                     st1.get(), &one);
  qv_hmm_family_fwbk(X.get(), pi.get(), A.get(), mu.get(), &family, cov.get(), &T, &K, &p, s.get(), g.get(), xi.get(),
                     st.get(), &threads);
  trace("T=%d K=%d p=%d family=%d threads=%d: status %d\n", T, K, p, family, threads, st[0]);
  // The status is compared along with the outputs, so a model that one run refuses must be refused
  // in the same way by the other.
  expect(st[0] == st1[0] && s.same_as(s1) && g.same_as(g1) && xi.same_as(xi1), kEntry, "threads changed a result");
  return 0;
}
