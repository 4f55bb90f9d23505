// Fuzzes qv_hmm_mixture_pass: any sequence and mixture HMM of any family, each kind of pass; with 2..5 workers
// the one-thread bits.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Runs one kind of pass over a decoded sequence and mixture model twice, on one thread for the
// reference and then on 2 to 5, and requires the same status and the same bits in the three
// outputs.
const char kEntry[] = "qv_hmm_mixture_pass";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  const int nbase = in.in(1, 30);
  int T = nbase * repeats(in), K = in.in(1, 3), m = in.in(1, 3), p = in.in(1, 3), family = in.in(0, 3),
      what = in.in(0, 3), threads = in.in(2, 5), one = 1;  // what = 3 is refused
  const int KM = K * m;
  Doubles X(T * p), pi(K), A(K * K), w(KM), mu(KM * p), cov(KM * p * p);
  fill_grown_rows(in, X.get(), nbase, T, p);
  fill_probabilities(in, K, pi.get());
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  // Weights are stored by columns over the states, so state k's own set starts at element k and
  // steps by K.
  for (int k = 0; k < K; ++k) fill_probabilities(in, m, w.get() + k, K);
  mu.fill(in);
  cov.fill(in);
  // Just what = 1 needs a block for each transition: T = 5 and K = 2 give 16 elements, against 4
  // for the other kinds.
  const long long nxi = what == 1 ? static_cast<long long>(T - 1) * K * K : K * K;
  // With what = 1 and T = 1 there are no transitions, and xi then keeps one element.
  Doubles s(T), g(T * K), xi(nxi > 0 ? nxi : 1), s1(T), g1(T * K), xi1(nxi > 0 ? nxi : 1);
  for (Doubles* d : {&s, &g, &xi, &s1, &g1, &xi1}) poison_all(*d);
  Ints st(1), st1(1);
  qv_hmm_mixture_pass(X.get(), pi.get(), A.get(), w.get(), mu.get(), &family, cov.get(), &T, &K, &m, &p, &what,
                      s1.get(), g1.get(), xi1.get(), st1.get(), &one);
  qv_hmm_mixture_pass(X.get(), pi.get(), A.get(), w.get(), mu.get(), &family, cov.get(), &T, &K, &m, &p, &what,
                      s.get(), g.get(), xi.get(), st.get(), &threads);
  trace("T=%d K=%d m=%d p=%d family=%d what=%d threads=%d: status %d\n", T, K, m, p, family, what, threads, st[0]);
  // A refused what = 3 goes through this check as well, so the refusal must not depend on the
  // number of workers.
  expect(st[0] == st1[0] && s.same_as(s1) && g.same_as(g1) && xi.same_as(xi1), kEntry, "threads changed a result");
  return 0;
}
