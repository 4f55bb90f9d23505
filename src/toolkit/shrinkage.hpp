// The shrinkage of a covariance toward the identity, as the mixture learner and both trainers apply it.
#ifndef QUORVEL_SHRINKAGE_HPP
#define QUORVEL_SHRINKAGE_HPP

#include "toolkit/internal.hpp"

namespace quorvel {

// S = (1 - lambda) S + lambda I for a p x p S: every entry times 1 - lambda,
// then lambda added to the diagonal. Strictly positive lambda only: zero,
// negative and NaN leave S as it is. NaN entries stay NaN. (The products'
// operands may come in either order: with 1 - lambda never NaN, they round
// and propagate alike.)
inline void shrink_toward_identity(int p, double lambda, Matrix S) {
  if (!(lambda > 0.0)) return;
  const double keep = 1.0 - lambda;
  for (int a = 0; a < p; ++a) {
    mult_const_vec(p, keep, S[a]);
    S[a][a] = S[a][a] + lambda;
  }
}

}  // namespace quorvel

#endif  // QUORVEL_SHRINKAGE_HPP
