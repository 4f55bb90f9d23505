// Fuzzes qv_hmm_fwbk_threads: HMMfwbkR's bits and status with any worker count.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Uses HMMfwbkR as the reference for the threaded entry point: both get the same decoded sequence
// and model, and the status and all five outputs must agree bit for bit.
const char kEntry[] = "qv_hmm_fwbk_threads";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  platform_math();
  Bytes in(data, size);

  const int nbase = in.in(1, 40);
  int T = nbase * repeats(in), K = in.in(1, 3), p = in.in(1, 3), threads = in.in(2, 5);
  Doubles X(T * p), pi(K), A(K * K), mu(K * p), sigma(K * p * p);
  fill_grown_rows(in, X.get(), nbase, T, p);
  fill_probabilities(in, K, pi.get());
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  // Transitions are one fewer than the steps, so T = 1 gives two empty xi buffers.
  const int steps = T - 1;
  Doubles a(T * K), b(T * K), s(T), g(T * K), xi(steps * K * K), a1(T * K), b1(T * K), s1(T), g1(T * K),
      xi1(steps * K * K);
  // Both sides start from the same poison, so an output element that just one of the calls writes
  // is caught.
  for (Doubles* d : {&a, &b, &s, &g, &xi, &a1, &b1, &s1, &g1, &xi1}) poison_all(*d);
  Ints st(1), st1(1);
  HMMfwbkR(X.get(), pi.get(), A.get(), mu.get(), sigma.get(), &T, &K, &p, a1.get(), b1.get(), s1.get(), g1.get(),
           xi1.get(), st1.get());
  qv_hmm_fwbk_threads(X.get(), pi.get(), A.get(), mu.get(), sigma.get(), &T, &K, &p, a.get(), b.get(), s.get(),
                      g.get(), xi.get(), st.get(), &threads);
  trace("T=%d K=%d p=%d threads=%d: status %d\n", T, K, p, threads, st[0]);
  // The outputs are compared whatever the status is, so a failed pass must also leave the same
  // contents behind in both sets.
  expect(st[0] == st1[0] && a.same_as(a1) && b.same_as(b1) && s.same_as(s1) && g.same_as(g1) && xi.same_as(xi1),
         kEntry, "threads changed a result");
  return 0;
}
