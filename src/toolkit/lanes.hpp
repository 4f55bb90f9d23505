// Four doubles side by side: the lane type, its loads and stores, and where an item of a lane group lies.
#ifndef QUORVEL_LANES_HPP
#define QUORVEL_LANES_HPP

#include "toolkit/internal.hpp"

namespace quorvel {

// The lane width: doubles per Lanes value, and items (mixture components, HMM
// states) per lane group.
constexpr int kLanes = 4;

// kLanes doubles handled side by side. Every lane is its own computation with
// the scalar code's operations in the scalar code's order; lanes never mix.
// The typedef allows unaligned addresses, so any double* can be viewed as one.
typedef double Lanes __attribute__((vector_size(32), aligned(8)));

// Four doubles from x onward. A macro, not a function: a function returning a
// vector draws g++'s calling-convention note wherever AVX is not enabled.
#if defined(__clang__)
// clang drops the typedef's lowered alignment once the type is const-qualified
// (a load through const Lanes*, a const Lanes& argument) and emits aligned
// moves that fault on ordinary double* addresses: copy through memcpy there.
#define QV_LANES(x)                                                   \
  (__extension__({                                                    \
    quorvel::Lanes qv_lanes_;                                         \
    __builtin_memcpy(&qv_lanes_, (x), sizeof qv_lanes_);              \
    qv_lanes_;                                                        \
  }))
inline __attribute__((always_inline)) void store_lanes(double* x, const Lanes& v) {
  __builtin_memcpy(x, &v, sizeof v);
}
#else
#define QV_LANES(x) (*reinterpret_cast<const quorvel::Lanes*>(x))
inline __attribute__((always_inline)) void store_lanes(double* x, const Lanes& v) {
  *reinterpret_cast<Lanes*>(x) = v;
}
#endif

// y[j] = y[j] + a * x[j] for j < n: n independent updates, four at a time.
inline __attribute__((always_inline)) void add_scaled(int n, double a, const double* __restrict x,
                                                      double* __restrict y) {
  int j = 0;
  for (; j + 4 <= n; j += 4) store_lanes(y + j, QV_LANES(y + j) + a * QV_LANES(x + j));
  for (; j < n; ++j) y[j] = y[j] + a * x[j];
}

// Lane groups: K items laid kLanes to a group, item k in lane k % kLanes of
// group k / kLanes, each lane its own computation. An array of lane vectors
// indexed by (group, something) or (something, group) holds item k's value of
// vector v at LaneGroup(k).at(v), where v is computed from LaneGroup(k).group.
struct LaneGroup {
  explicit LaneGroup(int k) : group(k / kLanes), lane(k % kLanes) {}
  // The double that item k occupies in lane vector number v.
  long long at(long long v) const { return v * kLanes + lane; }
  int group, lane;
};

// Lane groups for K items, the last one padded.
inline int lane_groups(int K) { return (K + kLanes - 1) / kLanes; }

}  // namespace quorvel

#endif  // QUORVEL_LANES_HPP
