// EM learning of Gaussian mixtures with validation-based early stopping, and its host entry.
#include "toolkit/internal.hpp"

#include <cmath>
#include <limits>

namespace {

// Points whose covariance terms are added to one accumulator row in turn.
constexpr int kBlock = 4;

// Adds every point's terms r * c_a * c_b, (r * c_a) * c_b in that order, to
// the p x p accumulators of components 0..K-1 (acc holds them back to back),
// where c is the point minus the component's mean. Each entry takes its terms
// in point order; only different entries (b) advance together, and a block of
// points is added to a row while it sits in registers. c and rc hold
// kBlock x p doubles of scratch.
__attribute__((target_clones("avx2", "default")))
void add_scatter(int N, int p, int K, Matrix X, Matrix resp, Matrix mu, double* acc, double* c,
                 double* rc) {
  using quorvel::Lanes;
  const long long pp = static_cast<long long>(p) * p;
  for (int i0 = 0; i0 < N; i0 += kBlock) {
    const int nb = N - i0 < kBlock ? N - i0 : kBlock;
    for (int k = 0; k < K; ++k) {
      const double* m = mu[k];
      for (int l = 0; l < nb; ++l) {
        const double* x = X[i0 + l];
        const double r = resp[i0 + l][k];
        double* cl = c + l * p;
        quorvel::subtract(p, x, m, cl);
        quorvel::scaled(p, r, cl, rc + l * p);
      }
      double* S = acc + k * pp;
      for (int a = 0; a < p; ++a) {
        double* __restrict row = S + static_cast<long long>(a) * p;
        if (nb == kBlock) {
          // A whole block: its four terms go into each entry one after another, in point order.
          const double r0 = rc[a], r1 = rc[p + a], r2 = rc[2 * p + a], r3 = rc[3 * p + a];
          const double *c0 = c, *c1 = c + p, *c2 = c + 2 * p, *c3 = c + 3 * p;
          int b = 0;
          for (; b + 4 <= p; b += 4) {
            Lanes s = QV_LANES(row + b);
            s += r0 * QV_LANES(c0 + b);
            s += r1 * QV_LANES(c1 + b);
            s += r2 * QV_LANES(c2 + b);
            s += r3 * QV_LANES(c3 + b);
            quorvel::store_lanes(row + b, s);
          }
          for (; b < p; ++b) {
            double s = row[b];
            s += r0 * c0[b];
            s += r1 * c1[b];
            s += r2 * c2[b];
            s += r3 * c3[b];
            row[b] = s;
          }
          continue;
        }
        for (int b = 0; b < p; ++b) {
          double s = row[b];
          for (int l = 0; l < nb; ++l) s += rc[l * p + a] * c[l * p + b];
          row[b] = s;
        }
      }
    }
  }
}

// Scratch of the M-step, allocated once per fit.
struct MStepScratch {
  MStepScratch(int K, int p) : w(K), acc(K * p * p), c(kBlock * p), rc(kBlock * p) {}
  quorvel::OwnedVector w, acc, c, rc;
};

// Re-estimates every component from the training responsibilities. Means and
// covariances divide by the unnormalised total responsibility; the weights are
// left as those totals and normalised by the caller. Returns 3 when there are
// no points or a component's total is exactly zero, with the components before
// it re-estimated and it and the ones after it untouched (but for its weight).
int m_step(Matrix X, int N, int K, int p, Matrix resp, Vector pi, Matrix mu, Array3 sigma,
           double lambda, MStepScratch& scratch) {
  if (K <= 0) return 0;
  pi[0] = 0.0;
  if (N <= 0) return 3;  // no training points
  // Every component's total, each summed over the points in order.
  double* w = scratch.w.get();
  for (int k = 0; k < K; ++k) w[k] = 0.0;
  for (int i = 0; i < N; ++i) {
    const double* r = resp[i];
    for (int k = 0; k < K; ++k) w[k] += r[k];
  }
  // Components from the first one that explains no point on are not re-estimated.
  int fitted = K;
  for (int k = 0; k < K; ++k) {
    pi[k] = w[k];
    if (w[k] == 0.0) {
      fitted = k;
      break;
    }
  }
  // Each coordinate's sum runs over the points in order; only the
  // coordinates and the components advance together.
  for (int k = 0; k < fitted; ++k) cp_const_vec(p, 0.0, mu[k]);
  for (int i = 0; i < N; ++i) {
    const double* x = X[i];
    for (int k = 0; k < fitted; ++k) {
      const double r = resp[i][k];
      quorvel::add_times(p, x, r, mu[k]);
    }
  }
  for (int k = 0; k < fitted; ++k)
    for (int j = 0; j < p; ++j) mu[k][j] = mu[k][j] / w[k];
  // Every entry of the square is summed on its own, so (a, b) and (b, a) may
  // differ in the last bit.
  const long long pp = static_cast<long long>(p) * p;
  double* acc = scratch.acc.get();
  cp_const_vec(static_cast<int>(fitted * pp), 0.0, acc);
  add_scatter(N, p, fitted, X, resp, mu, acc, scratch.c.get(), scratch.rc.get());
  for (int k = 0; k < fitted; ++k) {
    Matrix S = sigma[k];
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) S[a][b] = acc[k * pp + static_cast<long long>(a) * p + b] / w[k];
    // NaN does not shrink.
    if (lambda > 0.0) {
      const double keep = 1.0 - lambda;
      for (int a = 0; a < p; ++a) {
        mult_const_vec(p, keep, S[a]);
        S[a][a] = S[a][a] + lambda;
      }
    }
  }
  return fitted < K ? 3 : 0;
}

}  // namespace

extern "C" {

int GMM_learn(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu,
              Array3 sigma, double lambda, double tol, double LLstop, int min_iter, int max_iter,
              int debug) {
  if (debug > 0) quorvel::out("Currently running C version of the GMM.learn code\n");
  const bool validate = Nval > 0;
  const int nv = validate ? Nval : 0;
  quorvel::OwnedRows resp(N, K);
  quorvel::OwnedVector logdens(N);
  // Both responsibility passes write their flags here; nobody reads them.
  int nflags = N > nv ? N : nv;
  if (nflags < 1) nflags = 1;
  quorvel::OwnedInts flags(nflags);
  MStepScratch scratch(K, p);
  // The validation arrays and the snapshot exist only with validation data; a
  // negative count allocates nothing.
  const int nval_rows = validate ? nv : -1, nsnap = validate ? K : -1;
  quorvel::OwnedRows val_resp(nval_rows, K);
  quorvel::OwnedVector val_logdens(nval_rows);
  quorvel::OwnedVector pi_snap(nsnap);
  quorvel::OwnedMatrix mu_snap(nsnap, p);
  quorvel::OwnedArray3 sigma_snap(nsnap, p, p);
  // A validation pass that fails leaves its logdens as it was: start from
  // zeros so that its sum never reads uninitialised memory.
  cp_const_vec(nv, 0.0, val_logdens.get());
  bool have_snapshot = false;

  const double minus_inf = -std::numeric_limits<double>::infinity();
  double prev_LL = minus_inf, base_LL = minus_inf, prev_val_LL = minus_inf;
  int iter = 0;
  for (;;) {
    if (validate) {
      GMM_resp(Xval, mu, sigma, pi, nv, p, K, val_resp.get(), val_logdens.get(), flags.get());
      const double val_LL = vec_sum(nv, val_logdens.get());
      if (debug > 2) quorvel::out("Validation log-likelihood: %f\n", prev_val_LL);
      // Written as a negation so that a NaN on either side stops too.
      if (iter > min_iter && !(val_LL >= prev_val_LL)) {
        if (debug > 0) {
          quorvel::out("Final log likelihood of training data after %d iterations is %f\n", iter - 1,
                      prev_LL);
          quorvel::out("Validation log likelihood: %f\n", prev_val_LL);
        }
        // Before the first snapshot (a negative min_iter at iteration 0) the
        // current parameters are the only ones there are.
        if (have_snapshot) {
          cp_vec_vec(K, pi_snap.get(), pi);
          cp_mat_mat(K, p, mu_snap.get(), mu);
          cp_3D_3D(K, p, p, sigma_snap.get(), sigma);
        }
        if (debug > 0)
          quorvel::out("Final log likelihood after %d iterations is %f\n", iter, prev_LL);
        return 0;
      }
      cp_vec_vec(K, pi, pi_snap.get());
      cp_mat_mat(K, p, mu, mu_snap.get());
      cp_3D_3D(K, p, p, sigma, sigma_snap.get());
      have_snapshot = true;
      prev_val_LL = val_LL;
    }

    const int estep = GMM_resp(X, mu, sigma, pi, N, p, K, resp.get(), logdens.get(), flags.get());
    if (estep != 0) return estep;  // a rejected covariance (1) or a point of zero density (2)
    const double LL = vec_sum(N, logdens.get());
    if (!std::isfinite(LL)) return 1;  // NaN or infinite: the model is broken
    if (debug > 2 || (debug == 2 && iter % 10 == 0))
      quorvel::out("Log likelihood at iteration %d is %f\n", iter, LL);

    bool stop = (iter == 1 && K == 1) || (max_iter > 0 && iter >= max_iter) || LL > LLstop;
    if (!stop) {
      if (iter < min_iter) {
        base_LL = LL;
      } else {
        // Goes on while the gain over base_LL grows by at least 1 + tol; NaN
        // on either side (base_LL still -inf) never stops.
        stop = (tol + 1.0) * (prev_LL - base_LL) > LL - base_LL;
      }
    }
    if (stop) {
      if (debug > 0) quorvel::out("Final log likelihood after %d iterations is %f\n", iter, LL);
      return 0;
    }

    if (m_step(X, N, K, p, resp.get(), pi, mu, sigma, lambda, scratch) != 0) return 3;
    mult_const_vec(K, 1.0 / vec_sum(K, pi), pi);  // a reciprocal, as every weight normalisation
    ++iter;
    prev_LL = LL;
  }
}

void GMMlearnR(double* X, double* Xval, int* pN, int* pNval, int* pK, int* pp, double* mu_init,
               double* sigma_init, double* pi_init, double* lambda, double* tol, double* LLstop,
               int* min_iter, int* max_iter, int* debug, double* pi_out, double* mu_out,
               double* sigma_out, int* status) {
  const int N = *pN, K = *pK, p = *pp;
  quorvel::OwnedMatrix mu(K, p);
  quorvel::OwnedArray3 sigma(K, p, p);
  quorvel::OwnedRows Xm(N, p);
  cp_vec_mat(K, p, mu_init, mu.get());
  cp_vec_3D(K, p, p, sigma_init, sigma.get());
  cp_vec_vec(K, pi_init, pi_out);  // the core updates the weights in the caller's output
  cp_vec_mat(N, p, X, Xm.get());
  // Without validation points the count is not even read; a negative count
  // allocates nothing, so the core is handed a null Matrix.
  const int Nval = Xval != nullptr ? *pNval : 0;
  quorvel::OwnedRows Xvalm(Xval != nullptr ? Nval : -1, p);
  if (Xval != nullptr) cp_vec_mat(Nval, p, Xval, Xvalm.get());
  *status = GMM_learn(Xm.get(), Xvalm.get(), N, Nval, K, p, pi_out, mu.get(), sigma.get(), *lambda,
                      *tol, *LLstop, *min_iter, *max_iter, *debug);
  cp_mat_vec(K, p, mu.get(), mu_out);  // whatever the status
  cp_3D_vec(K, p, p, sigma.get(), sigma_out);
}

}  // extern "C"
