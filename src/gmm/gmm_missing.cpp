// EM of a mixture of any covariance family over rows with missing values: the marginal E-step and the M-step with
// the exact conditional expectations of the missing coordinates, and the package's entries for them.
#include "density/marginal.hpp"
#include "gmm/gmm.hpp"
#include "gmm/mixture.hpp"
#include "learn/learn.hpp"
#include "package.h"
#include "toolkit/lanes.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/shrinkage.hpp"
#include "toolkit/threads.hpp"

#include <vector>

namespace quorvel {

namespace {

using quorvel::Lanes;

constexpr int kGroup = kLanes;

// The first sums of the components of lane groups g0..g1-1, a lane per
// component, over the training rows in order, from the responsibilities r_ik
// and the parameters (mu_k, S_k) of the E-step:
//   w_k = sum r_ik (wsum[q kLanes + lane]);
//   v_tk = sum r_ik over the rows of pattern t (vsum[(t G + q) kLanes + lane]);
//   m_k = sum r_ik xhat_ik (msum[(j G + q) kLanes + lane]), xhat_ik the row with
//   its missing block at its conditional mean mu_m + W z (marginal.hpp), the old
//   means in mu_t laid out as msum. The filled-in coordinates go to
//   filled[(missing_before(i) + a) Kp + k] for the scatter.
// Reference twin: the mean sums of qvref::missing_m_step_reference.
template <class L>
QV_INLINE void missing_means_body(const MissingPatterns& pat, const MarginalGaussians& g, int N, int p, int K,
                                  int g0, int g1, Matrix X, Matrix resp, const double* mu_t, double* wsum,
                                  double* vsum, double* msum, double* filled, int Kp) {
  const int G = lane_groups(K);
  const bool diagonal = g.diagonal();
  Buffer<double> buf(static_cast<size_t>(3 * p + 1) * kGroup);
  double* d = buf.data();
  double* z = d + p * kGroup;
  double* xh = z + p * kGroup;
  for (int i = 0; i < N; ++i) {
    const double* x = X[i];
    const int t = pat.of_row(i);
    const int o = pat.n_obs(t), m = p - o;
    const int* ob = pat.obs(t);
    const int* mi = pat.mis(t);
    double* f = filled + pat.missing_before(i) * Kp;
    for (int q = g0; q < g1; ++q) {
      const int k0 = q * kGroup;
      Lanes r{};
      if (k0 + kGroup <= K) r = QV_LANES(resp[i] + k0);
      else
        for (int u = 0; k0 + u < K; ++u) r[u] = resp[i][k0 + u];
      store_lanes(wsum + q * kGroup, QV_LANES(wsum + q * kGroup) + r);
      double* vt = vsum + (static_cast<long long>(t) * G + q) * kGroup;
      store_lanes(vt, QV_LANES(vt) + r);
      if (m == 0) {
        for (int j = 0; j < p; ++j) {
          double* mj = msum + (static_cast<long long>(j) * G + q) * kGroup;
          store_lanes(mj, QV_LANES(mj) + r * x[j]);
        }
        continue;
      }
      for (int a = 0; a < o; ++a) store_lanes(xh + ob[a] * kGroup, x[ob[a]] + Lanes{});
      if (diagonal) {
        for (int a = 0; a < m; ++a)
          store_lanes(xh + mi[a] * kGroup, QV_LANES(mu_t + (static_cast<long long>(mi[a]) * G + q) * kGroup));
      } else {
        // z = U'd as the marginal density forms it, then mu_m + W z.
        const double* U = g.group_factor(t, q);
        for (int l = 0; l < o; ++l)
          store_lanes(d + l * kGroup, x[ob[l]] - QV_LANES(mu_t + (static_cast<long long>(ob[l]) * G + q) * kGroup));
        for (int j = 0; j < o; ++j) {
          const double* Uj = U + static_cast<long long>(j) * o * kGroup;
          Lanes s{};
          for (int l = 0; l <= j; ++l) s += QV_LANES(d + l * kGroup) * QV_LANES(Uj + l * kGroup);
          store_lanes(z + j * kGroup, s);
        }
        const double* W = g.group_regression(t, q);
        for (int a = 0; a < m; ++a) {
          Lanes s{};
          for (int l = 0; l < o; ++l) s += QV_LANES(W + (static_cast<long long>(a) * o + l) * kGroup) * QV_LANES(z + l * kGroup);
          store_lanes(xh + mi[a] * kGroup, QV_LANES(mu_t + (static_cast<long long>(mi[a]) * G + q) * kGroup) + s);
        }
      }
      for (int a = 0; a < m; ++a) store_lanes(f + static_cast<long long>(a) * Kp + k0, QV_LANES(xh + mi[a] * kGroup));
      for (int j = 0; j < p; ++j) {
        double* mj = msum + (static_cast<long long>(j) * G + q) * kGroup;
        store_lanes(mj, QV_LANES(mj) + r * QV_LANES(xh + j * kGroup));
      }
    }
  }
}
QV_PATHS(void, missing_means, (const MissingPatterns& pat, const MarginalGaussians& g, int N, int p, int K, int g0,
         int g1, Matrix X, Matrix resp, const double* mu_t, double* wsum, double* vsum, double* msum, double* filled,
         int Kp), (pat, g, N, p, K, g0, g1, X, resp, mu_t, wsum, vsum, msum, filled, Kp))

// The scatter sums of the components of groups g0..g1-1, a lane per
// component: acc[((g p + a) p + b) kGroup + lane] += (r c_a) c_b over the
// rows in order, c = xhat - mu' (mt[(a G + g) kGroup + lane] the new means,
// the filled-in coordinates from `filled`), for a <= b, or b = a only
// without full_scatter. Each lane is the row-order sum of one component.
// Reference twin: the scatter of qvref::missing_m_step_reference.
template <class L>
QV_INLINE void missing_scatter_body(const MissingPatterns& pat, int N, int p, int K, int g0, int g1, Matrix X,
                                    Matrix resp, const double* filled, int Kp, const double* mt, double* acc,
                                    bool full_scatter) {
  const int G = lane_groups(K);
  // The residual lanes of a row, as doubles: a vector of Lanes would not keep their alignment.
  Buffer<double> cbuf(static_cast<size_t>(p) * kGroup);
  double* c = cbuf.data();
  for (int i = 0; i < N; ++i) {
    const double* x = X[i];
    const int t = pat.of_row(i);
    const int m = p - pat.n_obs(t);
    const int* mi = pat.mis(t);
    const double* f = filled + pat.missing_before(i) * Kp;
    for (int g = g0; g < g1; ++g) {
      const int k0 = g * kGroup;
      Lanes r{};
      if (k0 + kGroup <= K) r = QV_LANES(resp[i] + k0);
      else
        for (int q = 0; k0 + q < K; ++q) r[q] = resp[i][k0 + q];
      for (int a = 0; a < p; ++a)
        store_lanes(c + a * kGroup, x[a] - QV_LANES(mt + (static_cast<long long>(a) * G + g) * kGroup));
      for (int a = 0; a < m; ++a)
        store_lanes(c + mi[a] * kGroup, QV_LANES(f + static_cast<long long>(a) * Kp + k0) -
                                            QV_LANES(mt + (static_cast<long long>(mi[a]) * G + g) * kGroup));
      double* S = acc + static_cast<long long>(g) * p * p * kGroup;
      for (int a = 0; a < p; ++a) {
        const Lanes rc = r * QV_LANES(c + a * kGroup);
        double* Sa = S + static_cast<long long>(a) * p * kGroup;
        if (full_scatter) {
          for (int b = a; b < p; ++b) store_lanes(Sa + b * kGroup, QV_LANES(Sa + b * kGroup) + rc * QV_LANES(c + b * kGroup));
        } else {
          store_lanes(Sa + a * kGroup, QV_LANES(Sa + a * kGroup) + rc * QV_LANES(c + a * kGroup));
        }
      }
    }
  }
}
QV_PATHS(void, missing_scatter, (const MissingPatterns& pat, int N, int p, int K, int g0, int g1, Matrix X,
         Matrix resp, const double* filled, int Kp, const double* mt, double* acc, bool full_scatter),
         (pat, N, p, K, g0, g1, X, resp, filled, Kp, mt, acc, full_scatter))

// Component k's scatter A (p x p) from its lane of the sums, then, pattern by
// pattern in their order, + v_tk * C_tk[a][b] over the pattern's missing a <= b
// (a = b only without full_scatter); the lower triangle mirrors the upper one.
void component_scatter(const MissingPatterns& pat, const MarginalGaussians& g, int p, int k, bool full_scatter,
                       const double* acc, const double* v, double* A) {
  const LaneGroup q(k);
  const double* S = acc + static_cast<long long>(q.group) * p * p * kGroup;
  for (long long e = 0; e < static_cast<long long>(p) * p; ++e) A[e] = 0.0;
  for (int a = 0; a < p; ++a)
    for (int b = a; b < p; ++b)
      if (full_scatter || b == a) A[static_cast<long long>(a) * p + b] = S[q.at(static_cast<long long>(a) * p + b)];
  for (int t = 0; t < pat.count(); ++t) {
    const int m = p - pat.n_obs(t);
    if (m == 0) continue;
    const int* mi = pat.mis(t);
    const double* C = g.conditional_covariance(t, k);
    for (int a = 0; a < m; ++a)
      for (int b = a; b < m; ++b) {
        if (!full_scatter && b != a) continue;
        // mi ascends, so (mi[a], mi[b]) is in the upper triangle.
        A[static_cast<long long>(mi[a]) * p + mi[b]] += v[t] * C[static_cast<size_t>(a) * m + b];
      }
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < a; ++b) A[static_cast<long long>(a) * p + b] = A[static_cast<long long>(b) * p + a];
}

}  // namespace

int missing_m_step(const MissingPatterns& pat, const MarginalGaussians& g, Matrix X, int N, int p, Matrix resp, int K,
                   Vector totals, Matrix mu, const Covariances& cov, double lambda, bool stop_at_empty, int threads,
                   Buffer<double>* filled_scratch) {
  const int f = static_cast<int>(cov.family);
  const bool full_scatter = f == 0 || f == 3;
  const int G = lane_groups(K), Kp = G * kGroup, P = pat.count();
  Buffer<double> w(static_cast<size_t>(K)), mean(static_cast<size_t>(K) * p), A(static_cast<size_t>(K) * p * p),
      v(static_cast<size_t>(K) * P), own,
      mt(static_cast<size_t>(p) * Kp, 0.0), acc(static_cast<size_t>(G) * p * p * kGroup, 0.0);
  // Each component's sums are its own: the workers take runs of components,
  // then of lane groups, then of components again.
  // Every entry of `filled` a pass reads it writes first, but for the lanes
  // past K, which stay zero: a fit keeps it from one M-step to the next.
  Buffer<double>& filled = filled_scratch != nullptr ? *filled_scratch : own;
  if (filled.size() != static_cast<size_t>(pat.missing_values()) * Kp)
    filled.assign(static_cast<size_t>(pat.missing_values()) * Kp, 0.0);
  Buffer<double> wsum(static_cast<size_t>(Kp), 0.0), vsum(static_cast<size_t>(P) * Kp, 0.0),
      msum(static_cast<size_t>(p) * Kp, 0.0);
  for (int k = 0; k < K; ++k) {
    const LaneGroup q(k);
    for (int a = 0; a < p; ++a) mt[static_cast<size_t>(q.at(static_cast<long long>(a) * G + q.group))] = mu[k][a];
  }
  split_ranges(worker_count(threads, G, 1), G, [&](long long g0, long long g1, int) {
    missing_means(pat, g, N, p, K, static_cast<int>(g0), static_cast<int>(g1), X, resp, mt.data(), wsum.data(),
                  vsum.data(), msum.data(), filled.data(), Kp);
  });
  // The means divide by the totals (not for a component of zero total).
  for (int k = 0; k < K; ++k) {
    const LaneGroup q(k);
    w[static_cast<size_t>(k)] = wsum[static_cast<size_t>(q.at(q.group))];
    for (int t = 0; t < P; ++t) v[static_cast<size_t>(k) * P + t] = vsum[static_cast<size_t>(q.at(static_cast<long long>(t) * G + q.group))];
    for (int a = 0; a < p; ++a) {
      const double s = msum[static_cast<size_t>(q.at(static_cast<long long>(a) * G + q.group))];
      mean[static_cast<size_t>(k) * p + a] = w[static_cast<size_t>(k)] == 0.0 ? s : s / w[static_cast<size_t>(k)];
    }
  }
  for (int k = 0; k < K; ++k) {
    const LaneGroup q(k);
    for (int a = 0; a < p; ++a) mt[static_cast<size_t>(q.at(static_cast<long long>(a) * G + q.group))] = mean[static_cast<size_t>(k) * p + a];
  }
  split_ranges(worker_count(threads, G, 1), G, [&](long long g0, long long g1, int) {
    missing_scatter(pat, N, p, K, static_cast<int>(g0), static_cast<int>(g1), X, resp, filled.data(), Kp, mt.data(),
                    acc.data(), full_scatter);
  });
  split_ranges(worker_count(threads, K, 1), K, [&](long long k0, long long k1, int) {
    for (long long k = k0; k < k1; ++k)
      component_scatter(pat, g, p, static_cast<int>(k), full_scatter, acc.data(), &v[static_cast<size_t>(k) * P],
                        &A[static_cast<size_t>(k) * p * p]);
  });
  int fitted = K;
  for (int k = 0; k < K; ++k) {
    totals[k] = w[static_cast<size_t>(k)];
    if (stop_at_empty && w[static_cast<size_t>(k)] == 0.0) {
      fitted = k;
      break;
    }
  }
  for (int k = 0; k < fitted; ++k)
    for (int j = 0; j < p; ++j) mu[k][j] = mean[static_cast<size_t>(k) * p + j];
  if (f == 0) {
    for (int k = 0; k < fitted; ++k) {
      Matrix S = cov.full[k];
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) S[a][b] = A[(static_cast<size_t>(k) * p + a) * p + b] / w[static_cast<size_t>(k)];
      shrink_toward_identity(p, lambda, S);
    }
  } else if (f == 1 || f == 2) {
    Buffer<double> D(static_cast<size_t>(K) * p);
    for (int k = 0; k < fitted; ++k)
      for (int j = 0; j < p; ++j) D[static_cast<size_t>(k) * p + j] = A[(static_cast<size_t>(k) * p + j) * p + j];
    if (f == 1) diag_covariances(fitted, p, D.data(), w.data(), lambda, cov.par);
    else spherical_covariances(fitted, p, D.data(), w.data(), lambda, cov.par);
  } else if (fitted == K) {
    Buffer<double> T(static_cast<size_t>(p) * p, 0.0);
    for (int k = 0; k < K; ++k)
      for (size_t e = 0; e < T.size(); ++e) T[e] += A[static_cast<size_t>(k) * p * p + e];
    tied_covariance(N, p, T.data(), lambda, cov.par);
  }
  return fitted;
}

namespace {

// The strategy of MixtureModel for rows with missing values, for every family:
// the E-step of marginal_resp, and the M-step of component_sums with the
// family's own covariances from them (diag_covariances, spherical_covariances,
// tied_covariance over sum_k A_k in component order, or A_k / w_k shrunk as
// the full model shrinks).
class MissingMixtureCovariances {
 public:
  MissingMixtureCovariances(const Covariances& cov, int K, int p, Matrix X, int N)
      : cov_(cov), K_(K), p_(p), X_(X), N_(N), pat_(X, N, p), g_(pat_, K) {}
  const Covariances& cov() const { return cov_; }
  // Held parameters, case weights and priors are refused for data with
  // missing values before the library is called: nothing to keep here.
  void hold(unsigned) {}
  void count_as(double) {}
  const MapPrior* map = nullptr;
  static long long work_per_point(int K, int p) {
    return static_cast<long long>(K > 0 ? K : 1) * (static_cast<long long>(p) * p + p + 16);
  }
  // The training rows (or a block of them) use the patterns found once.
  // The factors are made once a pass, at its first block.
  int resp(Matrix X, int n, Matrix mu, Vector pi, Matrix resp, double* logdens, int* flags, bool, bool first,
           int threads) {
    if (X >= X_ && X + n <= X_ + N_)
      return marginal_resp_of(pat_, g_, static_cast<int>(X - X_), X, n, p_, K_, mu, cov_, pi, resp, logdens, flags,
                              threads, first);
    return marginal_resp(X, n, p_, K_, mu, cov_, pi, resp, logdens, flags, threads);
  }
  int m_step(Matrix X, int N, Matrix resp, Vector pi, Matrix mu, double lambda, int threads) {
    if (K_ <= 0) return 0;
    pi[0] = 0.0;
    if (N <= 0) return QV_GMM_EMPTY_COMPONENT;
    if (g_.prepare(cov_, p_, true) != 0) return QV_GMM_EMPTY_COMPONENT;  // the E-step accepted these
    const int fitted = missing_m_step(pat_, g_, X, N, p_, resp, K_, pi, mu, cov_, lambda, true, threads, &filled_);
    return fitted < K_ ? QV_GMM_EMPTY_COMPONENT : QV_GMM_OK;
  }

 private:
  Covariances cov_;
  int K_, p_;
  Matrix X_;
  int N_;
  MissingPatterns pat_;
  MarginalGaussians g_;
  Buffer<double> filled_;  // the M-step's filled-in coordinates
};

}  // namespace

int gmm_missing_learn(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu,
                      const Covariances& cov, double lambda, const StopRules& rules, const LearnOptions& options,
                      LearnReport* report) {
  if (rules.debug > 0) banner("GMM.learn");
  MissingMixtureCovariances strategy(cov, K, p, X, N);
  MixtureModel<MissingMixtureCovariances> model(X, Xval, N, Nval, K, p, pi, mu, strategy, lambda, options.threads,
                                                options.poll);
  Snapshot snap(model.validating(), cov.family, K, p, false);
  return run_em(model, snap, rules, kMixtureTexts, options, report);
}

bool learn_gmm_missing(HostReport& rep, double* X, double* Xval, int* pN, int* pNval, int* pK, int* pp, int* family,
                       double* mu_init, double* cov_init, double* pi_init, double* lambda, double* tol,
                       double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* mu_out,
                       double* cov_out, int* status) {
  const int N = *pN, K = *pK, p = *pp;
  const int Nval = Xval != nullptr && *pNval > 0 ? *pNval : 0;
  if (!any_missing(static_cast<long long>(N) * p, X) && !(Nval > 0 && any_missing(static_cast<long long>(Nval) * p, Xval)))
    return false;
  const Family f = static_cast<Family>(*family);
  OwnedMatrix mu(K, p);
  OwnedCovariances cov(f, K, p);
  OwnedRows Xm(N, p);
  cp_vec_mat(K, p, mu_init, mu.get());
  cov.from_host(cov_init);
  cp_vec_vec(K, pi_init, pi_out);
  cp_vec_mat(N, p, X, Xm.get());
  OwnedRows Xvalm(Nval > 0 ? Nval : -1, p);
  if (Nval > 0) cp_vec_mat(Nval, p, Xval, Xvalm.get());
  const StopRules rules{*tol, *LLstop, *min_iter, *max_iter, *debug};
  *status = gmm_missing_learn(Xm.get(), Xvalm.get(), N, Nval, K, p, pi_out, mu.get(), cov.get(), *lambda, rules,
                              rep.options, &rep.report);
  cp_mat_vec(K, p, mu.get(), mu_out);
  cov.to_host(cov_out);
  rep.write();
  return true;
}

}  // namespace quorvel

extern "C" {

void qv_gmm_marginal_resp(double* X, double* mu, int* family, double* cov, double* pi, int* pN, int* pp, int* pK,
                          double* resp, double* logdens, int* status, int* flags, int* threads) {
  if (!quorvel::known_family(*family)) {
    *status = QV_UNKNOWN_FAMILY;
    return;
  }
  const int N = *pN, p = *pp, K = *pK;
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedCovariances covm(static_cast<quorvel::Family>(*family), K, p);
  quorvel::OwnedRows respm(N, K);
  cp_vec_mat(N, p, X, Xm.get());
  cp_vec_mat(K, p, mu, mum.get());
  covm.from_host(cov);
  cp_vec_mat(N, K, resp, respm.get());
  *status = quorvel::marginal_resp(Xm.get(), N, p, K, mum.get(), covm.get(), pi, respm.get(), logdens, flags, *threads);
  cp_mat_vec(N, K, respm.get(), resp);
}

}  // extern "C"
