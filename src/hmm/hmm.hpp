// The HMM routines' internal implementations, shared by the exported routines and the package's entries.
#ifndef QUORVEL_HMM_HPP
#define QUORVEL_HMM_HPP

#include "quorvel.h"

namespace quorvel {

// HMM_fwbk with up to `threads` workers for the emissions and the posteriors
// (1: the calling thread alone); the same results, bit for bit, for any count.
int hmm_fwbk(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K, int p, Matrix alpha,
             Matrix beta, double* scale, Matrix gamma, Array3 xi, int threads);

}  // namespace quorvel

#endif  // QUORVEL_HMM_HPP
