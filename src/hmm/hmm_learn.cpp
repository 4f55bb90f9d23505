// Baum-Welch learning over stacked training sequences with validation stopping, and its host entry.
#include "toolkit/internal.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

bool all_at_least_one(int n, const int* len) {
  for (int s = 0; s < n; ++s)
    if (len[s] < 1) return false;
  return true;
}

// The last accepted model. It exists only when there are validation sequences
// to roll back to, and it holds nothing until the first one is taken.
class Snapshot {
 public:
  Snapshot(bool wanted, int K, int p)
      : K_(K),
        p_(p),
        pi_(wanted ? make1D(K) : nullptr),
        A_(wanted ? make2D(K, K) : nullptr),
        mu_(wanted ? make2D(K, p) : nullptr),
        sigma_(wanted ? make3D(K, p, p) : nullptr) {}
  ~Snapshot() {
    free3D(sigma_, K_, p_);
    free2D(mu_, K_);
    free2D(A_, K_);
    std::free(pi_);
  }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  void take(Vector pi, Matrix A, Matrix mu, Array3 sigma) {
    cp_vec_vec(K_, pi, pi_);
    cp_mat_mat(K_, K_, A, A_);
    cp_mat_mat(K_, p_, mu, mu_);
    cp_3D_3D(K_, p_, p_, sigma, sigma_);
    taken_ = true;
  }
  // With nothing taken yet the caller's current model stays: there is nothing older to return.
  void restore(Vector pi, Matrix A, Matrix mu, Array3 sigma) const {
    if (!taken_) return;
    cp_vec_vec(K_, pi_, pi);
    cp_mat_mat(K_, K_, A_, A);
    cp_mat_mat(K_, p_, mu_, mu);
    cp_3D_3D(K_, p_, p_, sigma_, sigma);
  }

 private:
  int K_, p_;
  Vector pi_;
  Matrix A_, mu_;
  Array3 sigma_;
  bool taken_ = false;
};

// The E-step outputs of every training sequence, stacked: sequence s owns rows
// off(s) onward, and pairwise slices off(s) - s onward (one fewer than its length).
struct Stacked {
  Stacked(int N, int nseq, int K)
      : scale(N), alpha(N, K), beta(N, K), gamma(N, K), gamma_tr(K, N), xi(N - nseq, K, K) {}
  quorvel::OwnedVector scale;
  quorvel::OwnedMatrix alpha, beta, gamma, gamma_tr;
  quorvel::OwnedArray3 xi;
};

// Posterior totals of one E-step, each receiving its terms sequence by
// sequence and, within a sequence, in increasing t.
struct Totals {
  Totals(int K, int p) : K(K), pi_acc(K), state_total(K), A_acc(K, K), diff(p), outer(p, p) {}
  void clear() {
    cp_const_vec(K, 0.0, pi_acc.get());
    cp_const_vec(K, 0.0, state_total.get());
    for (int i = 0; i < K; ++i) cp_const_vec(K, 0.0, A_acc[i]);
  }
  // gamma and xi are the sequence's own T rows and T-1 slices, wherever they are held.
  void add_sequence(int T, Matrix gamma, Array3 xi) {
    for (int i = 0; i < K; ++i) {
      pi_acc[i] += gamma[0][i];
      for (int t = 0; t < T; ++t) state_total[i] += gamma[t][i];
      for (int j = 0; j < K; ++j)
        for (int t = 0; t + 1 < T; ++t) A_acc[i][j] += xi[t][i][j];
    }
  }
  int K;
  quorvel::OwnedVector pi_acc, state_total;
  quorvel::OwnedMatrix A_acc;
  quorvel::OwnedVector diff;   // one observation minus one state mean
  quorvel::OwnedMatrix outer;  // diff times itself
};

void m_step(int N, int K, int p, Matrix X_all, Stacked& st, Totals& tot, Vector pi, Matrix A,
            Matrix mu, Array3 sigma) {
  // Means over every step, last steps included, divided entry by entry.
  mat_transpose(N, K, st.gamma.get(), st.gamma_tr.get());
  mult_mat_mat(K, N, p, st.gamma_tr.get(), X_all, mu);
  for (int k = 0; k < K; ++k)
    for (int d = 0; d < p; ++d) mu[k][d] = mu[k][d] / tot.state_total[k];

  // Rows of A and pi by the reciprocal of their own sums. A zero sum is not
  // caught: it gives NaN parameters that the next iteration runs with.
  cp_mat_mat(K, K, tot.A_acc.get(), A);
  for (int i = 0; i < K; ++i) mult_const_vec(K, 1.0 / vec_sum(K, A[i]), A[i]);
  cp_vec_vec(K, tot.pi_acc.get(), pi);
  mult_const_vec(K, 1.0 / vec_sum(K, pi), pi);

  // Covariances around the new means, every p x p entry, by the reciprocal of the state total.
  Vector diff = tot.diff.get();
  Matrix outer = tot.outer.get();
  for (int k = 0; k < K; ++k) {
    for (int a = 0; a < p; ++a) cp_const_vec(p, 0.0, sigma[k][a]);
    for (int r = 0; r < N; ++r) {
      add_vec_vec(p, 1.0, -1.0, X_all[r], mu[k], diff);
      outer_vec_vec(p, p, diff, diff, outer);
      add_mat_mat(p, p, 1.0, st.gamma[r][k], sigma[k], outer, sigma[k]);
    }
    mult_const_mat(p, p, 1.0 / tot.state_total[k], sigma[k]);
  }
}

// Owns one Matrix per sequence cut from the host's stacked column-major array
// (column stride = the sum of the lengths), and the block of their handles.
class SequenceSet {
 public:
  SequenceSet(int nseq, const int* len, int p, const double* flat)
      : nseq_(nseq),
        len_(len),
        seqs_(static_cast<Matrix*>(
            std::malloc(sizeof(Matrix) * static_cast<std::size_t>(nseq > 0 ? nseq : 0)))) {
    // Lengths below 1 are refused by HMM_learn before it reads a sequence;
    // cutting with them could index outside the host's array, so nothing is cut.
    cut_ = nseq > 0 && all_at_least_one(nseq, len);
    for (int s = 0; s < nseq; ++s) seqs_[s] = nullptr;
    if (!cut_) return;
    long long N = 0;
    for (int s = 0; s < nseq; ++s) N += len[s];
    long long off = 0;
    for (int s = 0; s < nseq; ++s) {
      seqs_[s] = make2D(len[s], p);
      for (int t = 0; t < len[s]; ++t)
        for (int d = 0; d < p; ++d) seqs_[s][t][d] = flat[(off + t) + d * N];
      off += len[s];
    }
  }
  ~SequenceSet() {
    if (cut_)
      for (int s = 0; s < nseq_; ++s) free2D(seqs_[s], len_[s]);
    std::free(seqs_);
  }
  SequenceSet(const SequenceSet&) = delete;
  SequenceSet& operator=(const SequenceSet&) = delete;
  Matrix* get() const { return seqs_; }

 private:
  int nseq_;
  const int* len_;
  Matrix* seqs_;
  bool cut_;
};

}  // namespace

extern "C" {

int HMM_learn(Matrix* X_seq, Matrix* Xval_seq, int nseq, int nseq_val, int* seq_len,
              int* seq_len_val, int K, int p, Vector pi, Matrix A, Matrix mu, Array3 sigma,
              double tol, double LLstop, int min_iter, int max_iter, int debug) {
  // Every pass needs at least one step, and the pairwise stacking one slice
  // per step after the first: refuse before printing or allocating anything.
  if (nseq < 1 || !all_at_least_one(nseq, seq_len)) return 3;
  if (Xval_seq != nullptr && !all_at_least_one(nseq_val, seq_len_val)) return 3;

  if (debug > 0) quorvel::out("Currently running C version of the HMM.learn code\n");
  int N = 0;
  for (int s = 0; s < nseq; ++s) N += seq_len[s];
  quorvel::OwnedMatrix X_all(N, p);
  for (int s = 0, off = 0; s < nseq; off += seq_len[s], ++s)
    cp_mat_mat(seq_len[s], p, X_seq[s], X_all.get() + off);
  Snapshot snap(Xval_seq != nullptr, K, p);
  Stacked st(N, nseq, K);
  Totals tot(K, p);

  const double minus_inf = -std::numeric_limits<double>::infinity();
  double prev_LL = minus_inf, base_LL = minus_inf, prev_val_LL = minus_inf;
  double final_LL;
  int iter = 0;
  for (;;) {
    if (Xval_seq != nullptr) {
      double val_LL = 0.0;
      for (int v = 0; v < nseq_val; ++v) {
        double ll;
        const int status = HMM_LL(Xval_seq[v], pi, A, mu, sigma, seq_len_val[v], K, p, &ll);
        if (status != 0) return status;  // a rejected covariance: the model stays as it is
        val_LL += ll;
      }
      if (debug > 2) quorvel::out("Validation log-likelihood: %f\n", val_LL);
      // Written so that a NaN on either side stops too.
      if (iter > min_iter && !(prev_val_LL <= val_LL)) {
        if (debug > 0) {
          quorvel::out("Final log-likelihood of training data after %d iterations is %f\n", iter - 1,
                      prev_LL);
          quorvel::out("Validation log-likelihood: %f\n", prev_val_LL);
        }
        snap.restore(pi, A, mu, sigma);
        final_LL = prev_LL;
        break;
      }
      prev_val_LL = val_LL;
      snap.take(pi, A, mu, sigma);
    }

    tot.clear();
    for (int s = 0, off = 0; s < nseq; off += seq_len[s], ++s) {
      // The views put sequence s's outputs straight into its rows of the stacked arrays.
      const int status = HMM_fwbk(X_seq[s], pi, A, mu, sigma, seq_len[s], K, p,
                                  st.alpha.get() + off, st.beta.get() + off, st.scale.get() + off,
                                  st.gamma.get() + off, st.xi.get() + (off - s));
      if (status != 0) return status;  // nothing of this iteration is applied
      tot.add_sequence(seq_len[s], st.gamma.get() + off, st.xi.get() + (off - s));
    }

    double LL = 0.0;
    for (int r = 0; r < N; ++r) LL = LL - std::log(st.scale[r]);
    if (debug > 2 || (debug == 2 && iter % 10 == 0))
      quorvel::out("Log likelihood at iteration %d is %f\n", iter, LL);
    // A forward sum of zero somewhere: no further iteration can mean anything.
    if (std::isnan(LL) || std::isinf(LL)) return 0;
    if (max_iter > 0 && iter >= max_iter) {
      final_LL = LL;
      break;
    }
    if (LL > LLstop) {
      final_LL = LL;
      break;
    }
    if (iter < min_iter) {
      base_LL = LL;
    } else {
      // Relative gain since the base iteration; a NaN comparison does not stop.
      const double d1 = prev_LL - base_LL;
      const double f = tol + 1.0;
      const double d2 = LL - base_LL;
      if (f * d1 > d2) {
        final_LL = LL;
        break;
      }
    }

    m_step(N, K, p, X_all.get(), st, tot, pi, A, mu, sigma);
    prev_LL = LL;
    ++iter;
  }

  if (debug > 0) quorvel::out("Final log-likelihood after %d iterations is %f\n", iter, final_LL);
  return 0;
}

void HMMlearnR(double* X, double* Xval, int* pnseq, int* pnseq_val, int* seq_len, int* seq_len_val,
               int* pK, int* pp, double* pi_init, double* A_init, double* mu_init,
               double* sigma_init, double* tol, double* LLstop, int* min_iter, int* max_iter,
               int* debug, double* pi_out, double* A_out, double* mu_out, double* sigma_out,
               int* status) {
  const int nseq = *pnseq, nseq_val = *pnseq_val, K = *pK, p = *pp;
  quorvel::OwnedMatrix Am(K, K);
  quorvel::OwnedMatrix mum(K, p);
  quorvel::OwnedArray3 sigmam(K, p, p);
  SequenceSet train(nseq, seq_len, p, X);
  // R cannot pass a null pointer, so an empty validation set means none: an
  // empty pass would snapshot every iteration and print a validation that never ran.
  const bool with_val = Xval != nullptr && nseq_val > 0;
  SequenceSet val(with_val ? nseq_val : 0, seq_len_val, p, Xval);
  cp_vec_vec(K, pi_init, pi_out);
  cp_vec_mat(K, K, A_init, Am.get());
  cp_vec_mat(K, p, mu_init, mum.get());
  cp_vec_3D(K, p, p, sigma_init, sigmam.get());
  *status = HMM_learn(train.get(), with_val ? val.get() : nullptr, nseq, nseq_val, seq_len,
                      seq_len_val, K, p, pi_out, Am.get(), mum.get(), sigmam.get(), *tol, *LLstop,
                      *min_iter, *max_iter, *debug);
  cp_mat_vec(K, K, Am.get(), A_out);
  cp_mat_vec(K, p, mum.get(), mu_out);
  cp_3D_vec(K, p, p, sigmam.get(), sigma_out);
}

}  // extern "C"
