// The mixture routines' internal implementations, shared by the exported routines and the package's entries.
#ifndef QUORVEL_GMM_HPP
#define QUORVEL_GMM_HPP

#include "quorvel.h"

namespace quorvel {

// GMM_resp with up to `threads` workers (1: the calling thread alone), the
// points split between them; the same results, bit for bit, for any count.
int gmm_resp(Matrix X, Matrix mu, Array3 sigma, Vector pi, int N, int p, int K, Matrix resp,
             double* logdens, int* flags, int threads);

}  // namespace quorvel

#endif  // QUORVEL_GMM_HPP
