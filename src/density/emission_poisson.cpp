// Poisson count columns as one factor of the product emissions: a rate per state and column.
// Order: qvref::poisson_log_density and qvref::poisson_m_step, tests/reference/emissions.hpp.
#include <cmath>

#include "density/emission_blocks.hpp"
#include "toolkit/math.hpp"
#include "toolkit/threads.hpp"

namespace quorvel {

namespace {

constexpr int kFactorialTable = 1024;

// log x! for x < kFactorialTable: the sums log 2 + ... + log x from +0.0,
// one table for each math (toolkit/math.hpp), each made at its first use.
struct FactorialTable {
  explicit FactorialTable(const CallMath& math) {
    v[0] = 0.0;
    double s = 0.0;
    for (int x = 1; x < kFactorialTable; ++x) {
      if (x > 1) s += math.log(static_cast<double>(x));
      v[x] = s;
    }
  }
  double v[kFactorialTable];
};

const FactorialTable& factorial_table(const CallMath& math) {
  if (math.platform) {
    static const FactorialTable platform(math);
    return platform;
  }
  static const FactorialTable own(math);
  return own;
}

}  // namespace

// Above the table, lgamma(z) at z = x + 1 from Stirling's series, whose
// first omitted term, 1 / (1680 z^7), is below 2^-80 there:
// ((z - 0.5) * log z - z + 0.5 log(2 pi)) + (1/(12 z) - 1/(360 z^3) + 1/(1260 z^5)).
double log_factorial(double x) {
  const CallMath math = call_math();
  if (x < static_cast<double>(kFactorialTable)) return factorial_table(math).v[static_cast<int>(x)];
  const double z = x + 1.0, z2 = z * z;
  const double series = 1.0 / (12.0 * z) - 1.0 / (360.0 * (z * z2)) + 1.0 / (1260.0 * (z * z2 * z2));
  return (((z - 0.5) * math.log(z) - z) + 0.9189385332046727418) + series;
}

namespace {

// A count's log density under rate r with log r given: x log r - r - log x!,
// in that order; for r = 0, 0 at x = 0 and -inf above.
inline double poisson_log(double x, double r, double log_r, double log_fact) {
  if (r == 0.0) return x == 0.0 ? 0.0 : -HUGE_VAL;
  return (x * log_r - r) - log_fact;
}

inline bool is_count(double x) { return x >= 0.0 && x == std::floor(x) && x <= 9.007199254740992e15; }

class PoissonFactor : public EmissionFactor {
 public:
  PoissonFactor(int K, int first, int columns, bool keeps, const FactorPrior* prior)
      : K_(K), first_(first), m_(columns), R_(K, columns), logR_(K, columns), sums_(K, columns),
        observed_(K, columns), kept_(keeps ? K : -1, columns), missing_(static_cast<size_t>(columns)),
        has_prior_(prior != nullptr) {
    if (!has_prior_) return;
    shape_ = prior->shape;
    rate_ = prior->rate;
    log_norm_ = rate_ > 0.0 ? shape_ * quorvel::math_log(rate_) - quorvel::math_lgamma(shape_) : 0.0;
  }

  void prepare() override {
    for (int k = 0; k < K_; ++k)
      for (int j = 0; j < m_; ++j) logR_[k][j] = math_log(R_[k][j]);
  }

  // Column by column, each state's density exp(log density), multiplied in;
  // a missing count (NaN) is the factor 1 (the product left as it is, or 1
  // when this column starts it).
  void multiply(int t0, int t1, Matrix X, Matrix B, bool first) const override {
    const CallMath math = call_math();
    for (int t = t0; t < t1; ++t) {
      double* b = B[t];
      for (int j = 0; j < m_; ++j) {
        const double x = X[t][first_ + j];
        if (std::isnan(x)) {
          if (first && j == 0)
            for (int k = 0; k < K_; ++k) b[k] = 1.0;
          continue;
        }
        const bool ok = is_count(x);
        const double lf = ok ? log_factorial(x) : 0.0;
        for (int k = 0; k < K_; ++k) {
          const double d = ok ? math.exp(poisson_log(x, R_[k][j], logR_[k][j], lf)) : 0.0;
          b[k] = first && j == 0 ? d : b[k] * d;
        }
      }
    }
  }

  void add_log(int T, Matrix X, Matrix logB, bool first) const override {
    for (int t = 0; t < T; ++t) {
      double* b = logB[t];
      for (int j = 0; j < m_; ++j) {
        const double x = X[t][first_ + j];
        if (std::isnan(x)) {
          if (first && j == 0)
            for (int k = 0; k < K_; ++k) b[k] = 0.0;
          continue;
        }
        const bool ok = is_count(x);
        const double lf = ok ? log_factorial(x) : 0.0;
        for (int k = 0; k < K_; ++k) {
          const double d = ok ? poisson_log(x, R_[k][j], logR_[k][j], lf) : -HUGE_VAL;
          b[k] = first && j == 0 ? d : b[k] + d;
        }
      }
    }
  }

  // A missing count adds to neither sum of its column: a column with a
  // missing count divides by its own posterior sum over the steps where it
  // is observed, the others by the state total as before.
  void m_step(const WeightedPoints& steps, const double* state_total, int threads) override {
    bool any_missing = false;
    for (int j = 0; j < m_; ++j) {
      int& miss = missing_[static_cast<size_t>(j)];
      miss = 0;
      for (int i = 0; i < steps.N && miss == 0; ++i) miss = std::isnan(steps.x[i][first_ + j]) ? 1 : 0;
      any_missing |= miss != 0;
    }
    const int workers = worker_count(threads, K_, 1);
    split_ranges(workers, K_, [&](long long k0, long long k1, int) {
      for (long long k = k0; k < k1; ++k) {
        cp_const_vec(m_, 0.0, sums_[static_cast<int>(k)]);
        cp_const_vec(m_, 0.0, observed_[static_cast<int>(k)]);
      }
      for (int i = 0; i < steps.N; ++i) {
        const double* x = steps.x[i] + first_;
        const double* r = steps.r[i];
        for (long long k = k0; k < k1; ++k) {
          double* s = sums_[static_cast<int>(k)];
          if (!any_missing) {
            for (int j = 0; j < m_; ++j) s[j] += r[k] * x[j];
            continue;
          }
          double* n = observed_[static_cast<int>(k)];
          for (int j = 0; j < m_; ++j) {
            if (std::isnan(x[j])) continue;
            s[j] += r[k] * x[j];
            n[j] += r[k];
          }
        }
      }
      // The denominator: the state total, or the column's own posterior sum
      // where it misses counts (a rate with none there is kept); under a
      // prior, (s + (shape - 1)) / (denominator + rate).
      for (long long kk = k0; kk < k1; ++kk) {
        const int k = static_cast<int>(kk);
        for (int j = 0; j < m_; ++j) {
          const bool own = missing_[static_cast<size_t>(j)] != 0;
          const double n = own ? observed_[k][j] : state_total[k];
          if (!has_prior_) {
            if (!own || n > 0.0) R_[k][j] = sums_[k][j] / n;
            continue;
          }
          const double denom = n + rate_;
          if (own && !(denom > 0.0)) continue;
          R_[k][j] = (sums_[k][j] + (shape_ - 1.0)) / denom;
        }
      }
    });
  }

  double log_prior() const override {
    if (!has_prior_) return 0.0;
    double total = 0.0;
    for (int k = 0; k < K_; ++k)
      for (int j = 0; j < m_; ++j) {
        const double r = R_[k][j];
        const double kernel = (shape_ != 1.0 ? (shape_ - 1.0) * quorvel::math_log(r) : 0.0) - rate_ * r;
        total += log_norm_ + kernel;
      }
    return total;
  }
  unsigned group() const override { return QV_HOLD_RATES; }

  void keep() override { cp_mat_mat(K_, m_, R_.get(), kept_.get()); }
  void restore() override { cp_mat_mat(K_, m_, kept_.get(), R_.get()); }
  long long parameters() const override { return static_cast<long long>(K_) * m_; }
  long long host_size() const override { return static_cast<long long>(K_) * m_; }
  void from_host(const double* flat) override { cp_vec_mat(K_, m_, const_cast<double*>(flat), R_.get()); }
  void to_host(double* flat) const override { cp_mat_vec(K_, m_, R_.get(), flat); }

 private:
  int K_, first_, m_;
  OwnedMatrix R_, logR_, sums_, observed_, kept_;
  Buffer<int> missing_;  // per column: whether a stacked step misses it
  bool has_prior_;
  double shape_ = 1.0, rate_ = 0.0, log_norm_ = 0.0;
};

}  // namespace

std::unique_ptr<EmissionFactor> poisson_factor(int K, int first, int columns, bool keeps, const FactorPrior* prior) {
  return std::make_unique<PoissonFactor>(K, first, columns, keeps, prior);
}

}  // namespace quorvel
