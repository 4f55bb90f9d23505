// EM of a mixture of any covariance family over rows with missing values: the marginal E-step and the M-step with
// the exact conditional expectations of the missing coordinates, and the package's entries for them.
#include "density/marginal.hpp"
#include "gmm/gmm.hpp"
#include "gmm/mixture.hpp"
#include "learn/learn.hpp"
#include "package.h"
#include "toolkit/shrinkage.hpp"
#include "toolkit/threads.hpp"

#include <vector>

namespace quorvel {

namespace {

// One component's sums over the training rows, in row order, from the
// responsibilities r_ik and the parameters (mu_k, S_k) of the E-step:
//   w_k = sum r_ik;  m_k = sum r_ik xhat_ik, mu'_k = m_k / w_k, xhat_ik the row with
//   its missing block at its conditional mean mu_m + W z (marginal.hpp);
//   A_k[a][b] = sum r_ik ((xhat_ia - mu'_ka) * (xhat_ib - mu'_kb)) as (r * c_a) * c_b
//   for a <= b (b = a only for the diag and spherical families), then, pattern by
//   pattern in their order, + v_tk * C_tk[a][b] over the pattern's missing a, b, where
//   v_tk = sum r_ik over the pattern's rows (row order). The lower triangle mirrors
//   the upper one.
void component_sums(const MissingPatterns& pat, const MarginalGaussians& g, Matrix X, int N, int p, Matrix resp,
                    int k, const double* mu_old, bool full_scatter, double* w, double* mean, double* A) {
  std::vector<double> xhat(static_cast<size_t>(p)), z(static_cast<size_t>(2 * p)), v(static_cast<size_t>(pat.count()));
  // The filled-in missing coordinates of every row, in row order, for the second pass.
  std::vector<double> filled;
  filled.reserve(static_cast<size_t>(pat.missing_values()));
  double tot = 0.0;
  for (int j = 0; j < p; ++j) mean[j] = 0.0;
  for (int i = 0; i < N; ++i) {
    const double r = resp[i][k];
    const int t = pat.of_row(i);
    tot += r;
    v[static_cast<size_t>(t)] += r;
    const double* x = X[i];
    const int o = pat.n_obs(t);
    if (o == p) {
      for (int j = 0; j < p; ++j) mean[j] += r * x[j];
      continue;
    }
    g.fill(t, k, x, mu_old, xhat.data(), z.data());
    const int* mi = pat.mis(t);
    for (int a = 0; a < p - o; ++a) filled.push_back(xhat[static_cast<size_t>(mi[a])]);
    for (int j = 0; j < p; ++j) mean[j] += r * xhat[static_cast<size_t>(j)];
  }
  *w = tot;
  for (long long e = 0; e < static_cast<long long>(p) * p; ++e) A[e] = 0.0;
  if (tot == 0.0) return;
  for (int j = 0; j < p; ++j) mean[j] = mean[j] / tot;
  std::vector<double> c(static_cast<size_t>(p));
  size_t next = 0;
  for (int i = 0; i < N; ++i) {
    const double r = resp[i][k];
    const int t = pat.of_row(i);
    const double* x = X[i];
    for (int j = 0; j < p; ++j) c[static_cast<size_t>(j)] = x[j];
    const int* mi = pat.mis(t);
    for (int a = 0; a < p - pat.n_obs(t); ++a) c[static_cast<size_t>(mi[a])] = filled[next++];
    for (int j = 0; j < p; ++j) c[static_cast<size_t>(j)] = c[static_cast<size_t>(j)] - mean[j];
    for (int a = 0; a < p; ++a) {
      const double rc = r * c[static_cast<size_t>(a)];
      double* Aa = A + static_cast<long long>(a) * p;
      if (full_scatter)
        for (int b = a; b < p; ++b) Aa[b] += rc * c[static_cast<size_t>(b)];
      else
        Aa[a] += rc * c[static_cast<size_t>(a)];
    }
  }
  for (int t = 0; t < pat.count(); ++t) {
    const int m = p - pat.n_obs(t);
    if (m == 0) continue;
    const int* mi = pat.mis(t);
    const double* C = g.conditional_covariance(t, k);
    const double vt = v[static_cast<size_t>(t)];
    for (int a = 0; a < m; ++a)
      for (int b = a; b < m; ++b) {
        if (!full_scatter && b != a) continue;
        // mi ascends, so (mi[a], mi[b]) is in the upper triangle.
        A[static_cast<long long>(mi[a]) * p + mi[b]] += vt * C[static_cast<size_t>(a) * m + b];
      }
  }
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < a; ++b) A[static_cast<long long>(a) * p + b] = A[static_cast<long long>(b) * p + a];
}

}  // namespace

int missing_m_step(const MissingPatterns& pat, const MarginalGaussians& g, Matrix X, int N, int p, Matrix resp, int K,
                   Vector totals, Matrix mu, const Covariances& cov, double lambda, bool stop_at_empty, int threads) {
  const int f = static_cast<int>(cov.family);
  const bool full_scatter = f == 0 || f == 3;
  std::vector<double> w(static_cast<size_t>(K)), mean(static_cast<size_t>(K) * p), A(static_cast<size_t>(K) * p * p);
  const int workers = worker_count(threads, K, 1);
  split_ranges(workers, K, [&](long long k0, long long k1, int) {
    for (long long k = k0; k < k1; ++k)
      component_sums(pat, g, X, N, p, resp, static_cast<int>(k), mu[k], full_scatter, &w[static_cast<size_t>(k)],
                     &mean[static_cast<size_t>(k) * p], &A[static_cast<size_t>(k) * p * p]);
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
    std::vector<double> D(static_cast<size_t>(K) * p);
    for (int k = 0; k < fitted; ++k)
      for (int j = 0; j < p; ++j) D[static_cast<size_t>(k) * p + j] = A[(static_cast<size_t>(k) * p + j) * p + j];
    if (f == 1) diag_covariances(fitted, p, D.data(), w.data(), lambda, cov.par);
    else spherical_covariances(fitted, p, D.data(), w.data(), lambda, cov.par);
  } else if (fitted == K) {
    std::vector<double> T(static_cast<size_t>(p) * p, 0.0);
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
  static long long work_per_point(int K, int p) {
    return static_cast<long long>(K > 0 ? K : 1) * (static_cast<long long>(p) * p + p + 16);
  }
  // The training rows (or a block of them) use the patterns found once.
  int resp(Matrix X, int n, Matrix mu, Vector pi, Matrix resp, double* logdens, int* flags, bool, bool,
           int threads) {
    if (X >= X_ && X + n <= X_ + N_)
      return marginal_resp_of(pat_, g_, static_cast<int>(X - X_), X, n, p_, K_, mu, cov_, pi, resp, logdens, flags,
                              threads);
    return marginal_resp(X, n, p_, K_, mu, cov_, pi, resp, logdens, flags, threads);
  }
  int m_step(Matrix X, int N, Matrix resp, Vector pi, Matrix mu, double lambda, int threads) {
    if (K_ <= 0) return 0;
    pi[0] = 0.0;
    if (N <= 0) return QV_GMM_EMPTY_COMPONENT;
    if (g_.prepare(cov_, p_, true) != 0) return QV_GMM_EMPTY_COMPONENT;  // the E-step accepted these
    const int fitted = missing_m_step(pat_, g_, X, N, p_, resp, K_, pi, mu, cov_, lambda, true, threads);
    return fitted < K_ ? QV_GMM_EMPTY_COMPONENT : QV_GMM_OK;
  }

 private:
  Covariances cov_;
  int K_, p_;
  Matrix X_;
  int N_;
  MissingPatterns pat_;
  MarginalGaussians g_;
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
