// The mixture routines' internal implementations, shared by the exported routines and the package's entries.
#ifndef QUORVEL_GMM_HPP
#define QUORVEL_GMM_HPP

#include "quorvel.h"

namespace quorvel {

// GMM_resp with up to `threads` workers (1: the calling thread alone), the
// points split between them; the same results, bit for bit, for any count.
int gmm_resp(Matrix X, Matrix mu, Array3 sigma, Vector pi, int N, int p, int K, Matrix resp,
             double* logdens, int* flags, int threads);

// The points of a linear E-step's answer (N log densities and flags) to look
// at again in log space: those flagged for a zero total or whose log density
// is at most log(DBL_MIN). Their indices into idx (N), their count returned.
int log_space_candidates(int N, const double* logdens, const int* flags, int* idx);

// The log-space answers of a mixture's E-step for the m points idx[0..m) of N
// whose linear totals underflow, from their log densities L[u + k m] under
// each component and the weights pi: each point's log density and
// responsibilities (column-major N x K resp) from the classifiers' log-space
// posteriors, flag 2; a point whose every log density overflowed keeps the
// linear answer. QV_GMM_ZERO_DENSITY when such a point had a zero total, else
// QV_GMM_OK.
int answer_in_log_space(int N, int K, int m, const int* idx, double* L, double* pi, double* resp, double* logdens,
                        int* flags);

}  // namespace quorvel

#endif  // QUORVEL_GMM_HPP
