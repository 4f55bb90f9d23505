// The toolkit kernels that the vectorised passes call inline; the exported ones are these bodies.
#ifndef QUORVEL_KERNELS_HPP
#define QUORVEL_KERNELS_HPP

#include "toolkit/lanes.hpp"
#include "toolkit/paths.hpp"

namespace quorvel {

// vec_sum: v[0] + ... + v[n-1] from +0.0 in ascending i (not from v[0]: a sum
// of -0.0 terms must come out +0.0).
template <class L>
QV_INLINE double vec_sum_body(int n, const double* v) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += v[i];
  return s;
}

// mult_const_vec: v[i] = v[i] * c, a vector at a time; each entry is its own product.
template <class L>
QV_INLINE void mult_const_vec_body(int n, double c, double* v) {
  each_vector<L>(0, n, [&](auto lt, int i) __attribute__((always_inline)) {
    typedef typename decltype(lt)::V V;
    store_vector(v + i, QV_LOAD(V, v + i) * c);
  });
}

// mult_vec_vec: z[i] = x[i] * y[i], a vector at a time. Each index is read before
// it is written, so z may be x or y.
template <class L>
QV_INLINE void mult_vec_vec_body(int n, const double* x, const double* y, double* z) {
  each_vector<L>(0, n, [&](auto lt, int i) __attribute__((always_inline)) {
    typedef typename decltype(lt)::V V;
    store_vector(z + i, QV_LOAD(V, x + i) * QV_LOAD(V, y + i));
  });
}

}  // namespace quorvel

#endif  // QUORVEL_KERNELS_HPP
