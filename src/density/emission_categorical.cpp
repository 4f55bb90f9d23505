// A categorical column as one factor of the product emissions: level probabilities per state.
// Order: qvref::categorical_density and qvref::categorical_m_step, tests/reference/emissions.hpp.
#include <cmath>

#include "density/emission_blocks.hpp"
#include "toolkit/math.hpp"
#include "toolkit/threads.hpp"

namespace quorvel {

namespace {

class CategoricalFactor : public EmissionFactor {
 public:
  CategoricalFactor(int K, int column, int levels, double alpha, bool keeps, const double* concentration)
      : K_(K), col_(column), L_(levels), alpha_(alpha), P_(K, levels), logP_(K, levels), counts_(K, levels),
        kept_(keeps ? K : -1, levels), conc_(concentration != nullptr ? levels : -1) {
    if (concentration == nullptr) return;
    cp_vec_vec(L_, const_cast<double*>(concentration), conc_.get());
    double A = 0.0, B = 0.0, G = 0.0;
    for (int l = 0; l < L_; ++l) {
      A += conc_[l];
      const double b = conc_[l] + alpha_;
      B += b;
      G += quorvel::math_lgamma(b);
    }
    excess_ = A - static_cast<double>(L_);
    log_norm_ = quorvel::math_lgamma(B) - G;
  }

  void prepare() override {
    for (int k = 0; k < K_; ++k)
      for (int l = 0; l < L_; ++l) logP_[k][l] = math_log(P_[k][l]);  // a probability 0 gives -inf
  }

  // The level of a step, or -1 for a code that names none.
  int level(double x) const {
    if (!(x >= 0.0 && x < static_cast<double>(L_))) return -1;
    const int l = static_cast<int>(x);
    return static_cast<double>(l) == x ? l : -1;
  }

  // A missing level (NaN) is the factor 1 under every state: the product
  // left as it is, or 1 when this factor starts it.
  void multiply(int t0, int t1, Matrix X, Matrix B, bool first) const override {
    for (int t = t0; t < t1; ++t) {
      double* b = B[t];
      if (std::isnan(X[t][col_])) {
        if (first)
          for (int k = 0; k < K_; ++k) b[k] = 1.0;
        continue;
      }
      const int l = level(X[t][col_]);
      for (int k = 0; k < K_; ++k) {
        const double d = l < 0 ? 0.0 : P_[k][l];
        b[k] = first ? d : b[k] * d;
      }
    }
  }

  void add_log(int T, Matrix X, Matrix logB, bool first) const override {
    const double minus_inf = -HUGE_VAL;
    for (int t = 0; t < T; ++t) {
      double* b = logB[t];
      if (std::isnan(X[t][col_])) {
        if (first)
          for (int k = 0; k < K_; ++k) b[k] = 0.0;
        continue;
      }
      const int l = level(X[t][col_]);
      for (int k = 0; k < K_; ++k) {
        const double d = l < 0 ? minus_inf : logP_[k][l];
        b[k] = first ? d : b[k] + d;
      }
    }
  }

  // Each state's level sums over every step in stacked order (a step whose
  // level is missing adds to none, so n_k is the state's total over the
  // steps where the column is observed); with threads
  // the states are split between the workers, each state's sums its own.
  void m_step(const WeightedPoints& steps, const double*, int threads) override {
    const int workers = worker_count(threads, K_, 1);
    split_ranges(workers, K_, [&](long long k0, long long k1, int) {
      for (long long k = k0; k < k1; ++k) cp_const_vec(L_, 0.0, counts_[static_cast<int>(k)]);
      for (int i = 0; i < steps.N; ++i) {
        const int l = level(steps.x[i][col_]);
        if (l < 0) continue;
        const double* r = steps.r[i];
        for (long long k = k0; k < k1; ++k) counts_[static_cast<int>(k)][l] += r[k];
      }
      for (long long kk = k0; kk < k1; ++kk) {
        const int k = static_cast<int>(kk);
        double n = 0.0;
        for (int l = 0; l < L_; ++l) n += counts_[k][l];
        const double denom = n + static_cast<double>(L_) * alpha_;
        if (conc_.get() == nullptr) {
          for (int l = 0; l < L_; ++l) P_[k][l] = (counts_[k][l] + alpha_) / denom;
        } else {
          const double map_denom = denom + excess_;
          for (int l = 0; l < L_; ++l) P_[k][l] = (counts_[k][l] + alpha_) + (conc_[l] - 1.0);
          for (int l = 0; l < L_; ++l) P_[k][l] = P_[k][l] / map_denom;
        }
      }
    });
  }

  double log_prior() const override {
    if (conc_.get() == nullptr) return 0.0;
    double total = 0.0;
    for (int k = 0; k < K_; ++k) {
      double s = 0.0;
      for (int l = 0; l < L_; ++l) {
        const double e = (conc_[l] + alpha_) - 1.0;
        if (e != 0.0) s += e * quorvel::math_log(P_[k][l]);
      }
      total += log_norm_ + s;
    }
    return total;
  }
  unsigned group() const override { return QV_HOLD_PROBABILITIES; }

  void keep() override { cp_mat_mat(K_, L_, P_.get(), kept_.get()); }
  void restore() override { cp_mat_mat(K_, L_, kept_.get(), P_.get()); }
  long long parameters() const override { return static_cast<long long>(K_) * (L_ - 1); }
  long long host_size() const override { return static_cast<long long>(K_) * L_; }
  void from_host(const double* flat) override { cp_vec_mat(K_, L_, const_cast<double*>(flat), P_.get()); }
  void to_host(double* flat) const override { cp_mat_vec(K_, L_, P_.get(), flat); }

 private:
  int K_, col_, L_;
  double alpha_;
  OwnedMatrix P_, logP_, counts_, kept_;
  OwnedVector conc_;  // the Dirichlet concentrations a_l, or none
  double excess_ = 0.0, log_norm_ = 0.0;
};

}  // namespace

std::unique_ptr<EmissionFactor> categorical_factor(int K, int column, int levels, double alpha, bool keeps,
                                                   const double* concentration) {
  return std::make_unique<CategoricalFactor>(K, column, levels, alpha, keeps, concentration);
}

}  // namespace quorvel
