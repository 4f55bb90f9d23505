// Fuzzes qv_kmeans_weighted: any points, weights, counts and uniforms; labels in 1..K on success, and with
// 2..5 workers the one-thread bits.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes points, weights, uniforms and settings, then clusters the same data twice, first with
// one worker and then with two to five. The status has to agree in either case, while labels,
// centres and the iteration count are compared after a success.
const char kEntry[] = "qv_kmeans_weighted";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  const int nbase = in.in(0, 40);
  int N = nbase * repeats(in), p = in.in(0, 3), K = in.in(0, 5), max_iter = in.in(-1, 6), threads = in.in(2, 5);
  int one = 1;
  double tol = in.byte() % 2 ? 0.0 : 1e-4;
  Doubles X(static_cast<long long>(N) * (p > 0 ? p : 0)), u(K), w(N);
  if (p > 0) fill_grown_rows(in, X.get(), nbase, N, p);
  // A byte over 256 stays in [0, 1): 255 gives 0.99609375, so 1.0 is never drawn.
  for (int k = 0; k < K; ++k) u[k] = in.byte() / 256.0;
  const bool wild = in.byte() % 4 == 0;
  // Tame weights run from 0 to 255 / 32 = 7.96875, so zero weights occur too.
  for (int i = 0; i < N; ++i) w[i] = wild ? in.value() : in.byte() / 32.0;
  Doubles c(K * (p > 0 ? p : 0)), c1(c.size());
  Ints l(N), l1(N), it(1), it1(1), st(1), st1(1);
  // Both centre buffers start with the same marker, so an element written by just one run shows up
  // as a difference.
  poison_all(c);
  poison_all(c1);
  qv_kmeans_weighted(X.get(), &N, &p, &K, u.get(), w.get(), &tol, &max_iter, &one, l1.get(), c1.get(), it1.get(),
                     st1.get());
  qv_kmeans_weighted(X.get(), &N, &p, &K, u.get(), w.get(), &tol, &max_iter, &threads, l.get(), c.get(), it.get(),
                     st.get());
  trace("N=%d p=%d K=%d max_iter=%d threads=%d: status %d\n", N, p, K, max_iter, threads, st[0]);
  expect(st[0] >= 0 && st[0] <= 3, kEntry, "status outside 0..3");
  expect(st[0] == st1[0], kEntry, "threads changed the status");
  if (st[0] == 0) {
    for (int i = 0; i < N; ++i) expect(l[i] >= 1 && l[i] <= K, kEntry, "a label outside 1..K");
    expect(l.same_as(l1) && c.same_as(c1) && it[0] == it1[0], kEntry, "threads changed a result");
  }
  return 0;
}
