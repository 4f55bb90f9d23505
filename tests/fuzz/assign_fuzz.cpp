// Fuzzes qv_align_cost and qv_assign: any means and stationary weights, or any cost matrix, for 0..12
// components (the exhaustive search up to 8, the Hungarian method above). Every cost is written; the
// assignment's status is 0 or 1; on 0 the matching is a permutation of 1..K whose total is the cost
// summed in row order, no worse than keeping the order, and for K <= 5 as low as any permutation's;
// on 1 the matching is untouched and the total NaN.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_assign";

// Costs whose sums are exact (multiples of 1/64 well inside the doubles' integers): there the
// Hungarian method's potentials carry no rounding, so its total can be compared.
bool exact_costs(const qvfuzz::Doubles& c) {
  for (long long i = 0; i < c.size(); ++i) {
    const double v = c[i];
    if (!(std::fabs(v) < 1e6) || std::ldexp(std::nearbyint(std::ldexp(v, 6)), -6) != v) return false;
  }
  return true;
}

double total_of(const qvfuzz::Doubles& cost, int K, const int* perm) {
  double s = 0.0;
  for (int i = 0; i < K; ++i) s += cost[i + static_cast<long long>(K) * (perm[i] - 1)];
  return s;
}

// The lowest total over every permutation of 1..K (K <= 5), by Heap's swaps.
double lowest_total(const qvfuzz::Doubles& cost, int K) {
  int perm[5], c[5] = {0, 0, 0, 0, 0};
  for (int i = 0; i < K; ++i) perm[i] = i + 1;
  double best = total_of(cost, K, perm);
  for (int i = 1; i < K;) {
    if (c[i] < i) {
      const int j = i % 2 == 0 ? 0 : c[i];
      const int t = perm[j]; perm[j] = perm[i]; perm[i] = t;
      const double s = total_of(cost, K, perm);
      if (s < best) best = s;
      ++c[i];
      i = 1;
    } else {
      c[i] = 0;
      ++i;
    }
  }
  return best;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int K = in.in(0, 12), p = in.in(0, 4), has_w = in.byte() % 2;
  const bool given = in.byte() % 4 == 0;  // a cost matrix straight from the input
  const long long KK = static_cast<long long>(K) * K;
  Doubles mu0(static_cast<long long>(K) * p), mu1(static_cast<long long>(K) * p), w0(has_w ? K : 1),
      w1(has_w ? K : 1), cost(KK);
  if (given) {
    cost.fill(in);
  } else {
    mu0.fill(in);
    mu1.fill(in);
    if (has_w) {
      fill_probabilities(in, K, w0.get());
      fill_probabilities(in, K, w1.get());
    } else {
      w0[0] = w1[0] = 0.0;
    }
    poison_all(cost);
    qv_align_cost(mu0.get(), mu1.get(), &K, &p, w0.get(), w1.get(), &has_w, cost.get());
    expect(none_poisoned(cost), "qv_align_cost", "a cost unwritten");
  }
  Doubles before(KK), total(1);
  before.copy_from(cost);
  Ints perm(K), status(1);
  for (int i = 0; i < K; ++i) perm[i] = -7;
  poison_all(total);
  status[0] = -1;
  qv_assign(cost.get(), &K, perm.get(), total.get(), status.get());
  trace("K=%d p=%d has_w=%d given=%d: status %d total %g\n", K, p, has_w, given, status[0], total[0]);
  expect(cost.same_as(before), kEntry, "the cost matrix changed");
  expect(status[0] == 0 || status[0] == 1, kEntry, "status outside 0..1");
  expect(!is_poison(total[0]), kEntry, "the total unwritten");
  if (status[0] == 1) {
    for (int i = 0; i < K; ++i) expect(perm[i] == -7, kEntry, "a refused cost wrote the matching");
    expect(std::isnan(total[0]), kEntry, "a refused cost's total is not NaN");
    return 0;
  }
  for (long long i = 0; i < KK; ++i) expect(std::isfinite(cost[i]), kEntry, "status 0 for a cost that is not finite");
  int seen[13] = {0};
  for (int i = 0; i < K; ++i) {
    expect(perm[i] >= 1 && perm[i] <= K, kEntry, "a match outside 1..K");
    expect(++seen[perm[i]] == 1, kEntry, "a column matched twice");
  }
  const double sum = total_of(cost, K, perm.get());
  expect(std::memcmp(&sum, total.get(), sizeof(double)) == 0, kEntry, "the total is not the row-order sum");
  if (exact_costs(cost)) {
    int identity[12];
    for (int i = 0; i < K; ++i) identity[i] = i + 1;
    expect(total[0] <= total_of(cost, K, identity), kEntry, "worse than keeping the order");
    if (K <= 5) expect(total[0] == lowest_total(cost, K), kEntry, "not the lowest total");
  }
  return 0;
}
