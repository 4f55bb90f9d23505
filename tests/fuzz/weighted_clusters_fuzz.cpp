// Fuzzes qv_weighted_clusters: any points, labels (in range or not) and weights; the status is 0, a
// cluster 1..K or -1, and a failed call leaves what it does not write.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_weighted_clusters";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int N = in.in(0, 30), p = in.in(0, 3), K = in.in(0, 4);
  const int n = N > 0 ? N : 0, d = p > 0 ? p : 0, k = K > 0 ? K : 0;
  Doubles X(n * d), w(n), prior(k), mean(k * d), cov(k * d * d);
  Ints labels(n);
  X.fill(in);
  for (int i = 0; i < n; ++i) labels[i] = in.in(0, 5);
  const bool wild = in.byte() % 4 == 0;
  for (int i = 0; i < n; ++i) w[i] = wild ? in.value() : in.byte() / 32.0;
  for (Doubles* a : {&prior, &mean, &cov}) poison_all(*a);
  Ints st(1);
  qv_weighted_clusters(X.get(), &N, &p, labels.get(), &K, w.get(), prior.get(), mean.get(), cov.get(), st.get());
  trace("N=%d p=%d K=%d: status %d\n", N, p, K, st[0]);
  expect(st[0] >= -1 && st[0] <= K, kEntry, "status outside -1..K");
  if (st[0] == -1) expect(is_poison(prior.size() ? prior[0] : poison()), kEntry, "a refused call wrote a prior");
  if (st[0] == 0) expect(none_poisoned(prior) && none_poisoned(mean) && none_poisoned(cov), kEntry, "an output unwritten");
  return 0;
}
