// The most probable state path of one sequence, for the R package only.
#include "toolkit/math.hpp"
#include <cmath>
#include <limits>

#include "toolkit/internal.hpp"

#include "package.h"

namespace {

// Works on log probabilities throughout: a product of thousands of densities
// and transitions underflows long before a sum of their logs does. A zero
// probability becomes -Inf, which the comparisons handle as any other score.
// logB is T x K column-major: logB[t + j*T] for step t and state j.
void viterbi_from_logs(const double* logB, const double* pi, const double* A, int T, int K, int* path,
                       double* log_prob) {
  if (T < 1 || K < 1) {
    *log_prob = -std::numeric_limits<double>::infinity();
    return;
  }
  quorvel::OwnedVector logA(K * K);
  quorvel::OwnedVector delta(K);
  quorvel::OwnedVector next(K);
  quorvel::OwnedInts from(T * K);  // from[t*K + j]: best state at t-1 on the way to j at t
  for (int i = 0; i < K * K; ++i) logA[i] = quorvel::math_log(A[i]);  // (i, j) at i + j*K
  for (int j = 0; j < K; ++j) delta[j] = quorvel::math_log(pi[j]) + logB[j * T];

  for (int t = 1; t < T; ++t) {
    for (int j = 0; j < K; ++j) {
      // Strictly greater wins, so a tie keeps the lower state.
      double best = delta[0] + logA[j * K];
      int arg = 0;
      for (int i = 1; i < K; ++i) {
        const double score = delta[i] + logA[i + j * K];
        if (score > best) {
          best = score;
          arg = i;
        }
      }
      next[j] = best + logB[t + j * T];
      from[t * K + j] = arg;
    }
    for (int j = 0; j < K; ++j) delta[j] = next[j];
  }

  double best = delta[0];
  int arg = 0;
  for (int j = 1; j < K; ++j) {
    if (delta[j] > best) {
      best = delta[j];
      arg = j;
    }
  }
  *log_prob = best;
  // States are numbered from 1 for R.
  path[T - 1] = arg + 1;
  for (int t = T - 1; t > 0; --t) {
    arg = from[t * K + arg];
    path[t - 1] = arg + 1;
  }
}

}  // namespace

extern "C" {

void qv_viterbi(double* B, double* pi, double* A, int* pT, int* pK, int* path, double* log_prob) {
  const int T = *pT, K = *pK;
  const long long TK = static_cast<long long>(T > 0 ? T : 0) * (K > 0 ? K : 0);
  quorvel::OwnedVector logB(static_cast<int>(TK));
  for (long long i = 0; i < TK; ++i) logB[static_cast<int>(i)] = quorvel::math_log(B[i]);
  viterbi_from_logs(logB.get(), pi, A, T, K, path, log_prob);
}

void qv_viterbi_log(double* logB, double* pi, double* A, int* pT, int* pK, int* path, double* log_prob) {
  viterbi_from_logs(logB, pi, A, *pT, *pK, path, log_prob);
}

}  // extern "C"
