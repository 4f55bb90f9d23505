// EM learning: the worked example, each stop rule, the validation stop, failures, printed lines and the host entry.
#include <cmath>
#include <limits>
#include <memory>

#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvtest::capture_stdout;
using qvtest::Cube;
using qvtest::Mat;
using qvtest::SameBits;

const char kStart[] = "Currently running C version of the GMM.learn code\n";

std::string line(const char* fmt, int n, double x) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, n, x);
  return buf;
}
std::string line(const char* fmt, double x) {
  char buf[160];
  std::snprintf(buf, sizeof buf, fmt, x);
  return buf;
}
// Spelled differently on purpose: every iteration "log-likelihood", on the stop path "log likelihood".
std::string validation_line(double val_LL) { return line("Validation log-likelihood: %f\n", val_LL); }
std::string stop_validation_line(double val_LL) { return line("Validation log likelihood: %f\n", val_LL); }
std::string progress(int iter, double LL) { return line("Log likelihood at iteration %d is %f\n", iter, LL); }
std::string final_line(int iter, double LL) { return line("Final log likelihood after %d iterations is %f\n", iter, LL); }

// Mixture parameters in the library's types.
struct Model {
  int K, p;
  std::vector<double> pi;
  Mat mu;
  Cube sigma;
  Model(int K_, int p_) : K(K_), p(p_), pi(K_), mu(K_, p_), sigma(K_, p_, p_) {}
  void copy_from(const Model& o) {
    pi = o.pi;
    cp_mat_mat(K, p, o.mu, mu);
    cp_3D_3D(K, p, p, o.sigma, sigma);
  }
  std::unique_ptr<Model> clone() const {
    auto m = std::make_unique<Model>(K, p);
    m->copy_from(*this);
    return m;
  }
};

::testing::AssertionResult SameModel(const Model& got, const Model& want) {
  for (int k = 0; k < got.K; ++k) {
    if (!SameBits(got.pi[k], want.pi[k])) return SameBits(got.pi[k], want.pi[k]) << " pi[" << k << "]";
    for (int a = 0; a < got.p; ++a) {
      if (!SameBits(got.mu[k][a], want.mu[k][a])) return SameBits(got.mu[k][a], want.mu[k][a]) << " mu";
      for (int b = 0; b < got.p; ++b)
        if (!SameBits(got.sigma[k][a][b], want.sigma[k][a][b]))
          return SameBits(got.sigma[k][a][b], want.sigma[k][a][b]) << " sigma[" << k << "][" << a << "][" << b << "]";
    }
  }
  return ::testing::AssertionSuccess();
}

// The M-step in the stated order (qvref::m_step).
int plain_m_step(Matrix X, int N, Matrix resp, double lambda, Model& m) {
  return qvref::m_step(N, m.p, m.K, X, resp, lambda, m.pi.data(), m.mu, m.sigma);
}

// What EM must compute, iteration by iteration, without any stop rule: the
// log-likelihoods, the parameters they were computed with, and the parameters
// as each validation pass left them (what a roll-back restores).
struct Trace {
  std::vector<double> LL, val_LL;
  std::vector<std::unique_ptr<Model>> at, snap;
};
Trace reference(const Model& start, Matrix X, int N, Matrix Xval, int Nval, double lambda, int iters) {
  Trace tr;
  auto m = start.clone();
  Mat resp(N, m->K), vresp(Nval > 0 ? Nval : 1, m->K);
  std::vector<double> logdens(N), vlogdens(Nval > 0 ? Nval : 1);
  std::vector<int> flags(N + Nval + 1);
  for (int t = 0; t <= iters; ++t) {
    if (Nval > 0) {
      qvref::responsibilities(Nval, m->p, m->K, Xval, m->mu, m->sigma, m->pi.data(), vresp, vlogdens.data(),
                              flags.data());
      tr.val_LL.push_back(vec_sum(Nval, vlogdens.data()));
      tr.snap.push_back(m->clone());
    }
    EXPECT_EQ(qvref::responsibilities(N, m->p, m->K, X, m->mu, m->sigma, m->pi.data(), resp, logdens.data(),
                                      flags.data()), 0);
    tr.LL.push_back(vec_sum(N, logdens.data()));
    tr.at.push_back(m->clone());
    EXPECT_EQ(plain_m_step(X, N, resp, lambda, *m), 0);
    qvref::normalise(m->K, m->pi.data());
  }
  return tr;
}

struct Settings {
  double lambda = 0.0, tol = 0.0, LLstop = INFINITY;
  int min_iter = 0, max_iter = 0, debug = 0;
};

struct Outcome {
  int status;
  std::string out;
};
Outcome learn(Matrix X, int N, Matrix Xval, int Nval, Model& m, const Settings& s) {
  Outcome o{-1, ""};
  o.out = capture_stdout([&] {
    o.status = GMM_learn(X, Xval, N, Nval, m.K, m.p, m.pi.data(), m.mu, m.sigma, s.lambda, s.tol, s.LLstop,
                         s.min_iter, s.max_iter, s.debug);
  });
  return o;
}

// Two well separated groups in the plane, a start between them, and three
// validation points between the groups whose log-likelihood falls as the
// components tighten.
struct TwoClusters {
  static constexpr int N = 24, Nval = 3, K = 2, p = 2;
  Mat X{N, p};
  Mat V{{0.0, 0.5}, {0.2, 0.3}, {-0.1, 0.6}};
  Model start{K, p};
  TwoClusters() {
    qvtest::Lcg rng(7);
    for (int i = 0; i < N; ++i) {
      X[i][0] = (i % 2 ? 2.0 : -2.0) + 0.7 * rng.normal();
      X[i][1] = (i % 2 ? 1.0 : 0.0) + 0.7 * rng.normal();
    }
    start.mu[0][0] = -0.5; start.mu[0][1] = 0.2;
    start.mu[1][0] = 0.5;  start.mu[1][1] = 0.3;
    for (int k = 0; k < K; ++k) {
      start.sigma[k][0][0] = start.sigma[k][1][1] = 1.0;
      start.sigma[k][0][1] = start.sigma[k][1][0] = 0.1;
      start.pi[k] = 1.0;
    }
  }
};

// ---- The one-component worked example -------------------------------------

struct WorkedCase {
  std::string name;
  Settings s;
  double want_sigma, want_LL1;
};
void PrintTo(const WorkedCase& c, std::ostream* os) { *os << c.name; }
class WorkedExample : public ::testing::TestWithParam<WorkedCase> {};

// Points 0 and 4 from mean 0 and variance 1: one M-step gives mean 2 and
// variance 8 / 2 = 4 (the divisor is the total responsibility 2), and one
// component stops at iteration 1 whatever tol, min_iter and max_iter say.
TEST_P(WorkedExample, OneComponentMakesExactlyOneMStep) {
  const WorkedCase c = GetParam();
  Mat X({{0.0}, {4.0}});
  Model m(1, 1);
  m.pi = {1.0};
  m.mu[0][0] = 0.0;
  m.sigma[0][0][0] = 1.0;
  Outcome o = learn(X, 2, nullptr, 0, m, c.s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string(kStart) + "Log likelihood at iteration 0 is -9.837877\n" +
                       progress(1, c.want_LL1) + final_line(1, c.want_LL1));
  EXPECT_TRUE(SameBits(m.mu[0][0], 2.0));
  EXPECT_TRUE(SameBits(m.sigma[0][0][0], c.want_sigma));
  EXPECT_TRUE(SameBits(m.pi[0], 1.0));
}
INSTANTIATE_TEST_SUITE_P(
    Gmm, WorkedExample,
    ::testing::Values(WorkedCase{"plain", {0.0, 0.0, 0.0, 0, 0, 3}, 4.0, -4.224171},
                      WorkedCase{"settings_that_would_run_on", {0.0, 1e9, 0.0, 7, 100, 3}, 4.0, -4.224171},
                      WorkedCase{"cap_of_one_agrees", {0.0, 0.0, 0.0, -3, 1, 3}, 4.0, -4.224171},
                      WorkedCase{"shrunk_by_half", {0.5, 0.0, 0.0, 0, 0, 3}, 2.5, -4.354168}),
    [](const auto& info) { return info.param.name; });

// ---- Normal stops ----------------------------------------------------------

struct StopCase {
  std::string name;
  Settings s;
  int want_iter;  // M-steps made before the stop
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
class StopRules : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopRules, StopAtTheRightIterationWithTheParametersJustScored) {
  StopCase c = GetParam();
  TwoClusters f;
  Trace tr = reference(f.start, f.X, f.N, nullptr, 0, c.s.lambda, 12);
  if (c.s.lambda == 0.0) {
    for (int t = 1; t <= 12; ++t) ASSERT_GT(tr.LL[t], tr.LL[t - 1]) << "EM must climb on this fixture";
  }
  if (c.name == "ceiling") c.s.LLstop = 0.5 * (tr.LL[3] + tr.LL[4]);
  Model m(f.K, f.p);
  m.copy_from(f.start);
  c.s.debug = 1;
  Outcome o = learn(f.X, f.N, nullptr, 0, m, c.s);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kStart + final_line(c.want_iter, tr.LL[c.want_iter]));
  EXPECT_TRUE(SameModel(m, *tr.at[c.want_iter]));
}
INSTANTIATE_TEST_SUITE_P(
    Gmm, StopRules,
    ::testing::Values(
        StopCase{"cap", {0.0, 0.0, INFINITY, 0, 3, 0}, 3},
        StopCase{"cap_with_shrinkage", {0.25, 0.0, INFINITY, 0, 5, 0}, 5},
        StopCase{"ceiling", {0.0, 0.0, 0.0, 0, 0, 0}, 4},  // LLstop set between iterations 3 and 4
        // min_iter 1: base is iteration 0; at 1 the left side is 0 (the gain is
        // positive, go on), at 2 a huge tol demands far more than EM gains.
        StopCase{"convergence_from_iteration_zero", {0.0, 1e6, INFINITY, 1, 0, 0}, 2},
        // min_iter 3: base is iteration 2, the last one below min_iter.
        StopCase{"convergence_base_is_last_below_min_iter", {0.0, 1e6, INFINITY, 3, 0, 0}, 4},
        // With no minimum the base stays -inf: the test never fires, the cap does.
        StopCase{"no_min_iter_never_converges", {0.0, 1e6, INFINITY, 0, 6, 0}, 6}),
    [](const auto& info) { return info.param.name; });

// min_iter 1 stops at iteration 1 exactly when the log-likelihood fell: full
// shrinkage replaces tight starting covariances by the identity.
TEST(StopRules, ConvergenceStopsAtOneWhenTheLogLikelihoodFalls) {
  TwoClusters f;
  Mat X(f.N, f.p);
  for (int i = 0; i < f.N; ++i)
    for (int j = 0; j < f.p; ++j) X[i][j] = 0.05 * f.X[i][j];
  Model start(f.K, f.p);
  start.copy_from(f.start);
  for (int k = 0; k < f.K; ++k) {
    start.mu[k][0] = (k ? 0.1 : -0.1);
    start.sigma[k][0][0] = start.sigma[k][1][1] = 0.01;
    start.sigma[k][0][1] = start.sigma[k][1][0] = 0.0;
  }
  Trace tr = reference(start, X, f.N, nullptr, 0, 1.0, 2);
  ASSERT_LT(tr.LL[1], tr.LL[0]);
  // Shrinking by a factor of 0.0 turns a negative off-diagonal entry into -0.0.
  int negative_zeros = 0;
  for (int k = 0; k < f.K; ++k) negative_zeros += std::signbit(tr.at[1]->sigma[k][0][1]);
  ASSERT_GT(negative_zeros, 0);
  for (int k = 0; k < f.K; ++k)
    for (int a = 0; a < f.p; ++a)
      for (int b = 0; b < f.p; ++b) ASSERT_EQ(tr.at[1]->sigma[k][a][b], a == b ? 1.0 : 0.0);
  Model m(f.K, f.p);
  m.copy_from(start);
  Outcome o = learn(X, f.N, nullptr, 0, m, {1.0, 0.0, INFINITY, 1, 0, 1});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kStart + final_line(1, tr.LL[1]));
  EXPECT_TRUE(SameModel(m, *tr.at[1]));
}

struct DebugCase {
  std::string name;
  int debug;
  std::vector<int> progress_at;
  bool start_and_final;
};
void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }
class DebugLevels : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugLevels, PrintExactlyTheirLines) {
  const DebugCase c = GetParam();
  TwoClusters f;
  Trace tr = reference(f.start, f.X, f.N, nullptr, 0, 0.0, 12);
  Model m(f.K, f.p);
  m.copy_from(f.start);
  Settings s;
  s.max_iter = 12;
  s.debug = c.debug;
  Outcome o = learn(f.X, f.N, nullptr, 0, m, s);
  std::string want = c.start_and_final ? kStart : "";
  for (int t : c.progress_at) want += progress(t, tr.LL[t]);
  if (c.start_and_final) want += final_line(12, tr.LL[12]);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, want);
}
INSTANTIATE_TEST_SUITE_P(Gmm, DebugLevels,
                         ::testing::Values(DebugCase{"negative_is_silent", -1, {}, false},
                                           DebugCase{"zero_is_silent", 0, {}, false},
                                           DebugCase{"one_start_and_final", 1, {}, true},
                                           DebugCase{"two_every_tenth", 2, {0, 10}, true},
                                           DebugCase{"three_every_iteration", 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true},
                                           DebugCase{"above_three_as_three", 7, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true}),
                         [](const auto& info) { return info.param.name; });

// ---- The validation stop ---------------------------------------------------

// min_iter 1: the validation test applies from iteration 2, where the
// validation log-likelihood has fallen; the parameters roll back to those the
// validation pass of iteration 1 saw (after one M-step).
TEST(ValidationStop, RollsBackToThePreviousIterationWithThreeLines) {
  TwoClusters f;
  Trace tr = reference(f.start, f.X, f.N, f.V, f.Nval, 0.0, 3);
  ASSERT_LT(tr.val_LL[1], tr.val_LL[0]);
  ASSERT_LT(tr.val_LL[2], tr.val_LL[1]);
  for (int debug : {1, 3}) {
    Model m(f.K, f.p);
    m.copy_from(f.start);
    Settings s;
    s.min_iter = 1;
    s.max_iter = 50;
    s.debug = debug;
    Outcome o = learn(f.X, f.N, f.V, f.Nval, m, s);
    EXPECT_EQ(o.status, 0);
    std::string want = kStart;
    if (debug == 3) {
      want += "Validation log-likelihood: -inf\n" + progress(0, tr.LL[0]);
      want += validation_line(tr.val_LL[0]) + progress(1, tr.LL[1]);
      want += validation_line(tr.val_LL[1]);
    }
    want += line("Final log likelihood of training data after %d iterations is %f\n", 1, tr.LL[1]);
    want += stop_validation_line(tr.val_LL[1]);
    want += final_line(2, tr.LL[1]);
    EXPECT_EQ(o.out, want) << "debug " << debug;
    EXPECT_TRUE(SameModel(m, *tr.snap[1])) << "debug " << debug;
  }
}

// With min_iter 0 the first possible stop is iteration 1, back to the start
// (weights as the first validation pass rescaled them).
TEST(ValidationStop, AtIterationOneRestoresTheStart) {
  TwoClusters f;
  Trace tr = reference(f.start, f.X, f.N, f.V, f.Nval, 0.0, 1);
  Model m(f.K, f.p);
  m.copy_from(f.start);
  Outcome o = learn(f.X, f.N, f.V, f.Nval, m, {0.0, 0.0, INFINITY, 0, 50, 1});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kStart + line("Final log likelihood of training data after %d iterations is %f\n", 0, tr.LL[0]) +
                       stop_validation_line(tr.val_LL[0]) + final_line(1, tr.LL[0]));
  EXPECT_TRUE(SameModel(m, *tr.snap[0]));
}

// A negative min_iter lets the test fire at iteration 0, before any snapshot:
// a NaN validation log-likelihood keeps the current parameters and stops as a
// validation stop, lines included.
TEST(ValidationStop, BeforeAnySnapshotKeepsTheCurrentParameters) {
  TwoClusters f;
  Mat V({{0.0, 0.5}, {NAN, 0.3}});
  Model m(f.K, f.p);
  m.copy_from(f.start);
  m.pi = {1.0, 3.0};
  Outcome o = learn(f.X, f.N, V, 2, m, {0.0, 0.0, INFINITY, -1, 50, 3});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, std::string(kStart) + "Validation log-likelihood: -inf\n" +
                       "Final log likelihood of training data after -1 iterations is -inf\n" +
                       "Validation log likelihood: -inf\n" + "Final log likelihood after 0 iterations is -inf\n");
  Model want(f.K, f.p);
  want.copy_from(f.start);
  want.pi = {1.0 * 0.25, 3.0 * 0.25};  // rescaled by the one validation pass
  EXPECT_TRUE(SameModel(m, want));
}

// A validation pass whose covariance is rejected writes no logdens: its sum is
// the zeros the array starts with, which stop nothing; the training pass then
// rejects the same covariance.
TEST(ValidationStop, ARejectedFirstPassReadsZerosAndTrainingReportsOne) {
  TwoClusters f;
  Model m(f.K, f.p);
  m.copy_from(f.start);
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b) m.sigma[1][a][b] = 0.0;
  Outcome o = learn(f.X, f.N, f.V, f.Nval, m, {0.0, 0.0, INFINITY, -1, 50, 3});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, std::string(kStart) + "Validation log-likelihood: -inf\n");
}

// ---- Failures and what they leave -----------------------------------------

// Status 1 and 2 at iteration 0: the start, weights rescaled (twice, by the
// validation and training passes), and no line after the opening one.
struct FailCase {
  std::string name;
  int want_status;
  void (*spoil)(Model&, Mat& X);
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
class LearnFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(LearnFailure, StopsAtOnceAndLeavesTheStart) {
  const FailCase c = GetParam();
  TwoClusters f;
  Model m(f.K, f.p);
  m.copy_from(f.start);
  m.pi = {2.0, 6.0};
  c.spoil(m, f.X);
  Model want(f.K, f.p);
  want.copy_from(m);
  want.pi = {0.25, 0.75};
  Outcome o = learn(f.X, f.N, f.V, f.Nval, m, {0.0, 0.0, INFINITY, 0, 50, 3});
  EXPECT_EQ(o.status, c.want_status);
  EXPECT_EQ(o.out, std::string(kStart) + "Validation log-likelihood: -inf\n");
  EXPECT_TRUE(SameModel(m, want));
}
INSTANTIATE_TEST_SUITE_P(
    Gmm, LearnFailure,
    ::testing::Values(FailCase{"zero_covariance_is_rejected", 1,
                               [](Model& m, Mat&) {
                                 for (int a = 0; a < 2; ++a)
                                   for (int b = 0; b < 2; ++b) m.sigma[0][a][b] = 0.0;
                               }},
                      FailCase{"negative_determinant_gives_a_nan_log_likelihood", 1,
                               [](Model& m, Mat&) {
                                 m.sigma[1][0][0] = m.sigma[1][1][1] = 0.0;
                                 m.sigma[1][0][1] = m.sigma[1][1][0] = 1.0;
                               }},
                      FailCase{"a_training_point_of_zero_density", 2, [](Model&, Mat& X) { X[5][0] = 1e4; }}),
    [](const auto& info) { return info.param.name; });

// A weightless middle component: the first is re-estimated with its weight
// left as its total responsibility, the second gets weight 0, the third is untouched.
TEST(LearnFailure, ZeroTotalResponsibilityStopsTheMStepAtThatComponent) {
  TwoClusters f;
  Model m(3, f.p);
  for (int k = 0; k < 3; ++k) {
    m.mu[k][0] = k - 1.0;
    m.mu[k][1] = 0.5;
    m.sigma[k][0][0] = m.sigma[k][1][1] = 1.0 + k;
    m.sigma[k][0][1] = m.sigma[k][1][0] = 0.2;
  }
  m.pi = {1.0, 0.0, 1.0};
  // The first component, as one plain M-step re-estimates it.
  Model before(3, f.p);
  before.copy_from(m);
  before.pi = {0.5, 0.0, 0.5};
  Mat resp(f.N, 3);
  std::vector<double> logdens(f.N);
  std::vector<int> flags(f.N);
  Model want(3, f.p);
  want.copy_from(before);
  ASSERT_EQ(GMM_resp(f.X, want.mu, want.sigma, want.pi.data(), f.N, f.p, 3, resp, logdens.data(), flags.data()), 0);
  ASSERT_EQ(plain_m_step(f.X, f.N, resp, 0.0, want), 3);
  ASSERT_GT(want.pi[0], 1.0);  // an unnormalised total, not a weight

  Outcome o = learn(f.X, f.N, nullptr, 0, m, {0.0, 0.0, INFINITY, 0, 50, 1});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, kStart);
  EXPECT_TRUE(SameBits(m.pi[1], 0.0));
  EXPECT_TRUE(SameModel(m, want));
}

TEST(LearnFailure, NoTrainingPointsGiveThreeUnlessTheCeilingStopsFirst) {
  TwoClusters f;
  Model m(f.K, f.p);
  m.copy_from(f.start);
  Outcome o = learn(f.X, 0, nullptr, 0, m, {0.0, 0.0, INFINITY, 0, 50, 1});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.out, kStart);
  Model want(f.K, f.p);
  want.copy_from(f.start);
  want.pi = {0.0, 0.5};
  EXPECT_TRUE(SameModel(m, want));

  // The log-likelihood of no points is 0.0, above a negative ceiling.
  m.copy_from(f.start);
  o = learn(f.X, 0, nullptr, 0, m, {0.0, 0.0, -1.0, 0, 50, 1});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kStart + std::string("Final log likelihood after 0 iterations is 0.000000\n"));
}

// ---- The host entry ----------------------------------------------------------

struct Flat {
  std::vector<double> X, Xval, mu, sigma, pi;
};
Flat flatten(const TwoClusters& f, const Model& m) {
  const int N = f.N, K = m.K, p = m.p;
  Flat fl{std::vector<double>(N * p), std::vector<double>(f.Nval * p), std::vector<double>(K * p),
          std::vector<double>(K * p * p), m.pi};
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < p; ++j) fl.X[i + j * N] = f.X[i][j];
  for (int i = 0; i < f.Nval; ++i)
    for (int j = 0; j < p; ++j) fl.Xval[i + j * f.Nval] = f.V[i][j];
  for (int k = 0; k < K; ++k)
    for (int a = 0; a < p; ++a) {
      fl.mu[k + a * K] = m.mu[k][a];
      for (int b = 0; b < p; ++b) fl.sigma[k + a * K + b * K * p] = m.sigma[k][a][b];
    }
  return fl;
}

// The host entry gives the core's bits in the host layout, leaves its inputs
// alone, and without validation points never reads the count.
TEST(LearnHost, MatchesTheCoreInTheHostLayout) {
  TwoClusters f;
  for (bool with_validation : {true, false}) {
    Model m(f.K, f.p);
    m.copy_from(f.start);
    m.pi = {3.0, 1.0};
    Flat in = flatten(f, m);
    const Flat original = in;
    Settings s;
    s.min_iter = 1;
    s.max_iter = 4;
    const int status = learn(f.X, f.N, with_validation ? f.V.get() : nullptr, with_validation ? f.Nval : 0, m, s).status;
    ASSERT_EQ(status, 0);

    int N = f.N, Nval = f.Nval, K = f.K, p = f.p, host_status = -1;
    std::vector<double> pi_out(K, -1), mu_out(K * p, -1), sigma_out(K * p * p, -1);
    capture_stdout([&] {
      GMMlearnR(in.X.data(), with_validation ? in.Xval.data() : nullptr, &N, with_validation ? &Nval : nullptr, &K,
                &p, in.mu.data(), in.sigma.data(), in.pi.data(), &s.lambda, &s.tol, &s.LLstop, &s.min_iter,
                &s.max_iter, &s.debug, pi_out.data(), mu_out.data(), sigma_out.data(), &host_status);
    });
    EXPECT_EQ(host_status, status);
    for (int k = 0; k < K; ++k) {
      EXPECT_TRUE(SameBits(pi_out[k], m.pi[k]));
      for (int a = 0; a < p; ++a) {
        EXPECT_TRUE(SameBits(mu_out[k + a * K], m.mu[k][a]));
        for (int b = 0; b < p; ++b) EXPECT_TRUE(SameBits(sigma_out[k + a * K + b * K * p], m.sigma[k][a][b]));
      }
    }
    for (size_t e = 0; e < in.mu.size(); ++e) EXPECT_TRUE(SameBits(in.mu[e], original.mu[e]));
    for (size_t e = 0; e < in.sigma.size(); ++e) EXPECT_TRUE(SameBits(in.sigma[e], original.sigma[e]));
    for (size_t e = 0; e < in.pi.size(); ++e) EXPECT_TRUE(SameBits(in.pi[e], original.pi[e]));
  }
}

// After a failure the host still gets the parameters as the core left them.
TEST(LearnHost, CopiesThePartialParametersBackAfterStatusThree) {
  TwoClusters f;
  Model m(f.K, f.p);
  m.copy_from(f.start);
  m.pi = {1.0, 0.0};
  Flat in = flatten(f, m);
  ASSERT_EQ(learn(f.X, f.N, nullptr, 0, m, {0.0, 0.0, INFINITY, 0, 50, 0}).status, 3);
  int N = f.N, Nval = 0, K = f.K, p = f.p, zero = 0, cap = 50, host_status = -1;
  double lambda = 0.0, tol = 0.0, LLstop = INFINITY;
  std::vector<double> pi_out(K), mu_out(K * p), sigma_out(K * p * p);
  GMMlearnR(in.X.data(), in.Xval.data(), &N, &Nval, &K, &p, in.mu.data(), in.sigma.data(), in.pi.data(), &lambda,
            &tol, &LLstop, &zero, &cap, &zero, pi_out.data(), mu_out.data(), sigma_out.data(), &host_status);
  EXPECT_EQ(host_status, 3);
  EXPECT_TRUE(SameBits(pi_out[0], m.pi[0]));
  EXPECT_TRUE(SameBits(pi_out[1], 0.0));
  for (int a = 0; a < p; ++a) {
    EXPECT_TRUE(SameBits(mu_out[0 + a * K], m.mu[0][a]));
    EXPECT_TRUE(SameBits(mu_out[1 + a * K], f.start.mu[1][a]));
  }
}

}  // namespace

namespace {

class MStepOrder : public ::testing::TestWithParam<qvtest::Shape> {};

// One EM update in the stated order (qvref): responsibilities of the start,
// then per component its total, mean and every covariance entry as its own sum
// over the points, (r * c_a) * c_b, divided by the total, then the shrinkage and
// the weights by the reciprocal of their sum. Sizes leave partial blocks of
// points and of columns, and the points come through a row view.
TEST_P(MStepOrder, OneUpdateHasTheBitsOfTheStatedLoops) {
  const qvtest::Shape c = GetParam();
  const int N = c.N, p = c.p, K = c.K;
  for (double lambda : {0.0, 0.125}) {
    // Without shrinkage the covariance of N <= p points is singular, and
    // whether a LAPACK's rounding lets its inverse through is not ours to test.
    if (lambda == 0.0 && N <= p) continue;
    qvtest::Lcg rng(77 + N + 13 * p + 101 * K);
    Mat Xall(N + 1, p);
    for (int i = 0; i <= N; ++i)
      for (int j = 0; j < p; ++j) Xall[i][j] = 2.0 * rng.normal() + (i % 3);
    Matrix X = Xall.get() + 1;
    Model start(K, p);
    for (int k = 0; k < K; ++k) {
      start.pi[k] = 0.5 + rng.uniform();
      for (int j = 0; j < p; ++j) start.mu[k][j] = X[(k * 7) % N][j];
      qvtest::random_spd(rng, p, start.sigma[k]);
      for (int a = 0; a < p; ++a) start.sigma[k][a][a] += 3.0;
    }
    Model fit(K, p), want(K, p);
    fit.copy_from(start);
    want.copy_from(start);

    Mat resp(N, K);
    std::vector<double> logdens(N);
    std::vector<int> flags(N);
    ASSERT_EQ(qvref::responsibilities(N, p, K, X, want.mu, want.sigma, want.pi.data(), resp, logdens.data(),
                                      flags.data()), 0);
    ASSERT_EQ(qvref::m_step(N, p, K, X, resp, lambda, want.pi.data(), want.mu, want.sigma), 0);
    qvref::normalise(K, want.pi.data());
    // The E-step that scores the updated model normalises the weights once more.
    qvref::normalise(K, want.pi.data());

    ASSERT_EQ(GMM_learn(X, nullptr, N, 0, K, p, fit.pi.data(), fit.mu, fit.sigma, lambda, 0.0,
                        std::numeric_limits<double>::infinity(), 0, 1, 0), 0);
    for (int k = 0; k < K; ++k) {
      ASSERT_TRUE(SameBits(fit.pi[k], want.pi[k])) << "lambda " << lambda << " pi " << k;
      for (int j = 0; j < p; ++j)
        ASSERT_TRUE(SameBits(fit.mu[k][j], want.mu[k][j])) << "lambda " << lambda << " mu " << k << "," << j;
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b)
          ASSERT_TRUE(SameBits(fit.sigma[k][a][b], want.sigma[k][a][b]))
              << "lambda " << lambda << " sigma " << k << "," << a << "," << b;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Gmm, MStepOrder, ::testing::Values(
    qvtest::Shape{"one_component_one_dim", 5, 1, 1},
    qvtest::Shape{"one_dim", 31, 1, 3},
    qvtest::Shape{"plane_odd_points", 37, 2, 4},
    qvtest::Shape{"odd_dims", 41, 5, 3},
    qvtest::Shape{"eight_dims", 64, 8, 2},
    qvtest::Shape{"many_components", 45, 3, 16},
    qvtest::Shape{"wide", 50, 13, 2},
    // Several blocks of points with a partial last one, odd rows and columns
    // of tiles, components in groups of four with a partial last group.
    qvtest::Shape{"blocks_odd_tiles_three_components", 203, 17, 3},
    qvtest::Shape{"wider_than_two_tiles", 130, 33, 2},
    qvtest::Shape{"fewer_points_than_components", 9, 4, 5},
    qvtest::Shape{"full_groups_plane", 150, 2, 8},
    qvtest::Shape{"one_dim_many_blocks", 301, 1, 6},
    qvtest::Shape{"groups_and_a_partial_one", 97, 6, 9},
    // One component at a time from twelve dimensions on: blocks of points with
    // a partial last one, rows in tiles of six and four, padded rows and
    // columns of the tiles, one component.
    qvtest::Shape{"just_below_one_at_a_time", 60, 11, 3},
    qvtest::Shape{"one_at_a_time_blocks_one_component", 230, 12, 1},
    qvtest::Shape{"one_short_of_thirty_two", 100, 31, 2},
    qvtest::Shape{"thirty_two_partial_block", 97, 32, 5},
    qvtest::Shape{"forty_rows_a_tile_of_four", 53, 40, 2},
    // N <= p: run with shrinkage only.
    qvtest::Shape{"fewer_points_than_a_block", 30, 47, 1},
    // One component at a time from eight dimensions on the AVX-512 path:
    // blocks of sixteen columns with rows in tiles of at most twelve, a last
    // block of eight with rows in tiles of at most twenty-four; padded
    // columns, one tile, and several of unequal heights.
    qvtest::Shape{"nine_dims_padded_columns", 77, 9, 3},
    qvtest::Shape{"one_tile_of_twenty_four_rows", 70, 23, 2},
    qvtest::Shape{"two_tiles_of_rows", 81, 25, 2},
    qvtest::Shape{"three_tiles_of_rows_partial_blocks", 120, 49, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
