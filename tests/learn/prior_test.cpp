// The MAP learner entries: one update of a mixture is the stated MAP M-step
// (tests/reference/prior.hpp) of the E-step's responsibilities, bit for bit,
// in every family, with and without a mean prior and for any thread count;
// the traced value is the log posterior, and it rises.
// Linked with the static library only: the entries are hidden in the shared one.
#include <cmath>
#include <limits>
#include <vector>

#include "package.h"
#include "reference/prior.hpp"
#include "support.hpp"

namespace {

using qvtest::SameBits;

// Builds the shared mixture data and start values from a fixed seed, so every instance should hold
// the same numbers. X (N x p) and mu0 (K x p) are column-major: entry (row, column) sits at row +
// column * rows.
struct Mixture {
  static constexpr int N = 37, K = 3, p = 3;
  std::vector<double> X, mu0, pi0{0.25, 0.25, 0.5};
  Mixture() : X(N * p), mu0(K * p) {
    qvtest::Lcg rng(5);
    // Points cycle through three centres at 0, 1.5 and 3, and column 1 also drifts with i: point 4
    // is centred at 1.5, or about 1.554 in column 1. The generator is drawn once per entry, row by
    // row, so swapping the loops would give different data.
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < p; ++j) X[i + j * N] = (i % 3) * 1.5 + (j == 1 ? 0.5 * i / N : 0.0) + 0.8 * rng.normal();
    // Component 2 in column 1 starts at 2.8 + 0.1 = 2.9, stored at 2 + 1 * 3 = 5.
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < p; ++j) mu0[k + j * K] = 1.4 * k + 0.1 * j;
  }
  // Start covariances in the host layout of each family (0 full, 1 diag, 2 spherical, 3 tied).
  std::vector<double> cov0(int family) const {
    if (family == 1) return std::vector<double>(K * p, 0.9);
    if (family == 2) return std::vector<double>(K, 0.8);
    // The full family needs one p x p matrix per component (27 entries), the tied family a single
    // shared one (9).
    std::vector<double> c(family == 0 ? K * p * p : p * p, 0.0);
    const int reps = family == 0 ? K : 1;
    for (int k = 0; k < reps; ++k)
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) {
          // Unit variances with covariances of 0.2 keep the start positive definite; for p = 3 the
          // eigenvalues are 0.8, 0.8 and 1.4.
          const double v = a == b ? 1.0 : 0.2;
          // The component index runs fastest: k = 1, a = 2, b = 0 lands at 1 + 2 * 3 = 7, so each
          // component's matrix is spread through the array rather than contiguous.
          if (family == 0) c[k + a * K + b * K * p] = v;
          else c[a + b * p] = v;
        }
    return c;
  }
};

// Results of one fit in the host layouts. Status and iterations start at -1, so a call that leaves
// them unset fails the checks for 0 and 1.
struct MapFit {
  std::vector<double> pi, mu, cov, trace;
  int status = -1, iterations = -1, n_trace = 0;
};

// Runs the MAP learner from the start values of d. The length of scale has to suit the family: p *
// p for full and tied, p for diagonal, one for spherical.
MapFit learn_map(const Mixture& d, int family, const std::vector<double>& par, std::vector<double> mean,
                 std::vector<double> scale, int threads, int max_iter) {
  MapFit f;
  // Working copies give the entry mutable pointers while the fixture stays unchanged, so repeated
  // fits begin from identical input.
  std::vector<double> X = d.X, mu0 = d.mu0, cov0 = d.cov0(family), pi0 = d.pi0, p4 = par;
  f.pi.assign(d.K, 0.0);
  f.mu.assign(d.K * d.p, 0.0);
  // The fitted covariance has the same family-dependent layout as the start, hence the same size.
  f.cov.assign(cov0.size(), 0.0);
  // The trace buffers hold max_iter + 2 values, and cap below passes that same length to the
  // entry; the two must change together.
  f.trace.assign(max_iter + 2, 0.0);
  std::vector<double> val(max_iter + 2, 0.0);
  int N = d.N, Nval = 0, K = d.K, p = d.p, fam = family, min_iter = 0, debug = 0, stop = 0, cap = max_iter + 2,
      nval = 0, progress = 0, rule = QV_RULE_LIBRARY;
  // An infinite LLstop is a level that no finite log-likelihood can reach.
  double lambda = 0.0, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
  qv_learn_gmm_map(X.data(), nullptr, &N, &Nval, &K, &p, &fam, mu0.data(), cov0.data(), pi0.data(), &lambda, &tol,
                   &LLstop, &min_iter, &max_iter, &debug, f.pi.data(), f.mu.data(), f.cov.data(), &f.status, &threads,
                   &f.iterations, &stop, f.trace.data(), val.data(), &cap, &f.n_trace, &nval, &progress, &rule,
                   p4.data(), mean.data(), scale.data());
  return f;
}

// The responsibilities of the start (row-major N x K), by the E-step the learner runs.
std::vector<double> start_responsibilities(const Mixture& d, int family) {
  std::vector<double> X = d.X, mu0 = d.mu0, cov0 = d.cov0(family), pi0 = d.pi0, resp(d.N * d.K), logdens(d.N);
  std::vector<int> flags(d.N);
  int N = d.N, p = d.p, K = d.K, fam = family, status = -1, one = 1;
  // The full family has its own entry, which takes no family code; the other three share one that
  // does.
  if (family == 0) {
    qv_gmm_resp_threads(X.data(), mu0.data(), cov0.data(), pi0.data(), &N, &p, &K, resp.data(), logdens.data(),
                        &status, flags.data(), &one);
  } else {
    qv_gmm_family_resp(X.data(), mu0.data(), &fam, cov0.data(), pi0.data(), &N, &p, &K, resp.data(), logdens.data(),
                       &status, flags.data(), &one);
  }
  // A non-fatal check is needed here, because the fatal ASSERT macros can't be used in a function
  // that returns a value.
  EXPECT_EQ(status, 0);
  std::vector<double> r(d.N * d.K);
  // Transposes the entry's column-major result for the row-major reference: point 2, component 1
  // moves from 2 + 1 * 37 = 39 to 2 * 3 + 1 = 7.
  for (int i = 0; i < d.N; ++i)
    for (int k = 0; k < d.K; ++k) r[i * d.K + k] = resp[i + k * d.N];
  return r;
}

// For each family and prior setting, the expected update is computed once from the start
// responsibilities, then a fit capped at one iteration is compared with it at each thread count.
// Agreement with one shared reference also ties the thread counts to each other.
TEST(MapLearner, OneUpdateIsTheStatedMapStepInEveryFamily) {
  const Mixture d;
  const int p = d.p, K = d.K;
  const std::vector<double> mean{0.5, 1.0, 1.5};
  // This scale is symmetric, so it reads the same in row-major and column-major order.
  std::vector<double> full_scale(p * p, 0.05);
  for (int j = 0; j < p; ++j) full_scale[j * p + j] = 0.4;
  // The reference takes its points row-major, so the column-major data are transposed once here.
  std::vector<double> x(d.N * p);
  for (int i = 0; i < d.N; ++i)
    for (int j = 0; j < p; ++j) x[i * p + j] = d.X[i + j * d.N];
  for (int family = 0; family < 4; ++family)
    for (double kappa : {0.01, 0.0})
      for (double alpha : {1.0, 3.5}) {
        // The diagonal scale has three different entries, so a mix-up of columns would show in the
        // result.
        std::vector<double> scale = family == 0 || family == 3 ? full_scale
                                    : family == 1            ? std::vector<double>{0.3, 0.4, 0.5}
                                                             : std::vector<double>{0.45};
        const std::vector<double> par{kappa, p + 2.0, alpha, 1.0};
        const qvref::MapPriorReference m{kappa, p + 2.0, mean, scale, alpha};
        std::vector<double> w, mu, cov;
        qvref::map_m_step_reference(family, d.N, K, p, x, start_responsibilities(d, family), m, w, mu, cov);
        // The families' E-step of the updated model (the one that ends the
        // fit) normalises the weights in place once more, as without a prior.
        if (family != 0) {
          double s = 0.0;
          for (int k = 0; k < K; ++k) s += w[k];
          // Multiplying by the reciprocal is deliberate: w[k] / s can round differently in the
          // last bit, which the bitwise comparison would report.
          const double inv = 1.0 / s;
          for (int k = 0; k < K; ++k) w[k] = w[k] * inv;
        }
        for (int threads : qvtest::thread_counts({1, 3})) {
          SCOPED_TRACE(::testing::Message() << "family " << family << ", kappa " << kappa << ", alpha " << alpha
                                            << ", threads " << threads);
          const MapFit f = learn_map(d, family, par, mean, scale, threads, 1);
          // Fatal checks stop the test before the numbers of a failed fit, or of one with another
          // iteration count, are compared.
          ASSERT_EQ(f.status, 0);
          ASSERT_EQ(f.iterations, 1);
          for (int k = 0; k < K; ++k) {
            // The full family's fit ends with an E-step of the updated model
            // through LAPACK, whose rounding of that step differs between
            // LAPACKs in the weights' last bit; every other number is exact.
            if (family == 0) EXPECT_NEAR(f.pi[k], w[k], 4e-16 * std::fabs(w[k])) << "weight " << k;
            else EXPECT_TRUE(SameBits(f.pi[k], w[k])) << "weight " << k;
            for (int j = 0; j < p; ++j) EXPECT_TRUE(SameBits(f.mu[k + j * K], mu[k * p + j])) << "mean " << k << "," << j;
          }
          for (size_t e = 0; e < cov.size(); ++e) {
            // The reference is row-major; the host layouts column-major.
            double got;
            if (family == 0) {
              // Splits the flat index into component, row and column: e = 5 gives k = 0, a = 1, b
              // = 2, which the host stores at 0 + 1 * 3 + 2 * 9 = 21.
              const int k = static_cast<int>(e / (p * p)), a = static_cast<int>(e / p % p), b = static_cast<int>(e % p);
              got = f.cov[k + a * K + b * K * p];
            } else if (family == 1) {
              // Here e = 5 is component 1, column 2, stored by the host at 1 + 2 * 3 = 7.
              const int k = static_cast<int>(e / p), j = static_cast<int>(e % p);
              got = f.cov[k + j * K];
            } else if (family == 2) {
              // One variance per component has no second index, so both layouts agree.
              got = f.cov[e];
            } else {
              // Swaps row and column: e = 5 is row 1, column 2, read at 2 * 3 + 1 = 7.
              got = f.cov[(e % p) * p + e / p];
            }
            EXPECT_TRUE(SameBits(got, cov[e])) << "covariance entry " << e;
          }
        }
      }
}

TEST(MapLearner, TracesARisingLogPosterior) {
  const Mixture d;
  const std::vector<double> mean{0.5, 1.0, 1.5}, par{0.01, 5.0, 2.0, 1.0};
  for (int family = 0; family < 4; ++family) {
    std::vector<double> scale = family == 0 || family == 3 ? std::vector<double>{0.4, 0, 0, 0, 0.4, 0, 0, 0, 0.4}
                                : family == 1            ? std::vector<double>{0.4, 0.4, 0.4}
                                                         : std::vector<double>{0.4};
    const MapFit f = learn_map(d, family, par, mean, scale, 1, 25);
    ASSERT_EQ(f.status, 0) << "family " << family;
    // With fewer than two values the loop below would compare nothing and pass.
    ASSERT_GE(f.n_trace, 2);
    // Rising, but for the rounding of a fit at its fixed point.
    for (int i = 1; i < f.n_trace; ++i)
      EXPECT_GE(f.trace[i], f.trace[i - 1] - 1e-12 * std::fabs(f.trace[i - 1])) << "family " << family << ", " << i;
    // The stepwise check tolerates a flat trace, so this one demands a real gain of more than 1
    // over the whole fit.
    EXPECT_GT(f.trace[f.n_trace - 1], f.trace[0] + 1.0) << "family " << family;
    // The same start without a prior traces the log-likelihood, which the prior's density changes.
    const MapFit g = learn_map(d, family, {0.0, 5.0, 1.0, 1.0}, mean, scale, 1, 25);
    // Both fits share data and start parameters, so a difference in the first traced value comes
    // from the prior settings and not from the path of the fit.
    EXPECT_NE(g.trace[0], f.trace[0]);
  }
}

}  // namespace

namespace {

// Two sequences of a two-state chain in two dimensions, for the MAP Baum-Welch.
struct Chain {
  static constexpr int K = 2, p = 2;
  // The sequences are stored one after the other, rows 0 to 44 and 45 to 75 of X; the lengths are
  // what separates them.
  std::vector<int> len{45, 31};
  std::vector<double> X;
  Chain() {
    const int T = len[0] + len[1];
    X.assign(T * p, 0.0);
    qvtest::Lcg rng(9);
    // The state is not reset at the boundary, so the second sequence continues from wherever the
    // first one ended.
    int state = 0;
    for (int t = 0; t < T; ++t) {
      // Each step draws one uniform and then two normals; changing that order changes the data.
      // State 0 is centred at (0, 0) and state 1 at (2, -1).
      if (rng.uniform() < 0.15) state = 1 - state;
      X[t] = 2.0 * state + 0.6 * rng.normal();
      X[t + T] = -1.0 * state + 0.6 * rng.normal();
    }
  }
};

struct ChainFit {
  std::vector<double> pi, A, mu, cov, trace;
  int status = -1, n_trace = 0;
};

// Fits the chain from a fixed start under a fixed prior, so for a given family the thread count is
// the only thing that varies between calls.
ChainFit learn_chain_map(const Chain& c, int family, int threads) {
  ChainFit f;
  const int K = c.K, p = c.p;
  // Matrices are column-major: the rows of A0 are (0.8, 0.2) and (0.3, 0.7), each summing to 1,
  // and the states start at (0.1, 0.2) and (1.5, -0.5).
  std::vector<double> X = c.X, pi0{0.6, 0.4}, A0{0.8, 0.3, 0.2, 0.7}, mu0{0.1, 1.5, 0.2, -0.5};
  std::vector<double> cov0 = family == 1 ? std::vector<double>(K * p, 1.0)
                             : family == 2 ? std::vector<double>(K, 1.0)
                             : family == 3 ? std::vector<double>{1.0, 0.1, 0.1, 1.0}
                                           : std::vector<double>{1.0, 1.0, 0.1, 0.1, 0.1, 0.1, 1.0, 1.0};
  // The prior mean (1, -0.5) lies midway between the two state centres, so it favours neither
  // state.
  std::vector<double> par{0.01, p + 2.0, 2.0, 3.0}, mean{1.0, -0.5};
  std::vector<double> scale = family == 0 || family == 3 ? std::vector<double>{0.5, 0.1, 0.1, 0.4}
                              : family == 1            ? std::vector<double>{0.45, 0.45}
                                                       : std::vector<double>{0.45};
  const int max_iter = 30;
  f.pi.assign(K, 0.0);
  f.A.assign(K * K, 0.0);
  f.mu.assign(K * p, 0.0);
  f.cov.assign(cov0.size(), 0.0);
  f.trace.assign(max_iter + 2, 0.0);
  std::vector<double> val(max_iter + 2, 0.0);
  std::vector<int> len = c.len;
  // nseq has to match the number of lengths in len. K, p and max_iter are constants, so the
  // mutable copies Kk, pp and mi supply the pointers.
  int nseq = 2, nval = 0, Kk = K, pp = p, fam = family, min_iter = 0, mi = max_iter, debug = 0, iterations = 0,
      stop = 0, cap = max_iter + 2, n_val = 0, progress = 0, rule = QV_RULE_LIBRARY;
  double lambda = 0.0, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
  qv_learn_hmm_map(X.data(), nullptr, &nseq, &nval, len.data(), nullptr, &Kk, &pp, &fam, pi0.data(), A0.data(),
                   mu0.data(), cov0.data(), &lambda, &tol, &LLstop, &min_iter, &mi, &debug, f.pi.data(), f.A.data(),
                   f.mu.data(), f.cov.data(), &f.status, &threads, &iterations, &stop, f.trace.data(), val.data(), &cap,
                   &f.n_trace, &n_val, &progress, &rule, par.data(), mean.data(), scale.data());
  return f;
}

TEST(MapLearner, BaumWelchClimbsTheLogPosteriorWithTheSameBitsOnAnyThreads) {
  const Chain c;
  for (int family = 0; family < 4; ++family) {
    SCOPED_TRACE(::testing::Message() << "family " << family);
    // The single-thread fit is the baseline: its trace is checked for rising, and the threaded
    // fits are then held to its bits.
    const ChainFit one = learn_chain_map(c, family, 1);
    ASSERT_EQ(one.status, 0);
    ASSERT_GE(one.n_trace, 2);
    for (int i = 1; i < one.n_trace; ++i)
      EXPECT_GE(one.trace[i], one.trace[i - 1] - 1e-12 * std::fabs(one.trace[i - 1])) << i;
    for (int threads : qvtest::thread_counts({2, 4})) {
      const ChainFit more = learn_chain_map(c, family, threads);
      // Equal trace lengths are required first, since the next loop indexes both traces by the
      // baseline's count.
      ASSERT_EQ(more.n_trace, one.n_trace);
      for (int i = 0; i < one.n_trace; ++i) EXPECT_TRUE(SameBits(more.trace[i], one.trace[i]));
      // Pairs of pointers let one loop compare all four parameter arrays without copying them;
      // both sides have equal sizes because the family alone fixes them.
      for (auto pair : {std::make_pair(&more.pi, &one.pi), std::make_pair(&more.A, &one.A),
                        std::make_pair(&more.mu, &one.mu), std::make_pair(&more.cov, &one.cov)})
        for (size_t e = 0; e < pair.second->size(); ++e) EXPECT_TRUE(SameBits((*pair.first)[e], (*pair.second)[e]));
    }
  }
}

}  // namespace
