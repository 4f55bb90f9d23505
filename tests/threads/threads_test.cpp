// Worker threads inside one call: every result has the one-thread bits at any
// thread count. The counts 2, 3 and 7 split the work into ranges of unequal
// lengths on these shapes, none of which divides evenly.
// Linked with the static library only: the entries taking a thread count are
// hidden in the shared one.
#include <vector>

#include <limits>

#include "gmm/gmm.hpp"
#include "hmm/fixtures.hpp"
#include "hmm/hmm.hpp"
#include "learn/learn.hpp"
#include "package.h"
#include "families/registered.hpp"
#include "support.hpp"

namespace {

// The exported learners' stop rule, for the learner entries.
int library_rule = QV_RULE_LIBRARY;

using qvtest::Mat;
using qvtest::SameBits;

constexpr int kThreadCounts[] = {2, 3, 7};

// A mixture of K components in p dimensions and N points around its means.
struct Mixture {
  Mixture(int N, int p, int K) : N(N), p(p), K(K), X(N, p), mu(K, p), pi(K), sigma(make3D(K, p, p)) {
    qvtest::Lcg rng(4242 + N + 17 * p + 131 * K);
    for (int k = 0; k < K; ++k) {
      pi[k] = 0.5 + rng.uniform();
      for (int j = 0; j < p; ++j) mu[k][j] = 2.0 * rng.normal();
      qvtest::random_spd(rng, p, sigma[k]);
      for (int a = 0; a < p; ++a) sigma[k][a][a] += 1.0;
    }
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < p; ++j) X[i][j] = mu[i % K][j] + rng.normal();
  }
  ~Mixture() { free3D(sigma, K, p); }
  int N, p, K;
  Mat X, mu;
  std::vector<double> pi;
  Array3 sigma;
};

class EStepThreads : public ::testing::TestWithParam<qvtest::Shape> {};

TEST_P(EStepThreads, EveryCountHasTheBitsOfOne) {
  const qvtest::Shape c = GetParam();
  Mixture m(c.N, c.p, c.K);
  auto run = [&](int threads, Mat& resp, std::vector<double>& logdens, std::vector<int>& flags) {
    std::vector<double> pi = m.pi;
    return quorvel::gmm_resp(m.X, m.mu, m.sigma, pi.data(), c.N, c.p, c.K, resp, logdens.data(),
                             flags.data(), threads);
  };
  Mat want(c.N, c.K);
  std::vector<double> want_ld(c.N);
  std::vector<int> want_flags(c.N);
  ASSERT_EQ(run(1, want, want_ld, want_flags), 0);
  for (int threads : kThreadCounts) {
    Mat got(c.N, c.K);
    std::vector<double> ld(c.N);
    std::vector<int> flags(c.N, -1);
    ASSERT_EQ(run(threads, got, ld, flags), 0) << threads << " threads";
    for (int i = 0; i < c.N; ++i) {
      ASSERT_TRUE(SameBits(ld[i], want_ld[i])) << threads << " threads, point " << i;
      ASSERT_EQ(flags[i], want_flags[i]) << threads << " threads, point " << i;
      for (int k = 0; k < c.K; ++k)
        ASSERT_TRUE(SameBits(got[i][k], want[i][k])) << threads << " threads, point " << i << ", " << k;
    }
  }
}
// Enough points for seven workers of at least sixteen chunks of 64, and fewer;
// dimensions below, at and above the wide tiles.
INSTANTIATE_TEST_SUITE_P(Threads, EStepThreads, ::testing::Values(
    qvtest::Shape{"seven_workers_plane", 7 * 16 * 64 + 101, 2, 3},
    qvtest::Shape{"seven_workers_seventeen_dims", 7 * 16 * 64 + 37, 17, 2},
    qvtest::Shape{"two_workers_odd_dims", 2 * 16 * 64 + 63, 5, 4},
    qvtest::Shape{"too_few_for_a_second_worker", 16 * 64 + 5, 3, 2}),
    [](const auto& info) { return info.param.name; });

class EmThreads : public ::testing::TestWithParam<qvtest::Shape> {};

// Three EM iterations: every E-step split by points; every M-step's sums
// (totals and means by pieces of coordinates, covariances by groups of
// components, or components one at a time from the wide dimensions on) passed
// from worker to worker through runs of points.
TEST_P(EmThreads, EveryCountHasTheBitsOfOne) {
  const qvtest::Shape c = GetParam();
  Mixture data(c.N, c.p, c.K);
  auto fit = [&](int threads, Mixture& m) {
    quorvel::LearnOptions options;
    options.threads = threads;
    return quorvel::gmm_learn(data.X, nullptr, c.N, 0, c.K, c.p, m.pi.data(), m.mu, m.sigma, 0.0, 0.0,
                              std::numeric_limits<double>::infinity(), 0, 3, 0, options, nullptr);
  };
  Mixture want(c.N, c.p, c.K);
  ASSERT_EQ(fit(1, want), 0);
  for (int threads : kThreadCounts) {
    Mixture got(c.N, c.p, c.K);
    ASSERT_EQ(fit(threads, got), 0) << threads << " threads";
    for (int k = 0; k < c.K; ++k) {
      ASSERT_TRUE(SameBits(got.pi[k], want.pi[k])) << threads << " threads, pi " << k;
      for (int a = 0; a < c.p; ++a) {
        ASSERT_TRUE(SameBits(got.mu[k][a], want.mu[k][a])) << threads << " threads, mu " << k;
        for (int b = 0; b < c.p; ++b)
          ASSERT_TRUE(SameBits(got.sigma[k][a][b], want.sigma[k][a][b]))
              << threads << " threads, sigma " << k << "," << a << "," << b;
      }
    }
  }
}
// Groups of four components with a partial last one, and components one at a
// time (from eight dimensions on the AVX-512 path, twelve on the others); the
// mean sums in pieces of coordinates. A run holds about 384 KiB of rows (2048
// points at p + K = 24), so the first shapes give one or two runs and the
// last ones enough for seven workers, with a short last run; fewer points
// than workers, and fewer components than workers, too.
INSTANTIATE_TEST_SUITE_P(Threads, EmThreads, ::testing::Values(
    qvtest::Shape{"plane_three_groups", 7 * 16 * 64 + 45, 2, 9},
    qvtest::Shape{"nine_dims_five_components", 3 * 16 * 64 + 11, 9, 5},
    qvtest::Shape{"thirteen_dims_eleven_components", 7 * 16 * 64 + 3, 13, 11},
    qvtest::Shape{"twenty_five_dims_three_components", 2 * 16 * 64 + 5, 25, 3},
    qvtest::Shape{"eight_dims_sixteen_components_many_runs", 9 * 2048 + 77, 8, 16},
    qvtest::Shape{"plane_two_components_many_runs", 9 * 5041 + 13, 2, 2},
    qvtest::Shape{"seventeen_dims_six_components_many_runs", 8 * 1280 + 301, 17, 6},
    qvtest::Shape{"fewer_points_than_workers", 6, 1, 2}),
    [](const auto& info) { return info.param.name; });

// A component far from every point takes no responsibility (its densities
// underflow to zero): the M-step re-estimates the components before it and
// stops, with the sums of fewer components than its sets were made for. Every
// thread count returns the one-thread status and parameters.
TEST(EmThreads, AnEmptyComponentStopsAsOnOneThread) {
  for (int p : {3, 13}) {
    const int N = 8 * 4096 + 19, K = 9, empty = 5;
    Mixture data(N, p, K);
    auto fit = [&](int threads, Mixture& m) {
      for (int j = 0; j < p; ++j) m.mu[empty][j] = 1e4;
      quorvel::LearnOptions options;
      options.threads = threads;
      return quorvel::gmm_learn(data.X, nullptr, N, 0, K, p, m.pi.data(), m.mu, m.sigma, 0.0, 0.0,
                                std::numeric_limits<double>::infinity(), 0, 3, 0, options, nullptr);
    };
    Mixture want(N, p, K);
    ASSERT_EQ(fit(1, want), QV_GMM_EMPTY_COMPONENT) << p;
    for (int threads : kThreadCounts) {
      Mixture got(N, p, K);
      ASSERT_EQ(fit(threads, got), QV_GMM_EMPTY_COMPONENT) << threads << " threads";
      for (int k = 0; k < K; ++k) {
        ASSERT_TRUE(SameBits(got.pi[k], want.pi[k])) << p << ", " << threads << " threads, pi " << k;
        for (int a = 0; a < p; ++a) {
          ASSERT_TRUE(SameBits(got.mu[k][a], want.mu[k][a])) << p << ", " << threads << " threads, mu " << k;
          for (int b = 0; b < p; ++b)
            ASSERT_TRUE(SameBits(got.sigma[k][a][b], want.sigma[k][a][b]))
                << p << ", " << threads << " threads, sigma " << k << "," << a << "," << b;
        }
      }
    }
  }
}

// A K-state model in p dimensions with sticky transitions, and steps that
// stay in one state's neighbourhood for runs of 40.
void hmm_start(int K, int p, qvtest::Model& m) {
  qvtest::Lcg rng(555 + 11 * K + p);
  for (int i = 0; i < K; ++i) {
    m.pi[i] = 1.0 / K;
    for (int j = 0; j < K; ++j) m.A[i][j] = (i == j ? 0.8 : 0.2 / (K - 1));
    for (int d = 0; d < p; ++d) m.mu[i][d] = 2.0 * rng.normal();
    qvtest::random_spd(rng, p, m.sigma[i]);
    for (int a = 0; a < p; ++a) m.sigma[i][a][a] += 1.0;
  }
}
void hmm_steps(const qvtest::Model& m, int N, Mat& X) {
  qvtest::Lcg rng(777 + N);
  for (int t = 0; t < N; ++t)
    for (int d = 0; d < m.p; ++d) X[t][d] = m.mu[(t / 40) % m.K][d] + rng.normal();
}

// One long sequence: enough chunks of emissions and groups of four steps for
// seven workers, a partial last chunk and group, and xi stored by steps.
TEST(HmmThreads, ForwardBackwardHasTheBitsOfOneThread) {
  const int T = 7 * 8 * 128 + 51, K = 5, p = 3;
  qvtest::Model m(K, p);
  hmm_start(K, p, m);
  Mat X(T, p);
  hmm_steps(m, T, X);
  struct Out {
    Out(int T, int K) : alpha(T, K), beta(T, K), gamma(T, K), scale(T), xi(make3D(T - 1, K, K)), T(T), K(K) {}
    ~Out() { free3D(xi, T - 1, K); }
    Mat alpha, beta, gamma;
    std::vector<double> scale;
    Array3 xi;
    int T, K;
  };
  auto run = [&](int threads, Out& o) {
    return quorvel::hmm_fwbk(X, m.pi, m.A, m.mu, m.sigma, T, K, p, o.alpha, o.beta, o.scale.data(), o.gamma,
                             o.xi, threads);
  };
  Out want(T, K);
  ASSERT_EQ(run(1, want), 0);
  for (int threads : kThreadCounts) {
    Out got(T, K);
    ASSERT_EQ(run(threads, got), 0);
    for (int t = 0; t < T; ++t) {
      ASSERT_TRUE(SameBits(got.scale[t], want.scale[t])) << threads << " threads, scale " << t;
      for (int k = 0; k < K; ++k) {
        ASSERT_TRUE(SameBits(got.alpha[t][k], want.alpha[t][k])) << threads << " threads, alpha " << t;
        ASSERT_TRUE(SameBits(got.beta[t][k], want.beta[t][k])) << threads << " threads, beta " << t;
        ASSERT_TRUE(SameBits(got.gamma[t][k], want.gamma[t][k])) << threads << " threads, gamma " << t;
        if (t + 1 < T) {
          for (int j = 0; j < K; ++j)
            ASSERT_TRUE(SameBits(got.xi[t][k][j], want.xi[t][k][j])) << threads << " threads, xi " << t;
        }
      }
    }
  }
}

struct HmmCase {
  std::string name;
  int nseq, T, K, p;
};
void PrintTo(const HmmCase& c, std::ostream* os) { *os << c.name; }

class BaumWelchThreads : public ::testing::TestWithParam<HmmCase> {};

// Three Baum-Welch iterations: emissions by chunks of steps, posteriors by
// steps; with many short sequences, each group's posteriors, pairs, state
// totals and log-likelihood terms on the worker that passed it, every sum
// taking the groups in order; M-step sums by groups of four states (or pieces
// of their columns) passed from worker to worker through runs of steps.
TEST_P(BaumWelchThreads, EveryCountHasTheBitsOfOne) {
  const HmmCase c = GetParam();
  const int N = c.nseq * c.T;
  qvtest::Model start(c.K, c.p);
  hmm_start(c.K, c.p, start);
  Mat X(N, c.p);
  hmm_steps(start, N, X);
  std::vector<Matrix> seqs(c.nseq);
  std::vector<int> len(c.nseq, c.T);
  for (int s = 0; s < c.nseq; ++s) seqs[s] = X.get() + static_cast<long long>(s) * c.T;
  auto fit = [&](int threads, qvtest::Model& m) {
    m.copy_from(start);
    quorvel::LearnOptions options;
    options.threads = threads;
    return quorvel::hmm_learn(seqs.data(), nullptr, c.nseq, 0, len.data(), nullptr, c.K, c.p, m.pi, m.A, m.mu,
                              m.sigma, 0.0, std::numeric_limits<double>::infinity(), 0, 3, 0, options, nullptr);
  };
  qvtest::Model want(c.K, c.p);
  ASSERT_EQ(fit(1, want), 0);
  for (int threads : kThreadCounts) {
    qvtest::Model got(c.K, c.p);
    ASSERT_EQ(fit(threads, got), 0) << threads << " threads";
    EXPECT_TRUE(qvtest::SameModel(got, want)) << threads << " threads";
  }
}
// Nine states (three groups of four, the last partial) over one long sequence
// whose counts split by rows, and many short sequences in groups of four.
INSTANTIATE_TEST_SUITE_P(Threads, BaumWelchThreads, ::testing::Values(
    HmmCase{"one_long_sequence_nine_states", 1, 7 * 8 * 128 + 51, 9, 3},
    HmmCase{"many_short_sequences", 23, 301, 6, 2},
    HmmCase{"eleven_states_two_sequences", 2, 4000, 11, 2},
    // Fewer state groups than workers: the M-step sums also split by pieces of columns.
    HmmCase{"one_group_in_column_pieces", 9, 301, 3, 13},
    HmmCase{"two_groups_in_column_pieces", 6, 250, 7, 17},
    // Runs of steps (about 384 KiB of rows each: 2048 steps at p + K = 24)
    // enough for seven workers, the last one short.
    HmmCase{"sixteen_states_many_runs", 41, 503, 16, 8},
    HmmCase{"one_group_in_column_pieces_many_runs", 61, 301, 3, 13}),
    [](const auto& info) { return info.param.name; });

// A state far from every step takes no posterior at all: its mean is 0 / 0,
// its residuals NaN, and the M-step's covariance sums of its group then take
// every entry on its own from the first block on, in every column piece at
// once. The fit stops at the next E-step; what it returns has the same bits
// for every thread count.
TEST(BaumWelchThreads, AStateWithNoPosteriorSplitsEveryPieceAsOnOneThread) {
  // In one run of steps, and in many.
  for (const int nseq : {5, 61}) {
    const int T = 300, K = 3, p = 13, N = nseq * T;
    qvtest::Model start(K, p);
    hmm_start(K, p, start);
    Mat X(N, p);
    hmm_steps(start, N, X);
    for (int d = 0; d < p; ++d) start.mu[K - 1][d] = 1e4;
    std::vector<Matrix> seqs(nseq);
    std::vector<int> len(nseq, T);
    for (int s = 0; s < nseq; ++s) seqs[s] = X.get() + static_cast<long long>(s) * T;
    auto fit = [&](int threads, qvtest::Model& m) {
      m.copy_from(start);
      quorvel::LearnOptions options;
      options.threads = threads;
      return quorvel::hmm_learn(seqs.data(), nullptr, nseq, 0, len.data(), nullptr, K, p, m.pi, m.A, m.mu, m.sigma,
                                0.0, std::numeric_limits<double>::infinity(), 0, 2, 0, options, nullptr);
    };
    qvtest::Model want(K, p);
    const int status = fit(1, want);
    ASSERT_TRUE(std::isnan(want.mu[K - 1][0]));
    ASSERT_TRUE(std::isnan(want.sigma[K - 1][0][0]));
    for (int threads : kThreadCounts) {
      qvtest::Model got(K, p);
      EXPECT_EQ(fit(threads, got), status) << threads << " threads";
      EXPECT_TRUE(qvtest::SameModel(got, want)) << threads << " threads";
    }
  }
}

// A step that no state can emit, in a group in the middle of the second wave:
// every thread count stops with the one-thread status and parameters.
TEST(BaumWelchThreads, AFailingGroupEndsThePassAsOnOneThread) {
  const int nseq = 23, T = 301, K = 6, p = 2, N = nseq * T;
  qvtest::Model start(K, p);
  hmm_start(K, p, start);
  Mat X(N, p);
  hmm_steps(start, N, X);
  X[13 * T + 7][0] = 1e200;  // sequence 13: the fourth group
  std::vector<Matrix> seqs(nseq);
  std::vector<int> len(nseq, T);
  for (int s = 0; s < nseq; ++s) seqs[s] = X.get() + static_cast<long long>(s) * T;
  auto fit = [&](int threads, qvtest::Model& m) {
    m.copy_from(start);
    quorvel::LearnOptions options;
    options.threads = threads;
    return quorvel::hmm_learn(seqs.data(), nullptr, nseq, 0, len.data(), nullptr, K, p, m.pi, m.A, m.mu, m.sigma,
                              0.0, std::numeric_limits<double>::infinity(), 0, 3, 0, options, nullptr);
  };
  qvtest::Model want(K, p);
  const int status = fit(1, want);
  ASSERT_NE(status, 0);
  for (int threads : kThreadCounts) {
    qvtest::Model got(K, p);
    EXPECT_EQ(fit(threads, got), status) << threads << " threads";
    EXPECT_TRUE(qvtest::SameModel(got, want)) << threads << " threads";
  }
}

// The package's learner entries for the diag, spherical and tied families:
// three EM or Baum-Welch iterations, every E-step split by chunks of points
// or steps, every M-step's sums by components. Host layouts, column-major.
struct FamilyFit {
  std::vector<double> pi, A, mu, cov, trace;
  int status = -9, iterations = -1;
};

std::vector<double> host_points(const Mat& X, int N, int p) {
  std::vector<double> h(static_cast<size_t>(N) * p);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < p; ++j) h[i + static_cast<size_t>(j) * N] = X[i][j];
  return h;
}

// A start of the family's shape: unit variances (diag, spherical), the identity (tied).
std::vector<double> family_start(int family, int K, int p) {
  const qvtest::ParShape shape = qvtest::par_shape(static_cast<quorvel::Family>(family));
  if (shape == qvtest::ParShape::per_dimension) return std::vector<double>(static_cast<size_t>(K) * p, 1.0);
  if (shape == qvtest::ParShape::per_component) return std::vector<double>(K, 1.0);
  std::vector<double> S(static_cast<size_t>(p) * p, 0.0);
  for (int a = 0; a < p; ++a) S[a + static_cast<size_t>(a) * p] = 1.0;
  return S;
}

class FamilyEmThreads : public ::testing::TestWithParam<qvtest::Shape> {};

TEST_P(FamilyEmThreads, EveryFamilyAndCountHasTheBitsOfOne) {
  const qvtest::Shape c = GetParam();
  Mixture data(c.N, c.p, c.K);
  std::vector<double> X = host_points(data.X, c.N, c.p), mu0(static_cast<size_t>(c.K) * c.p);
  for (int k = 0; k < c.K; ++k)
    for (int j = 0; j < c.p; ++j) mu0[k + static_cast<size_t>(j) * c.K] = data.mu[k][j];
  for (quorvel::Family fam : qvtest::registered_families()) {
    const int family = static_cast<int>(fam);
    auto fit = [&](int threads) {
      FamilyFit f;
      std::vector<double> cov0 = family_start(family, c.K, c.p), mu = mu0, pi0 = data.pi;
      f.pi.assign(c.K, -1.0);
      f.mu.assign(mu.size(), -1.0);
      f.cov.assign(cov0.size(), -1.0);
      f.trace.assign(8, -1.0);
      std::vector<double> val_trace(8);
      int N = c.N, Nval = 0, K = c.K, p = c.p, fam = family, min_iter = 0, max_iter = 3, debug = 0, cap = 8;
      int stop = 0, n_trace = 0, n_val = 0, progress = 0;
      double lambda = 0.01, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
      qv_learn_gmm(X.data(), nullptr, &N, &Nval, &K, &p, &fam, mu.data(), cov0.data(), pi0.data(), &lambda, &tol,
                   &LLstop, &min_iter, &max_iter, &debug, f.pi.data(), f.mu.data(), f.cov.data(), &f.status,
                   &threads, &f.iterations, &stop, f.trace.data(), val_trace.data(), &cap, &n_trace, &n_val,
                   &progress, &library_rule);
      return f;
    };
    const FamilyFit want = fit(1);
    ASSERT_EQ(want.status, 0) << "family " << family;
    ASSERT_EQ(want.iterations, 3) << "family " << family;
    for (int threads : {2, 3, 4, 7}) {
      const FamilyFit got = fit(threads);
      ASSERT_EQ(got.status, 0) << "family " << family << ", " << threads << " threads";
      for (size_t e = 0; e < want.pi.size(); ++e) ASSERT_TRUE(SameBits(got.pi[e], want.pi[e])) << family << " pi";
      for (size_t e = 0; e < want.mu.size(); ++e) ASSERT_TRUE(SameBits(got.mu[e], want.mu[e])) << family << " mu";
      for (size_t e = 0; e < want.cov.size(); ++e)
        ASSERT_TRUE(SameBits(got.cov[e], want.cov[e])) << "family " << family << ", " << threads << " threads, cov " << e;
      for (size_t e = 0; e < want.trace.size(); ++e) ASSERT_TRUE(SameBits(got.trace[e], want.trace[e])) << family;
    }
  }
}
// Enough chunks of 64 points for seven workers of at least eight, and fewer;
// components across the workers' runs.
INSTANTIATE_TEST_SUITE_P(Threads, FamilyEmThreads, ::testing::Values(
    qvtest::Shape{"seven_workers_plane", 7 * 8 * 64 + 45, 2, 9},
    qvtest::Shape{"two_workers_seventeen_dims", 2 * 8 * 64 + 13, 17, 5},
    qvtest::Shape{"too_few_for_a_second_worker", 8 * 64 + 3, 3, 2}),
    [](const auto& info) { return info.param.name; });

TEST(FamilyBaumWelchThreads, EveryFamilyAndCountHasTheBitsOfOne) {
  struct Case { int nseq, T, K, p; };
  for (const Case c : {Case{1, 7 * 8 * 64 + 51, 9, 3}, Case{23, 301, 6, 2}}) {
    const int N = c.nseq * c.T;
    qvtest::Model start(c.K, c.p);
    hmm_start(c.K, c.p, start);
    Mat Xm(N, c.p);
    hmm_steps(start, N, Xm);
    std::vector<double> X = host_points(Xm, N, c.p), mu0(static_cast<size_t>(c.K) * c.p), A0(c.K * c.K),
                        pi0(start.pi, start.pi + c.K);
    for (int k = 0; k < c.K; ++k) {
      for (int j = 0; j < c.p; ++j) mu0[k + static_cast<size_t>(j) * c.K] = start.mu[k][j];
      for (int j = 0; j < c.K; ++j) A0[k + static_cast<size_t>(j) * c.K] = start.A[k][j];
    }
    std::vector<int> len(c.nseq, c.T);
    for (quorvel::Family fam : qvtest::registered_families()) {
      const int family = static_cast<int>(fam);
      auto fit = [&](int threads) {
        FamilyFit f;
        std::vector<double> cov0 = family_start(family, c.K, c.p), pi = pi0, A = A0, mu = mu0;
        f.pi.assign(c.K, -1.0);
        f.A.assign(A.size(), -1.0);
        f.mu.assign(mu.size(), -1.0);
        f.cov.assign(cov0.size(), -1.0);
        f.trace.assign(8, -1.0);
        std::vector<double> val_trace(8);
        int nseq = c.nseq, nval = 0, K = c.K, p = c.p, fam = family, min_iter = 0, max_iter = 3, debug = 0, cap = 8;
        int stop = 0, n_trace = 0, n_val = 0, progress = 0;
        double lambda = 0.01, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
        qv_learn_hmm(X.data(), nullptr, &nseq, &nval, len.data(), nullptr, &K, &p, &fam, pi.data(), A.data(),
                     mu.data(), cov0.data(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug, f.pi.data(),
                     f.A.data(), f.mu.data(), f.cov.data(), &f.status, &threads, &f.iterations, &stop,
                     f.trace.data(), val_trace.data(), &cap, &n_trace, &n_val, &progress, &library_rule);
        return f;
      };
      const FamilyFit want = fit(1);
      ASSERT_EQ(want.status, 0) << "family " << family;
      ASSERT_EQ(want.iterations, 3) << "family " << family;
      for (int threads : {2, 4, 7}) {
        const FamilyFit got = fit(threads);
        ASSERT_EQ(got.status, 0);
        for (size_t e = 0; e < want.A.size(); ++e) ASSERT_TRUE(SameBits(got.A[e], want.A[e])) << family << " A";
        for (size_t e = 0; e < want.mu.size(); ++e) ASSERT_TRUE(SameBits(got.mu[e], want.mu[e])) << family << " mu";
        for (size_t e = 0; e < want.cov.size(); ++e)
          ASSERT_TRUE(SameBits(got.cov[e], want.cov[e])) << "family " << family << ", " << threads << " threads";
        for (size_t e = 0; e < want.trace.size(); ++e) ASSERT_TRUE(SameBits(got.trace[e], want.trace[e])) << family;
      }
    }
  }
}

// Labelled points in the host layout (N x p, column-major) for the classifiers.
struct Labelled {
  Labelled(int N, int p, int K) : N(N), p(p), K(K), X(static_cast<size_t>(N) * p), labels(N) {
    qvtest::Lcg rng(99 + N + 7 * p + K);
    for (int t = 0; t < N; ++t) {
      labels[t] = t % K + 1;
      for (int a = 0; a < p; ++a)
        X[t + static_cast<size_t>(a) * N] = rng.normal() * (1.0 + 0.1 * a) + labels[t] * (a % 3);
    }
  }
  int N, p, K;
  std::vector<double> X;
  std::vector<int> labels;
};

void expect_same(const std::vector<double>& got, const std::vector<double>& want, const char* what,
                 int threads) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_TRUE(SameBits(got[i], want[i])) << what << " " << i << ", " << threads << " threads";
}

// Enough observations for seven workers of the residuals (4096 each) and
// labelling (256 groups of sixteen), plus a partial group; nine rows of the
// squares for seven workers.
constexpr int kDaN = 7 * 4096 + 77, kDaP = 9, kDaK = 3;

TEST(DaThreads, LdaTrainingHasTheBitsOfOneThread) {
  Labelled d(kDaN, kDaP, kDaK);
  struct Out {
    std::vector<double> prior = std::vector<double>(kDaK), mu = std::vector<double>(kDaK * kDaP),
                        sigma = std::vector<double>(kDaP * kDaP), coef = std::vector<double>(kDaK * (kDaP + 1));
    int status = -1;
  };
  auto run = [&](int threads) {
    Out o;
    int N = kDaN, p = kDaP, K = kDaK, debug = 0;
    double lambda = 0.0;
    qv_lda_train_threads(d.X.data(), d.labels.data(), &N, &p, &K, &lambda, &debug, o.prior.data(), o.mu.data(),
                 o.sigma.data(), o.coef.data(), &o.status, &threads);
    return o;
  };
  const Out want = run(1);
  ASSERT_EQ(want.status, 0);
  for (int threads : kThreadCounts) {
    const Out got = run(threads);
    EXPECT_EQ(got.status, 0);
    expect_same(got.prior, want.prior, "prior", threads);
    expect_same(got.mu, want.mu, "mu", threads);
    expect_same(got.sigma, want.sigma, "sigma", threads);
    expect_same(got.coef, want.coef, "coef", threads);
  }
}

TEST(DaThreads, QdaTrainingAndLabelsHaveTheBitsOfOneThread) {
  Labelled d(kDaN, kDaP, kDaK);
  struct Out {
    std::vector<double> prior = std::vector<double>(kDaK), mu = std::vector<double>(kDaK * kDaP),
                        sigma = std::vector<double>(kDaK * kDaP * kDaP),
                        inv = std::vector<double>(kDaK * kDaP * kDaP), sc = std::vector<double>(kDaK);
    int status = -1, fail = -1;
    std::vector<int> labels = std::vector<int>(kDaN, -1);
  };
  auto run = [&](int threads) {
    Out o;
    int N = kDaN, p = kDaP, K = kDaK, debug = 0;
    double lambda = 0.0;
    qv_qda_train_threads(d.X.data(), d.labels.data(), &N, &p, &K, &lambda, &debug, o.prior.data(), o.mu.data(),
                 o.sigma.data(), o.inv.data(), o.sc.data(), &o.status, &o.fail, &threads);
    qv_qda_test_threads(d.X.data(), o.mu.data(), o.inv.data(), o.sc.data(), &N, &p, &K, o.labels.data(), &threads);
    return o;
  };
  const Out want = run(1);
  ASSERT_EQ(want.status, 0);
  for (int threads : kThreadCounts) {
    const Out got = run(threads);
    EXPECT_EQ(got.status, 0);
    expect_same(got.prior, want.prior, "prior", threads);
    expect_same(got.mu, want.mu, "mu", threads);
    expect_same(got.sigma, want.sigma, "sigma", threads);
    expect_same(got.inv, want.inv, "inverse", threads);
    expect_same(got.sc, want.sc, "constant", threads);
    EXPECT_EQ(got.labels, want.labels) << threads << " threads";
  }
}

}  // namespace
