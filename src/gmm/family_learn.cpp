// The mixture E-step of the diag, spherical and tied families, their EM through the one mixture model, and the
// package's one mixture learner entry for every family.
#include "density/family.hpp"
#include "density/marginal.hpp"
#include "gmm/gmm.hpp"
#include "gmm/mixture.hpp"
#include "learn/learn.hpp"
#include "learn/watch.hpp"
#include "package.h"
#include "toolkit/threads.hpp"

#include <cfloat>
#include <cmath>

namespace {

using quorvel::Covariances;
using quorvel::Family;
using quorvel::kFamilyChunk;

// The chunks c0..c1-1 of the N points under a prepared density: every
// component's weighted densities, the normalisation; with sums, the chunk's
// terms of the M-step's first sums. A family whose forms go by rows reads
// the points where they lie; the others transpose each chunk once for all
// its components. Returns 2 when some point has zero density, else 0.
int family_chunks(quorvel::FamilyDensity& dens, long long c0, long long c1, Matrix X, Vector pi, int N, int p, int K,
                  Matrix resp, double* logdens, int* flags, const quorvel::MeanSums* sums) {
  const bool rows = dens.by_rows();
  quorvel::OwnedVector XT(rows ? 0 : p * kFamilyChunk), wd(rows ? dens.rows_size() : K * kFamilyChunk),
      w(rows ? dens.rows_size() : 0), total(kFamilyChunk);
  if (rows) dens.weight_rows(pi, w.get());
  int status = QV_GMM_OK;
  for (long long c = c0; c < c1; ++c) {
    const int i0 = static_cast<int>(c * kFamilyChunk);
    const int n = N - i0 < kFamilyChunk ? N - i0 : kFamilyChunk;
    int zero;
    if (rows) {
      dens.weighted_rows(n, X + i0, w.get(), wd.get());
      zero = quorvel::normalise_rows(n, K, wd.get(), total.get(), resp + i0, logdens + i0, flags + i0);
    } else {
      quorvel::transpose_chunk(X, i0, n, p, XT.get());
      const double* ZT = dens.coordinates(XT.get(), n);
      for (int k = 0; k < K; ++k) dens.weighted(k, n, ZT, pi[k], wd.get() + k * kFamilyChunk);
      zero = quorvel::normalise_chunk(n, K, wd.get(), total.get(), resp + i0, logdens + i0, flags + i0);
    }
    if (zero != 0) status = QV_GMM_ZERO_DENSITY;
    if (sums != nullptr) quorvel::add_chunk_mean_sums(n, K, p, resp + i0, X + i0, sums->tot, sums->msum);
  }
  return status;
}

}  // namespace

namespace quorvel {

int family_resp(Matrix X, Matrix mu, const Covariances& cov, Vector pi, int N, int p, int K, Matrix resp,
                double* logdens, int* flags, const MeanSums* sums, int threads, bool add_to_sums) {
  if (cov.family == Family::full) return gmm_resp(X, mu, cov.full, pi, N, p, K, resp, logdens, flags, threads);
  // Keep the reciprocal: normalising by division would move the last bit.
  mult_const_vec(K, 1.0 / vec_sum(K, pi), pi);
  FamilyDensity dens(cov.family, K, p);
  int bad = 0;
  if (dens.prepare(cov, mu, &bad) != 0) {
    flags[0] = bad;                     // callers number components from 1
    return QV_GMM_REJECTED_COVARIANCE;  // resp and logdens stay untouched
  }
  if (sums != nullptr && !add_to_sums) {
    cp_const_vec(K, 0.0, sums->tot);
    cp_const_vec(p * K, 0.0, sums->msum);
  }
  if (N <= 0) return QV_GMM_OK;
  const long long chunks = (N + kFamilyChunk - 1) / kFamilyChunk;
  // The sums take the points in order: they are gathered on one thread only.
  const int workers = sums != nullptr ? 1 : worker_count(threads, chunks, 8);
  if (workers <= 1) return family_chunks(dens, 0, chunks, X, pi, N, p, K, resp, logdens, flags, sums);
  // Each point's values are its own: the workers take runs of chunks, each
  // with a density of its own (the same constants, prepared the same way).
  int status[kMaxWorkers] = {};
  split_tasks(workers, chunks, [&](long long c0, long long c1, int w) {
    if (w == 0) {
      status[w] |= family_chunks(dens, c0, c1, X, pi, N, p, K, resp, logdens, flags, nullptr);
      return;
    }
    FamilyDensity own(cov.family, K, p);
    int unused = 0;
    own.prepare(cov, mu, &unused);
    status[w] |= family_chunks(own, c0, c1, X, pi, N, p, K, resp, logdens, flags, nullptr);
  });
  for (int w = 0; w < workers; ++w)
    if (status[w] != QV_GMM_OK) return QV_GMM_ZERO_DENSITY;
  return QV_GMM_OK;
}

int gmm_family_learn(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu,
                     const Covariances& cov, double lambda, const StopRules& rules, const LearnOptions& options,
                     LearnReport* report) {
  // The banner is the full model's: callers match it to tell that EM ran.
  if (rules.debug > 0) banner("GMM.learn");
  FamilyMixtureCovariances strategy(cov, K, p);
  MixtureModel<FamilyMixtureCovariances> model(X, Xval, N, Nval, K, p, pi, mu, strategy, lambda, options.threads,
                                               options.poll, options.constraints);
  model.use_map(options.map);
  Snapshot snap(model.validating(), cov.family, K, p, false);
  return run_em(model, snap, rules, kMixtureTexts, options, report);
}

void learn_gmm_entry(const HostWatch* host, double* X, double* Xval, int* pN, int* pNval, int* pK, int* pp,
                     int* family, double* mu_init, double* cov_init, double* pi_init, double* lambda, double* tol,
                     double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* mu_out,
                     double* cov_out, int* status, int* threads, int* iterations, int* stop_reason,
                     double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace,
                     int* progress, int* rule) {
  EntryStart start(host, threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace,
                   progress, rule);
  if (start.refused(*family, status)) return;
  HostReport& rep = start.rep;
  if (learn_gmm_missing(rep, X, Xval, pN, pNval, pK, pp, family, mu_init, cov_init, pi_init, lambda, tol, LLstop,
                        min_iter, max_iter, debug, pi_out, mu_out, cov_out, status))
    return;  // rows with missing values: the marginal EM, for every family
  if (*family == static_cast<int>(Family::full)) {
    // GMMlearnR's conversions and counts, so its bits.
    gmm_learn_host(X, Xval, pN, pNval, pK, pp, mu_init, cov_init, pi_init, lambda, tol, LLstop, min_iter, max_iter,
                   debug, pi_out, mu_out, cov_out, status, rep.options, &rep.report);
    rep.write();
    return;
  }
  const int N = *pN, K = *pK, p = *pp;
  const Family f = static_cast<Family>(*family);
  OwnedMatrix mu(K, p);
  OwnedCovariances cov(f, K, p);
  OwnedRows Xm(N, p);
  cp_vec_mat(K, p, mu_init, mu.get());
  cov.from_host(cov_init);
  cp_vec_vec(K, pi_init, pi_out);  // the learner updates the weights in the caller's output
  cp_vec_mat(N, p, X, Xm.get());
  // As GMMlearnR: without validation points the count is not even read.
  const int Nval = Xval != nullptr && *pNval > 0 ? *pNval : 0;
  OwnedRows Xvalm(Nval > 0 ? Nval : -1, p);
  if (Nval > 0) cp_vec_mat(Nval, p, Xval, Xvalm.get());
  const StopRules rules{*tol, *LLstop, *min_iter, *max_iter, *debug};
  *status = gmm_family_learn(Xm.get(), Xvalm.get(), N, Nval, K, p, pi_out, mu.get(), cov.get(), *lambda, rules,
                             rep.options, &rep.report);
  cp_mat_vec(K, p, mu.get(), mu_out);  // whatever the status
  cov.to_host(cov_out);
  rep.write();
}

}  // namespace quorvel

extern "C" {

void qv_learn_gmm(double* X, double* Xval, int* N, int* Nval, int* K, int* p, int* family, double* mu_init,
                  double* cov_init, double* pi_init, double* lambda, double* tol, double* LLstop, int* min_iter,
                  int* max_iter, int* debug, double* pi_out, double* mu_out, double* cov_out, int* status,
                  int* threads, int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                  int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule) {
  quorvel::learn_gmm_entry(nullptr, X, Xval, N, Nval, K, p, family, mu_init, cov_init, pi_init, lambda, tol, LLstop,
                           min_iter, max_iter, debug, pi_out, mu_out, cov_out, status, threads, iterations,
                           stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace, progress, rule);
}

void qv_gmm_family_resp(double* X, double* mu, int* family, double* cov, double* pi, int* pN, int* pp, int* pK,
                        double* resp, double* logdens, int* status, int* flags, int* threads) {
  if (!quorvel::known_family(*family)) {
    *status = QV_UNKNOWN_FAMILY;
    return;
  }
  const int N = *pN, p = *pp, K = *pK;
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedCovariances covm(static_cast<Family>(*family), K, p);
  quorvel::OwnedRows respm(N, K);
  cp_vec_mat(N, p, X, Xm.get());
  cp_vec_mat(K, p, mu, mum.get());
  covm.from_host(cov);
  cp_vec_mat(N, K, resp, respm.get());  // a rejected covariance hands the caller's values back
  *status = quorvel::family_resp(Xm.get(), mum.get(), covm.get(), pi, N, p, K, respm.get(), logdens, flags, nullptr,
                                 *threads);
  cp_mat_vec(N, K, respm.get(), resp);
}

void qv_gmm_family_resp_log(double* X, double* mu, int* family, double* cov, double* pi, int* pN, int* pp, int* pK,
                            double* resp, double* logdens, int* status, int* flags) {
  if (*family == static_cast<int>(Family::full)) {
    qv_gmm_resp_log(X, mu, cov, pi, pN, pp, pK, resp, logdens, status, flags);
    return;
  }
  int one = 1;
  // The family's answer for every point first; pi comes back normalised.
  qv_gmm_family_resp(X, mu, family, cov, pi, pN, pp, pK, resp, logdens, status, flags, &one);
  const int N = *pN, p = *pp, K = *pK;
  if ((*status != QV_GMM_OK && *status != QV_GMM_ZERO_DENSITY) || N <= 0) return;
  quorvel::OwnedInts idx(N);
  const int n = quorvel::log_space_candidates(N, logdens, flags, idx.get());
  if (n == 0) return;
  quorvel::OwnedRows Xm(N, p);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedCovariances covm(static_cast<Family>(*family), K, p);
  cp_vec_mat(N, p, X, Xm.get());
  cp_vec_mat(K, p, mu, mum.get());
  covm.from_host(cov);
  quorvel::FamilyDensity dens(covm.get().family, K, p);
  int bad = 0;
  dens.prepare(covm.get(), mum.get(), &bad);  // accepted by the pass above
  // By rows the chunk's densities lie point by point (wd[l K + k]), else component by component.
  const bool by_rows = dens.by_rows();
  const int lstep = by_rows ? K : 1, kstep = by_rows ? 1 : kFamilyChunk;
  quorvel::OwnedVector XT(by_rows ? 0 : p * kFamilyChunk), wd(dens.rows_size()), L(K * n), own(dens.on_scratch_size()),
      logs(dens.rows_size()), w(by_rows ? dens.rows_size() : 0);
  if (by_rows) dens.weight_rows(pi, w.get());
  const double* rows[kFamilyChunk];
  // The candidates whose total underflows, with their log densities under
  // each component: L[u + k n] for the u-th of them.
  int m = 0;
  for (int c0 = 0; c0 < n; c0 += kFamilyChunk) {
    const int nc = n - c0 < kFamilyChunk ? n - c0 : kFamilyChunk;
    for (int l = 0; l < nc; ++l) rows[l] = Xm[idx[c0 + l]];
    if (by_rows) {
      dens.weighted_rows(nc, rows, w.get(), wd.get());
      dens.log_rows(nc, rows, logs.get());
    } else {
      quorvel::transpose_chunk(const_cast<Matrix>(rows), 0, nc, p, XT.get());
      const double* ZT = dens.coordinates_on(XT.get(), nc, own.get());
      for (int k = 0; k < K; ++k) dens.weighted_on(k, nc, ZT, pi[k], wd.get() + k * kFamilyChunk, own.get());
      for (int k = 0; k < K; ++k) dens.log_on(k, nc, ZT, logs.get() + k * kFamilyChunk, own.get());
    }
    for (int l = 0; l < nc; ++l) {
      // The pass's total, with its operations in its order: the weighted
      // densities summed in component order from +0.0.
      double total = 0.0;
      for (int k = 0; k < K; ++k) total = total + wd[l * lstep + k * kstep];
      if (total >= DBL_MIN) continue;  // a normal total: the pass's answer stands
      idx[m] = idx[c0 + l];            // m <= c0 + l: no slot is overwritten before it is read
      for (int k = 0; k < K; ++k) L[static_cast<long long>(k) * n + m] = logs[l * lstep + k * kstep];
      ++m;
    }
  }
  if (m == 0) {
    *status = QV_GMM_OK;
    return;
  }
  quorvel::OwnedVector Lm(K * m);
  for (int k = 0; k < K; ++k)
    for (int u = 0; u < m; ++u) Lm[k * m + u] = L[static_cast<long long>(k) * n + u];
  *status = quorvel::answer_in_log_space(N, K, m, idx.get(), Lm.get(), pi, resp, logdens, flags);
}

}  // extern "C"
