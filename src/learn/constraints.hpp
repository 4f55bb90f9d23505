// What a package fit may ask of the learners beyond the model: case weights and parameter groups held fixed.
#ifndef QUORVEL_CONSTRAINTS_HPP
#define QUORVEL_CONSTRAINTS_HPP

#include "package.h"

namespace quorvel {

// Case weights enter every sum the way repeated cases would: a point's
// responsibilities (a sequence's state posteriors and pairwise posteriors)
// are multiplied by its weight before any M-step sum takes them, and the
// log-likelihood is the sum of weight times each point's (each sequence's)
// log-likelihood, in order from +0.0. A weight of exactly 1 multiplies
// without rounding, so weights of 1 give the unweighted bits wherever the
// weighted arithmetic is the unweighted one with a factor; the learners take
// the unweighted path when there are no weights.
//
// Held groups (QV_HOLD_ bits) are never updated: the M-step skips them, and a
// covariance is estimated about held means. Zeros in given initial or
// transition probabilities need no bit: the Baum-Welch counts of a zero
// probability are exact zeros, so it stays zero.
struct Constraints {
  const double* case_weights = nullptr;  // one per training point (mixture) or sequence (HMM); null: none
  unsigned fixed = 0;                    // QV_HOLD_ bits
  bool holds(unsigned group) const { return (fixed & group) != 0; }
};

// The weighted sum of n values: s = +0.0, then s += w[i] * x[i] for i = 0..n-1.
inline double weighted_sum(long long n, const double* w, const double* x) {
  double s = 0.0;
  for (long long i = 0; i < n; ++i) s += w[i] * x[i];
  return s;
}

}  // namespace quorvel

#endif  // QUORVEL_CONSTRAINTS_HPP
