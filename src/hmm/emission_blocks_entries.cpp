// The package's HMM entries over product emissions (density/emission_blocks.hpp): the densities
// (linear or log), the scaled passes (smoothed with the pairs' sums or the pairs themselves,
// filtered), and Baum-Welch under the host's watch.
#include "density/emission_blocks.hpp"
#include "hmm/passes.hpp"
#include "learn/constraints.hpp"
#include "learn/learn.hpp"
#include "learn/prior.hpp"
#include "package.h"

#include <cmath>
#include <cstdlib>

namespace {

using quorvel::EmissionDensities;
using quorvel::ProductEmissions;

// The host's steps (T x p, column-major) as rows, and the emissions of its
// blocks with the host's parameters, for body(X, emissions).
template <class Body>
int on_blocks(double* X, int T, int K, int p, int nblocks, const int* blocks, const double* par, Body&& body) {
  // The description is checked before anything is sized or read from it, and a state count below 1
  // shares its status. A bad description is reported ahead of an empty sequence when both hold.
  if (K < 1 || ProductEmissions::check(p, nblocks, blocks) != 0) return QV_EMISSION_BAD_BLOCKS;
  if (T < 1) return QV_HMM_NO_STEPS;
  quorvel::OwnedRows Xm(T, p);
  cp_vec_mat(T, p, X, Xm.get());
  // A named copy of the row pointer, because lead_misses_values takes arrays of sequences and
  // lengths: &seq and &T pass this single sequence as arrays of one.
  Matrix seq = Xm.get();
  ProductEmissions e(T, K, p, nblocks, blocks, 0.0, false, nullptr,
                     quorvel::lead_misses_values(nblocks, blocks, 1, &seq, &T));
  e.from_host(par);
  body(Xm.get(), e);
  // This only says that body ran. A failure inside body has to leave through a variable it
  // captures, since the caller assigns this value to its status afterwards.
  return QV_HMM_OK;
}

// Cuts the host's stacked sequences (column-major, column stride the sum of
// the lengths) into row views; nothing is cut for a length below 1.
class Sequences {
 public:
  Sequences(int nseq, const int* len, int p, const double* flat)
      : N_(total(nseq, len)),
        rows_(N_, p),
        seqs_(static_cast<Matrix*>(quorvel::take_memory(nseq > 0 ? nseq : 1, sizeof(Matrix)))) {
    // A total of -1 means no rows to cut, so flat is not touched and may be null; the pointer
    // slots stay unset.
    if (N_ < 0) return;
    cp_vec_mat(N_, p, const_cast<double*>(flat), rows_.get());
    // Each view starts where the previous sequence ended. Lengths 3 and 2 give N_ = 5 and views at
    // rows 0 and 3; in flat, row 3 of the second column is entry 3 + 5 * 1 = 8.
    for (int s = 0, off = 0; s < nseq; off += len[s], ++s) seqs_[s] = rows_.get() + off;
  }
  // Only the array of views is released here; the rows they point into belong to rows_.
  ~Sequences() { std::free(seqs_); }
  // A copy would share seqs_ and free it twice.
  Sequences(const Sequences&) = delete;
  Sequences& operator=(const Sequences&) = delete;
  Matrix* get() { return seqs_; }

 private:
  // The summed length, or -1 when there is no sequence, when a single length is below 1, or when
  // the sum does not fit an int. One bad length therefore rejects the whole set.
  static int total(int nseq, const int* len) {
    // Summed in 64 bits so that an oversized total is seen rather than wrapped: 2147483647 steps
    // pass, one more gives -1.
    long long N = 0;
    for (int s = 0; s < nseq; ++s) {
      if (len[s] < 1) return -1;
      N += len[s];
    }
    return nseq >= 1 && N <= (1LL << 31) - 1 ? static_cast<int>(N) : -1;
  }
  // Must stay declared before rows_: members are initialised in declaration order, and rows_ is
  // sized from N_.
  int N_;
  quorvel::OwnedRows rows_;
  Matrix* seqs_;
};

}  // namespace

namespace quorvel {

// The levels of a description's categorical columns, summed: the length of a
// factor prior's concentrations (the gamma's shape and rate follow them).
int prior_levels_of(int nblocks, const int* blocks) {
  int L = 0;
  // Each block takes kBlockFields integers, its kind first. Field 3 is a level count only for a
  // categorical block; in a Gaussian lead block the same field holds the covariance family, so the
  // kind has to be tested first.
  for (int b = 0; b < nblocks; ++b)
    if (blocks[kBlockFields * b] == static_cast<int>(BlockKind::categorical)) L += blocks[kBlockFields * b + 3];
  return L;
}

// A Gaussian lead block's normal-inverse-Wishart prior from the host's
// numbers after the factors' (kappa, nu, the block's p means, then its scale in
// the family's shape, learn/prior.hpp), into m; nothing without a Gaussian lead.
void lead_prior_of(int nblocks, const int* blocks, const double* block_prior, MapPrior& m) {
  if (nblocks < 1 || blocks[0] != static_cast<int>(BlockKind::gaussian)) return;
  // The 2 steps over the gamma's shape and rate. With 7 levels in all and p = 2, shape and rate
  // are entries 7 and 8, kappa 9, nu 10, the means 11 and 12, and the scale starts at 13.
  const double* g = block_prior + prior_levels_of(nblocks, blocks) + 2;
  m.family = blocks[3];
  m.p = blocks[2];
  m.kappa = g[0];
  m.nu = g[1];
  // Mean and scale are borrowed from block_prior, not copied, so the host's array has to outlive
  // m.
  m.mean = g + 2;
  m.scale = g + 2 + m.p;
}

namespace {

// Baum-Welch over the product emissions, their factors under `prior` when
// one is given (the entry's EntryStart takes the held groups, the weights and
// the chain's Dirichlet from the scopes a constrained entry sets).
void learn_blocks(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                  int* seq_len_val, int* pK, int* pp, int* blocks, int* nblocks, double* pi_init, double* A_init,
                  double* par_init, double* lambda, double* alpha, double* tol, double* LLstop, int* min_iter,
                  int* max_iter, int* debug, double* pi_out, double* A_out, double* par_out, int* status,
                  int* threads, int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                  int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule,
                  const FactorPrior* prior) {
  // Built before the checks so that the early return below can also write its report to the host.
  EntryStart start(host, threads, iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace,
                   progress, rule);
  const int K = *pK, p = *pp;
  if (K < 1 || ProductEmissions::check(p, *nblocks, blocks) != 0) {
    *status = QV_EMISSION_BAD_BLOCKS;
    // The stop reason is set before the report is written. On this path pi_out, A_out and par_out
    // are left as the host passed them.
    start.rep.report.stop = QV_STOP_FAILED;
    start.rep.write();
    return;
  }
  const bool with_val = Xval != nullptr && *nseq_val > 0;
  // One emissions object serves both training and validation, so it is sized for the longest
  // sequence of either: training lengths 5 and 9 with a validation length of 12 give 12. The start
  // at 1 keeps the size positive.
  int T_max = 1;
  for (int s = 0; s < *nseq; ++s) T_max = seq_len[s] > T_max ? seq_len[s] : T_max;
  if (with_val)
    for (int v = 0; v < *nseq_val; ++v) T_max = seq_len_val[v] > T_max ? seq_len_val[v] : T_max;
  OwnedMatrix Am(K, K);
  // pi_out doubles as the working vector: it is seeded here, handed to the learner and not copied
  // again, while the transitions work in Am and are copied out at the end.
  cp_vec_vec(K, pi_init, pi_out);
  cp_vec_mat(K, K, A_init, Am.get());
  {
    Sequences train(*nseq, seq_len, p, X);
    // Without validation data the count of 0 makes the total -1, so a null Xval is never read.
    Sequences val(with_val ? *nseq_val : 0, seq_len_val, p, Xval);
    // Settled over training and validation together, because the emissions take this choice once,
    // at construction. The validation views are consulted only when with_val holds, as they are
    // unset otherwise.
    const bool lead_missing = lead_misses_values(*nblocks, blocks, *nseq, train.get(), seq_len) ||
                              (with_val && lead_misses_values(*nblocks, blocks, *nseq_val, val.get(), seq_len_val));
    ProductEmissions em(T_max, K, p, *nblocks, blocks, *alpha, with_val, prior, lead_missing);
    em.from_host(par_init);
    *status = hmm_learn_with(train.get(), with_val ? val.get() : nullptr, *nseq, *nseq_val, seq_len, seq_len_val, K,
                             p, pi_out, Am.get(), em, *lambda, StopRules{*tol, *LLstop, *min_iter, *max_iter, *debug},
                             start.rep.options, &start.rep.report);
    // Copied out whatever the status, as are the transitions below, so the host has to read the
    // status before using the parameters.
    em.to_host(par_out);
  }
  cp_mat_vec(K, K, Am.get(), A_out);
  start.rep.write();
}


}  // namespace

void learn_hmm_blocks_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                            int* seq_len_val, int* pK, int* pp, int* blocks, int* nblocks, double* pi_init,
                            double* A_init, double* par_init, double* lambda, double* alpha, double* tol,
                            double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* A_out,
                            double* par_out, int* status, int* threads, int* iterations, int* stop_reason,
                            double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace,
                            int* progress, int* rule) {
  learn_blocks(host, X, Xval, nseq, nseq_val, seq_len, seq_len_val, pK, pp, blocks, nblocks, pi_init, A_init,
               par_init, lambda, alpha, tol, LLstop, min_iter, max_iter, debug, pi_out, A_out, par_out, status, threads,
               iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace, progress, rule,
               nullptr);
}

void learn_hmm_blocks_constrained_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val,
                                        int* seq_len, int* seq_len_val, int* pK, int* pp, int* blocks, int* nblocks,
                                        double* pi_init, double* A_init, double* par_init, double* lambda,
                                        double* alpha, double* tol, double* LLstop, int* min_iter, int* max_iter,
                                        int* debug, double* pi_out, double* A_out, double* par_out, int* status,
                                        int* threads, int* iterations, int* stop_reason, double* loglik_trace,
                                        double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace,
                                        int* progress, int* rule, double* case_weights, int* has_weights, int* fixed,
                                        int* has_map, double* map_par, double* block_prior) {
  // The constraints and priors are locals that the scopes below point to, so they have to live
  // until learn_blocks returns.
  Constraints c;
  // The flag decides, not the pointer: the host may pass an array that is to be ignored.
  c.case_weights = *has_weights != 0 ? case_weights : nullptr;
  c.fixed = static_cast<unsigned>(*fixed);
  MapPrior m;
  FactorPrior fp;
  // Zero means no prior, any other value brings in the Dirichlet and factor priors, and 2 adds the
  // Gaussian lead block's prior.
  if (*has_map != 0) {
    m.alpha = map_par[0];
    m.alpha_transitions = map_par[1];
    // The level count walks the description, so a bad one must not reach it. The priors are then
    // left unfilled, and learn_blocks repeats the check and reports the status before using them.
    if (ProductEmissions::check(*pp, *nblocks, blocks) == 0) {
      const int L = prior_levels_of(*nblocks, blocks);
      fp.concentrations = block_prior;
      fp.shape = block_prior[L];
      fp.rate = block_prior[L + 1];
      if (*has_map == 2) lead_prior_of(*nblocks, blocks, block_prior, m);
    }
  }
  // Both scopes are named objects so that they last through the call below, where EntryStart picks
  // them up; an unnamed temporary would end with its own statement.
  const EntryConstraints cscope(&c);
  const EntryMap mscope(*has_map != 0 ? &m : nullptr);
  learn_blocks(host, X, Xval, nseq, nseq_val, seq_len, seq_len_val, pK, pp, blocks, nblocks, pi_init, A_init,
               par_init, lambda, alpha, tol, LLstop, min_iter, max_iter, debug, pi_out, A_out, par_out, status, threads,
               iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace, n_val_trace, progress, rule,
               *has_map != 0 ? &fp : nullptr);
}

}  // namespace quorvel

extern "C" {

void qv_hmm_blocks_obs(double* X, int* T, int* K, int* p, int* blocks, int* nblocks, double* par, int* log, double* B,
                       int* status, int* bad_state) {
  *bad_state = 0;
  *status = on_blocks(X, *T, *K, *p, *nblocks, blocks, par, [&](Matrix Xm, EmissionDensities& e) {
    *status = e.prepare();
    if (*status != QV_HMM_OK) {
      *bad_state = e.bad_state();
      // Leaves before B is written, so on a rejection the host's densities stay untouched.
      return;
    }
    quorvel::OwnedRows Bm(*T, *K);
    if (*log != 0) e.fill_log(*T, Xm, Bm.get());
    else e.fill(*T, Xm, Bm.get(), false, 1);
    cp_mat_vec(*T, *K, Bm.get(), B);
  });
  // The assignment from on_blocks has just replaced the status set inside the body with QV_HMM_OK,
  // so the rejection is restored from the state it named.
  if (*bad_state != 0) *status = QV_HMM_REJECTED_COVARIANCE;
}

void qv_hmm_blocks_pass(double* X, double* pi, double* A, int* pT, int* pK, int* p, int* blocks, int* nblocks,
                        double* par, int* mode, double* scale, double* gamma, double* xi, int* status, int* threads) {
  const int T = *pT, K = *pK;
  // Kept apart from the status, which on_blocks' own return value overwrites once the body is
  // done.
  int pass = QV_HMM_OK;
  *status = on_blocks(X, T, K, *p, *nblocks, blocks, par, [&](Matrix Xm, EmissionDensities& e) {
    quorvel::OwnedMatrix Am(K, K);
    quorvel::OwnedRows alpha(T, K), beta(T, K), gam(T, K);
    quorvel::OwnedVector sc(T);
    quorvel::FwbkScratch scratch(T, K);
    cp_vec_mat(K, K, A, Am.get());
    // Mode 2 needs the forward rows alone: they go out through gamma, and xi is not written.
    if (*mode == 2) {
      pass = quorvel::forward_filter(Xm, pi, Am.get(), T, K, e, scratch, alpha.get(), sc.get(), *threads);
      if (pass != QV_HMM_OK) return;
      cp_vec_vec(T, sc.get(), scale);
      cp_mat_vec(T, K, alpha.get(), gamma);
      return;
    }
    // A row count of -1 marks the form of the pairs that is not wanted. It differs from an empty
    // one: a single step in mode 1 asks for T - 1 = 0 pairs.
    quorvel::OwnedMatrix xis(*mode == 0 ? K : -1, K);
    quorvel::OwnedArray3 xim(*mode == 1 ? T - 1 : -1, K, K);
    // The pass adds each step's pairs into these sums, so they have to start from zero.
    if (*mode == 0)
      for (int i = 0; i < K; ++i) cp_const_vec(K, 0.0, xis[i]);
    pass = quorvel::forward_backward(Xm, pi, Am.get(), T, K, e, scratch, alpha.get(), beta.get(), sc.get(), gam.get(),
                                     xim.get(), xis.get(), *threads);
    if (pass != QV_HMM_OK) return;
    cp_vec_vec(T, sc.get(), scale);
    cp_mat_vec(T, K, gam.get(), gamma);
    // The size the host must provide for xi depends on the mode: with T = 100 and K = 3, the pairs
    // take 99 * 9 = 891 values and the sums 9.
    if (*mode == 1) cp_3D_vec(T - 1, K, K, xim.get(), xi);
    else cp_mat_vec(K, K, xis.get(), xi);
  });
  // Taken over only when the body ran; otherwise pass still holds its initial QV_HMM_OK and would
  // hide the description's error.
  if (*status == QV_HMM_OK) *status = pass;
}

void qv_learn_hmm_blocks(double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len, int* seq_len_val, int* K,
                         int* p, int* blocks, int* nblocks, double* pi_init, double* A_init, double* par_init,
                         double* lambda, double* alpha, double* tol, double* LLstop, int* min_iter, int* max_iter,
                         int* debug, double* pi_out, double* A_out, double* par_out, int* status, int* threads,
                         int* iterations, int* stop_reason, double* loglik_trace, double* val_trace, int* trace_cap,
                         int* n_trace, int* n_val_trace, int* progress, int* rule) {
  // The plain C entry has no host watch to offer, hence the null first argument.
  quorvel::learn_hmm_blocks_entry(nullptr, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, p, blocks, nblocks,
                                  pi_init, A_init, par_init, lambda, alpha, tol, LLstop, min_iter, max_iter, debug,
                                  pi_out, A_out, par_out, status, threads, iterations, stop_reason, loglik_trace,
                                  val_trace, trace_cap, n_trace, n_val_trace, progress, rule);
}

void qv_learn_hmm_blocks_constrained(double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                                     int* seq_len_val, int* K, int* p, int* blocks, int* nblocks, double* pi_init,
                                     double* A_init, double* par_init, double* lambda, double* alpha, double* tol,
                                     double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out,
                                     double* A_out, double* par_out, int* status, int* threads, int* iterations,
                                     int* stop_reason, double* loglik_trace, double* val_trace, int* trace_cap,
                                     int* n_trace, int* n_val_trace, int* progress, int* rule, double* case_weights,
                                     int* has_weights, int* fixed, int* has_map, double* map_par,
                                     double* block_prior) {
  quorvel::learn_hmm_blocks_constrained_entry(nullptr, X, Xval, nseq, nseq_val, seq_len, seq_len_val, K, p, blocks,
                                              nblocks, pi_init, A_init, par_init, lambda, alpha, tol, LLstop,
                                              min_iter, max_iter, debug, pi_out, A_out, par_out, status, threads,
                                              iterations, stop_reason, loglik_trace, val_trace, trace_cap, n_trace,
                                              n_val_trace, progress, rule, case_weights, has_weights, fixed, has_map,
                                              map_par, block_prior);
}

void qv_hmm_blocks_log_posterior(int* pK, int* p, int* blocks, int* nblocks, double* par, double* pi, double* A,
                                 double* alpha, double* map_par, double* block_prior, double* loglik, double* out) {
  const int K = *pK;
  // There is no status argument here, so a bad description or state count is reported as NaN.
  if (K < 1 || ProductEmissions::check(*p, *nblocks, blocks) != 0) {
    *out = std::nan("");
    return;
  }
  const int L = quorvel::prior_levels_of(*nblocks, blocks);
  quorvel::FactorPrior fp;
  fp.concentrations = block_prior;
  fp.shape = block_prior[L];
  fp.rate = block_prior[L + 1];
  quorvel::MapPrior m;
  m.alpha = map_par[0];
  m.alpha_transitions = map_par[1];
  // The lead block's prior is switched on by a third entry of map_par here, not by the value 2 of
  // has_map as in the learning entry.
  if (map_par[2] != 0.0) quorvel::lead_prior_of(*nblocks, blocks, block_prior, m);
  // Room for one step is enough, since no densities are computed: the log-likelihood comes from
  // the host and only the parameters' priors are evaluated.
  ProductEmissions e(1, K, *p, *nblocks, blocks, *alpha, false, &fp);
  // The emissions keep a pointer to m, which is declared before them and so outlives them; it has
  // to be set before log_prior is called.
  e.map = &m;
  e.from_host(par);
  quorvel::OwnedMatrix Am(K, K);
  cp_vec_mat(K, K, A, Am.get());
  *out = *loglik + (e.log_prior() + quorvel::map_log_prior_dirichlet(m, K, pi, Am.get()));
}

}  // extern "C"
