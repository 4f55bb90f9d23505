// Baum-Welch: iteration count and lines, the stop rules, validation roll-back, exits and the host's cut.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "hmm/fixtures.hpp"
#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvtest::Mat;
using qvtest::Model;
using qvtest::SameBits;
using qvtest::SameModel;

constexpr double kInf = std::numeric_limits<double>::infinity();
const char kStart[] = "Currently running C version of the HMM.learn code\n";

// The three-state model moved away from the data, so training has ground to cover.
void initial(Model& m) {
  qvtest::three_state(m);
  for (int k = 0; k < 3; ++k) {
    m.mu[k][0] += 1.2;
    m.mu[k][1] -= 0.9;
  }
}

std::string fmt(const char* f, int i, double x) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, i, x);
  return buf;
}
std::string fmt(const char* f, double x) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, x);
  return buf;
}

// Training and validation sequences with everything a call needs.
struct Data {
  Data() : truth(3, 2), X1(80, 2), X2(35, 2), V(40, 2) {
    qvtest::three_state(truth);
    qvtest::simulate(truth, 80, 31, X1);
    qvtest::simulate(truth, 35, 33, X2);
    Model shifted(3, 2);
    initial(shifted);
    qvtest::simulate(shifted, 40, 32, V);  // fits the starting model, not the training data
  }
  Model truth;
  Mat X1, X2, V;
};

struct Outcome {
  int status;
  std::string out;
};

struct Learner {
  Learner(std::vector<Matrix> train, std::vector<int> len, std::vector<Matrix> val = {},
          std::vector<int> val_len = {}, bool with_val = false)
      : train(train), len(len), val(val), val_len(val_len), with_val(with_val) {}
  std::vector<Matrix> train;
  std::vector<int> len;
  std::vector<Matrix> val;
  std::vector<int> val_len;
  bool with_val;
  double tol = 0.0, LLstop = kInf;
  int min_iter = 0, max_iter = 0, debug = 0;

  Outcome operator()(Model& m) {
    Outcome r{-1, ""};
    Matrix dummy = nullptr;
    Matrix* v = with_val ? (val.empty() ? &dummy : val.data()) : nullptr;
    r.out = qvtest::capture_stdout([&] {
      r.status = HMM_learn(train.data(), v, static_cast<int>(train.size()), static_cast<int>(val.size()),
                           len.data(), val_len.data(), m.K, m.p, m.pi, m.A, m.mu, m.sigma, tol, LLstop,
                           min_iter, max_iter, debug);
    });
    return r;
  }
};

double loglik(const Model& m, Matrix X, int T) {
  double ll = 0.0;
  EXPECT_EQ(HMM_LL(X, m.pi, m.A, m.mu, m.sigma, T, m.K, m.p, &ll), 0);
  return ll;
}

// The cap: three M-steps, each the same as one call capped at one iteration, and
// every printed log-likelihood that of the model the iteration ran with.
TEST(BaumWelch, CapAppliesThatManyMStepsAndPrintsEveryIteration) {
  Data d;
  Model m(3, 2), step(3, 2);
  initial(m);
  initial(step);
  Learner one{{d.X1.get()}, {80}};
  one.max_iter = 1;
  std::string want = kStart;
  for (int i = 0; i < 3; ++i) {
    want += fmt("Log likelihood at iteration %d is %f\n", i, loglik(step, d.X1, 80));
    ASSERT_EQ(one(step).status, 0);
  }
  const double ll3 = loglik(step, d.X1, 80);
  want += fmt("Log likelihood at iteration %d is %f\n", 3, ll3);
  want += fmt("Final log-likelihood after %d iterations is %f\n", 3, ll3);

  Learner capped{{d.X1.get()}, {80}};
  capped.max_iter = 3;
  capped.debug = 3;
  Outcome r = capped(m);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);
  EXPECT_TRUE(SameModel(m, step));
}

// One Baum-Welch update of want in the stated order (qvref::baum_welch_update):
// the posteriors of each sequence under want, the totals sequence by sequence in
// increasing t, the means divided, the rows of A and pi and the covariances
// (every entry its own sum over the stacked steps) scaled by reciprocals.
void stated_update(const std::vector<Matrix>& seqs, const std::vector<int>& len, Model& want) {
  ASSERT_EQ(qvref::baum_welch_update(seqs, len, want.K, want.p, want.pi, want.A, want.mu, want.sigma), 0);
}

// One update over sequences of lengths 4, 1 and 3, written from HMM_fwbk's
// per-sequence outputs: totals sequence by sequence in increasing t, means
// divided, rows and covariances scaled by reciprocals.
TEST(BaumWelch, OneUpdateFollowsTheStatedArithmeticBitForBit) {
  const qvtest::ExportedMath exported;
  Model m(3, 2), want(3, 2);
  initial(m);
  want.copy_from(m);
  Data d;
  Mat X0(4, 2), X1(1, 2), X2(3, 2);
  qvtest::simulate(d.truth, 4, 41, X0);
  qvtest::simulate(d.truth, 1, 42, X1);
  qvtest::simulate(d.truth, 3, 43, X2);
  ASSERT_NO_FATAL_FAILURE(stated_update({X0.get(), X1.get(), X2.get()}, {4, 1, 3}, want));

  Learner l{{X0.get(), X1.get(), X2.get()}, {4, 1, 3}};
  l.max_iter = 1;
  ASSERT_EQ(l(m).status, 0);
  EXPECT_TRUE(SameModel(m, want));
}

struct DebugCase {
  std::string name;
  int debug;
  std::vector<int> iterations_shown;
  bool start_and_final;
};
void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }
class BaumWelchVerbosity : public ::testing::TestWithParam<DebugCase> {};

TEST_P(BaumWelchVerbosity, PrintsTheLinesOfItsLevel) {
  const DebugCase c = GetParam();
  Data d;
  Model m(3, 2);
  initial(m);
  Learner l{{d.X1.get(), d.X2.get()}, {80, 35}};
  l.max_iter = 12;
  l.debug = c.debug;
  Outcome r = l(m);
  ASSERT_EQ(r.status, 0);
  std::string want = c.start_and_final ? kStart : "";
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t nl = r.out.find('\n', pos);
    lines.push_back(r.out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  size_t at = c.start_and_final ? 1 : 0;
  ASSERT_EQ(lines.size(), at + c.iterations_shown.size() + (c.start_and_final ? 1 : 0)) << r.out;
  if (c.start_and_final) {
    EXPECT_EQ(lines[0] + "\n", kStart);
  }
  for (int i : c.iterations_shown)
    EXPECT_EQ(lines[at++].rfind("Log likelihood at iteration " + std::to_string(i) + " is ", 0), 0u);
  if (c.start_and_final) {
    EXPECT_EQ(lines.back().rfind("Final log-likelihood after 12 iterations is ", 0), 0u);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Hmm, BaumWelchVerbosity,
    ::testing::Values(DebugCase{"silent", 0, {}, false}, DebugCase{"negative", -4, {}, false},
                      DebugCase{"start_and_final", 1, {}, true},
                      DebugCase{"every_tenth", 2, {0, 10}, true},
                      DebugCase{"every_iteration", 3, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, true}),
    [](const auto& info) { return info.param.name; });

// With a huge tol the convergence test stops as soon as it applies to a gain: at
// min_iter + 1 (at min_iter itself the gain since the base is 0, and 0 > d2 fails).
struct MinIterCase {
  std::string name;
  int min_iter, stops_after;
};
void PrintTo(const MinIterCase& c, std::ostream* os) { *os << c.name; }
class BaumWelchMinIter : public ::testing::TestWithParam<MinIterCase> {};

TEST_P(BaumWelchMinIter, ConvergenceTestAppliesFromMinIterOn) {
  const MinIterCase c = GetParam();
  Data d;
  Model m(3, 2), capped(3, 2);
  initial(m);
  initial(capped);
  Learner l{{d.X1.get(), d.X2.get()}, {80, 35}};
  l.tol = 1e6;
  l.min_iter = c.min_iter;
  l.max_iter = 8;
  l.debug = 1;
  Outcome r = l(m);
  ASSERT_EQ(r.status, 0);
  const std::string final_prefix = "Final log-likelihood after " + std::to_string(c.stops_after) + " iterations is ";
  EXPECT_NE(r.out.find(final_prefix), std::string::npos) << r.out;
  Learner cap{{d.X1.get(), d.X2.get()}, {80, 35}};
  cap.max_iter = c.stops_after;
  ASSERT_EQ(cap(capped).status, 0);
  EXPECT_TRUE(SameModel(m, capped));
}
INSTANTIATE_TEST_SUITE_P(Hmm, BaumWelchMinIter,
                         ::testing::Values(MinIterCase{"negative_never_converges", -3, 8},
                                           MinIterCase{"zero_never_converges", 0, 8},
                                           MinIterCase{"one", 1, 2}, MinIterCase{"two", 2, 3},
                                           MinIterCase{"five", 5, 6}),
                         [](const auto& info) { return info.param.name; });

TEST(BaumWelch, CeilingIsStrict) {
  Data d;
  Model start(3, 2), m(3, 2), once(3, 2);
  initial(start);
  const double ll0 = loglik(start, d.X1, 80);
  Learner l{{d.X1.get()}, {80}};
  l.debug = 1;
  l.LLstop = ll0;  // equal does not stop: one M-step, then the higher LL does
  m.copy_from(start);
  Outcome r = l(m);
  EXPECT_EQ(r.status, 0);
  once.copy_from(start);
  Learner one{{d.X1.get()}, {80}};
  one.max_iter = 1;
  ASSERT_EQ(one(once).status, 0);
  EXPECT_EQ(r.out, kStart + fmt("Final log-likelihood after %d iterations is %f\n", 1, loglik(once, d.X1, 80)));
  EXPECT_TRUE(SameModel(m, once));

  l.LLstop = std::nextafter(ll0, -kInf);
  m.copy_from(start);
  r = l(m);
  EXPECT_EQ(r.out, kStart + fmt("Final log-likelihood after %d iterations is %f\n", 0, ll0));
  EXPECT_TRUE(SameModel(m, start));
}

// The validation likelihood falls at iterations 1 and 2 (the training data pull
// the model away from it); with min_iter = 1 the test first looks at iteration 2.
TEST(BaumWelch, ValidationStopRollsBackToTheLastImprovingModel) {
  Data d;
  Model start(3, 2), after1(3, 2), m(3, 2);
  initial(start);
  after1.copy_from(start);
  Learner one{{d.X1.get()}, {80}};
  one.max_iter = 1;
  ASSERT_EQ(one(after1).status, 0);
  Model after2(3, 2);
  after2.copy_from(after1);
  ASSERT_EQ(one(after2).status, 0);
  const double v0 = loglik(start, d.V, 40), v1 = loglik(after1, d.V, 40), v2 = loglik(after2, d.V, 40);
  ASSERT_LT(v1, v0);  // the fixture's premise
  ASSERT_LT(v2, v1);
  const double ll1 = loglik(after1, d.X1, 80);

  Learner l{{d.X1.get()}, {80}, {d.V.get()}, {40}, true};
  l.min_iter = 1;
  l.debug = 1;
  m.copy_from(start);
  Outcome r = l(m);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kStart + fmt("Final log-likelihood of training data after %d iterations is %f\n", 1, ll1) +
                       fmt("Validation log-likelihood: %f\n", v1) +
                       fmt("Final log-likelihood after %d iterations is %f\n", 2, ll1));
  EXPECT_TRUE(SameModel(m, after1));

  // min_iter = 0 stops at iteration 1; debug = 3 interleaves the validation lines.
  l.min_iter = 0;
  l.debug = 3;
  m.copy_from(start);
  r = l(m);
  const double ll0 = loglik(start, d.X1, 80);
  EXPECT_EQ(r.out, kStart + fmt("Validation log-likelihood: %f\n", v0) +
                       fmt("Log likelihood at iteration %d is %f\n", 0, ll0) +
                       fmt("Validation log-likelihood: %f\n", v1) +
                       fmt("Final log-likelihood of training data after %d iterations is %f\n", 0, ll0) +
                       fmt("Validation log-likelihood: %f\n", v0) +
                       fmt("Final log-likelihood after %d iterations is %f\n", 1, ll0));
  EXPECT_TRUE(SameModel(m, start));
}

TEST(BaumWelch, EmptyValidationSetIsAPassOverNothingThatNeverStops) {
  Data d;
  Model with(3, 2), without(3, 2);
  initial(with);
  initial(without);
  Learner l{{d.X1.get(), d.X2.get()}, {80, 35}, {}, {}, true};
  l.max_iter = 3;
  l.debug = 3;
  Outcome r = l(with);
  EXPECT_EQ(r.status, 0);
  l.with_val = false;
  Outcome plain = l(without);
  EXPECT_TRUE(SameModel(with, without));
  std::string want = kStart;
  for (size_t pos = std::string(kStart).size(); pos < plain.out.size();) {
    size_t nl = plain.out.find('\n', pos);
    std::string line = plain.out.substr(pos, nl - pos + 1);
    if (line.rfind("Log likelihood", 0) == 0) want += "Validation log-likelihood: 0.000000\n";
    want += line;
    pos = nl + 1;
  }
  EXPECT_EQ(r.out, want);
}

// A NaN validation likelihood at iteration 0 with min_iter < 0: the stop fires
// before any snapshot exists, and the caller's model must stay as it was.
TEST(BaumWelch, NaNValidationBeforeAnySnapshotKeepsTheCurrentModel) {
  Data d;
  Model start(3, 2), m(3, 2);
  initial(start);
  m.copy_from(start);
  Mat V(3, 2, 0.5);
  V[1][0] = NAN;
  Learner l{{d.X1.get()}, {80}, {V.get()}, {3}, true};
  l.min_iter = -1;
  l.debug = 1;
  Outcome r = l(m);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kStart) +
                       "Final log-likelihood of training data after -1 iterations is -inf\n"
                       "Validation log-likelihood: -inf\n"
                       "Final log-likelihood after 0 iterations is -inf\n");
  EXPECT_TRUE(SameModel(m, start));
}

// One observation at 0: no pair to count, so every row of A becomes 0 * (1 / 0);
// the means land exactly on 0 and the covariances collapse to 0, which the
// next iteration's E-step refuses.
TEST(BaumWelch, SingleObservationLeavesNoTransitionToCount) {
  Model m(3, 1), start(3, 1);
  for (int k = 0; k < 3; ++k) {
    m.pi[k] = 1.0 / 3;
    for (int j = 0; j < 3; ++j) m.A[k][j] = k == j ? 0.5 : 0.25;
    m.mu[k][0] = k - 1.0;
    m.sigma[k][0][0] = 1.0 + k;
  }
  start.copy_from(m);
  Mat X({{0.0}});
  Learner l{{X.get()}, {1}};
  l.max_iter = 1;
  EXPECT_EQ(l(m).status, 1);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(std::isnan(m.A[i][j])) << i << "," << j;
  EXPECT_TRUE(qvtest::Near(m.pi[0] + m.pi[1] + m.pi[2], 1.0, 1e-15));
  EXPECT_GT(m.pi[1], m.pi[0]);  // the state centred on the observation takes most weight
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(SameBits(m.mu[k][0], 0.0));
    EXPECT_TRUE(SameBits(m.sigma[k][0][0], 0.0));
  }
}

// Exits that end the training early, each leaving the model as its failing
// iteration found it and printing nothing after the start line.
TEST(BaumWelch, FailuresAndTheNonFiniteExitKeepTheModelTheIterationRanWith) {
  Data d;
  Model start(3, 2), m(3, 2);
  initial(start);

  Mat far(4, 2, 0.0);
  far[2][0] = far[2][1] = 1e3;  // no state can emit it
  Learner zero{{d.X1.get(), far.get()}, {80, 4}};
  zero.debug = 3;
  m.copy_from(start);
  Outcome r = zero(m);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, kStart);
  EXPECT_TRUE(SameModel(m, start));

  Model singular(3, 2);
  initial(singular);
  for (int a = 0; a < 2; ++a) singular.sigma[1][a][0] = singular.sigma[1][a][1] = 0.0;
  Model singular_start(3, 2);
  singular_start.copy_from(singular);
  Learner with_val{{d.X1.get()}, {80}, {d.V.get()}, {40}, true};
  with_val.debug = 3;
  r = with_val(singular);
  EXPECT_EQ(r.status, 1);  // from the validation pass, before any training
  EXPECT_EQ(r.out, kStart);
  EXPECT_TRUE(SameModel(singular, singular_start));

  // Every state can emit the first observation, but pi puts no weight where it can.
  Model one_d(2, 1), one_d_start(2, 1);
  one_d.pi[0] = 1.0, one_d.pi[1] = 0.0;
  one_d.A[0][0] = one_d.A[1][1] = 0.5, one_d.A[0][1] = one_d.A[1][0] = 0.5;
  one_d.mu[0][0] = 0.0, one_d.mu[1][0] = 50.0;
  one_d.sigma[0][0][0] = one_d.sigma[1][0][0] = 1.0;
  one_d_start.copy_from(one_d);
  Mat X({{50.0}});
  Learner nonfinite{{X.get()}, {1}};
  nonfinite.debug = 3;
  r = nonfinite(one_d);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(kStart) + "Log likelihood at iteration 0 is -inf\n");  // and no final line
  EXPECT_TRUE(SameModel(one_d, one_d_start));
}

// NaNs with different payloads in one observation (R's NA beside the default
// NaN) would make (d_a * d_b) and (d_b * d_a) differ in the covariance sums;
// they never get there: the E-step's log-likelihood is NaN and training ends
// before any update, with the caller's model bit for bit.
TEST(BaumWelch, NaNObservationsEndTrainingBeforeAnyUpdate) {
  Data d;
  Model start(3, 2), m(3, 2);
  initial(start);
  const std::uint64_t na_bits = 0x7FF00000000007A2ULL;
  double na;
  std::memcpy(&na, &na_bits, sizeof na);
  Mat X(50, 2);
  cp_mat_mat(50, 2, d.X1.get(), X.get());
  X[17][0] = na;
  X[17][1] = std::numeric_limits<double>::quiet_NaN();
  X[30][1] = na;
  Learner l{{X.get(), d.X2.get()}, {50, 35}};
  l.max_iter = 3;
  l.debug = 3;
  m.copy_from(start);
  const Outcome r = l(m);
  EXPECT_EQ(r.status, 0);
  // The sign of the NaN printed follows its payload, so only the one iteration is checked.
  EXPECT_EQ(r.out.rfind(std::string(kStart) + "Log likelihood at iteration 0 is ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("nan\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("iteration 1"), std::string::npos) << r.out;
  EXPECT_TRUE(SameModel(m, start));
}

struct RefuseCase {
  std::string name;
  std::vector<int> len;
  bool with_val;
  std::vector<int> val_len;
};
void PrintTo(const RefuseCase& c, std::ostream* os) { *os << c.name; }
class BaumWelchRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(BaumWelchRefuses, EmptyOrNegativeLengthsWithStatusThreeTouchingNothing) {
  const RefuseCase c = GetParam();
  Data d;
  Model start(3, 2), m(3, 2);
  initial(start);
  m.copy_from(start);
  Learner l{std::vector<Matrix>(c.len.size(), d.X1.get()), c.len,
            std::vector<Matrix>(c.val_len.size(), d.V.get()), c.val_len, c.with_val};
  l.debug = 3;
  Outcome r = l(m);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(SameModel(m, start));
}
INSTANTIATE_TEST_SUITE_P(
    Hmm, BaumWelchRefuses,
    ::testing::Values(RefuseCase{"no_sequences", {}, false, {}},
                      RefuseCase{"empty_training_sequence", {5, 0, 7}, false, {}},
                      RefuseCase{"negative_training_length", {-3}, false, {}},
                      RefuseCase{"empty_validation_sequence", {5}, true, {4, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(BaumWelch, ValidationLengthsAreNotReadWithoutValidation) {
  Data d;
  Model m(3, 2);
  initial(m);
  Learner l{{d.X1.get()}, {80}, {d.V.get()}, {0}, false};
  l.max_iter = 1;
  EXPECT_EQ(l(m).status, 0);
}

// The host's X is one column-major N x p matrix: sequence 1 of lengths (3, 2)
// starts at row 3, so its first observation is (X[3], X[8]).
TEST(BaumWelchHost, CutsTheStackedArrayIntoSequencesByTheTotalLength) {
  const double X[10] = {0.3, -1.2, 0.8, 2.1, 1.7, -0.4, 0.9, 0.1, -1.5, -0.2};
  Mat s0({{X[0], X[5]}, {X[1], X[6]}, {X[2], X[7]}}), s1({{X[3], X[8]}, {X[4], X[9]}});
  Model m(2, 2);
  m.pi[0] = 0.6, m.pi[1] = 0.4;
  m.A[0][0] = 0.7, m.A[0][1] = 0.3, m.A[1][0] = 0.2, m.A[1][1] = 0.8;
  m.mu[0][0] = 0.0, m.mu[0][1] = 0.5, m.mu[1][0] = 1.0, m.mu[1][1] = -1.0;
  for (int k = 0; k < 2; ++k) {
    m.sigma[k][0][0] = 1.0 + k, m.sigma[k][1][1] = 2.0 - 0.5 * k;
    m.sigma[k][0][1] = m.sigma[k][1][0] = 0.2;
  }
  std::vector<double> pi0(m.pi, m.pi + 2), A0(4), mu0(4), s0f(8);
  cp_mat_vec(2, 2, m.A, A0.data());
  cp_mat_vec(2, 2, m.mu, mu0.data());
  cp_3D_vec(2, 2, 2, m.sigma, s0f.data());

  Learner l{{s0.get(), s1.get()}, {3, 2}};
  l.max_iter = 2;
  ASSERT_EQ(l(m).status, 0);

  int nseq = 2, nval = 0, len[2] = {3, 2}, K = 2, p = 2, min_iter = 0, max_iter = 2, debug = 0, status = -1;
  double tol = 0.0, LLstop = kInf;
  std::vector<double> pi(2), A(4), mu(4), sigma(8), Xc(X, X + 10);
  HMMlearnR(Xc.data(), nullptr, &nseq, &nval, len, nullptr, &K, &p, pi0.data(), A0.data(), mu0.data(),
            s0f.data(), &tol, &LLstop, &min_iter, &max_iter, &debug, pi.data(), A.data(), mu.data(),
            sigma.data(), &status);
  EXPECT_EQ(status, 0);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(SameBits(pi[i], m.pi[i]));
    for (int j = 0; j < 2; ++j) {
      EXPECT_TRUE(SameBits(A[i + j * 2], m.A[i][j]));
      EXPECT_TRUE(SameBits(mu[i + j * 2], m.mu[i][j]));
      for (int b = 0; b < 2; ++b) EXPECT_TRUE(SameBits(sigma[i + j * 2 + b * 4], m.sigma[i][j][b]));
    }
  }
}

// Native callers of the entry can pass a null Xval; R passes an empty vector with
// nseq_val = 0, and that must not become a validation pass over nothing.
TEST(BaumWelchHost, EmptyValidationFromTheHostMeansNoValidation) {
  Data d;
  const int N = 80, p = 2, K = 3;
  std::vector<double> X(N * p), V(40 * p), pi0(K), A0(K * K), mu0(K * p), s0(K * p * p);
  cp_mat_vec(N, p, d.X1, X.data());
  cp_mat_vec(40, p, d.V, V.data());
  Model start(3, 2);
  initial(start);
  cp_vec_vec(K, start.pi, pi0.data());
  cp_mat_vec(K, K, start.A, A0.data());
  cp_mat_vec(K, p, start.mu, mu0.data());
  cp_3D_vec(K, p, p, start.sigma, s0.data());
  struct Out { std::vector<double> pi, A, mu, sigma; int status; std::string text; };
  auto call = [&](double* Xval, int nval, int* val_len, int* lengths) {
    Out o{std::vector<double>(K, -1), std::vector<double>(K * K, -1), std::vector<double>(K * p, -1),
          std::vector<double>(K * p * p, -1), -1, ""};
    int nseq = 1, nv = nval, nK = K, np = p, min_iter = 0, max_iter = 2, debug = 3;
    double tol = 0.0, LLstop = kInf;
    o.text = qvtest::capture_stdout([&] {
      HMMlearnR(X.data(), Xval, &nseq, &nv, lengths, val_len, &nK, &np, pi0.data(), A0.data(),
                mu0.data(), s0.data(), &tol, &LLstop, &min_iter, &max_iter, &debug, o.pi.data(),
                o.A.data(), o.mu.data(), o.sigma.data(), &o.status);
    });
    return o;
  };
  int len[1] = {N}, vlen[1] = {40};
  double empty[1] = {0.0};
  Out absent = call(nullptr, 0, nullptr, len);
  Out none = call(empty, 0, vlen, len);
  Out present = call(V.data(), 1, vlen, len);
  EXPECT_EQ(absent.status, 0);
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.text, absent.text);
  EXPECT_EQ(absent.text.find("Validation"), std::string::npos);
  EXPECT_NE(present.text.find("Validation log-likelihood: "), std::string::npos);
  for (int i = 0; i < K * p * p; ++i) EXPECT_TRUE(SameBits(none.sigma[i], absent.sigma[i]));

  // Every exit writes the outputs: refused lengths hand the starting model back.
  int bad_len[1] = {0};
  Out refused = call(nullptr, 0, nullptr, bad_len);
  EXPECT_EQ(refused.status, 3);
  for (int i = 0; i < K; ++i) EXPECT_TRUE(SameBits(refused.pi[i], pi0[i]));
  for (int i = 0; i < K * K; ++i) EXPECT_TRUE(SameBits(refused.A[i], A0[i]));
  for (int i = 0; i < K * p; ++i) EXPECT_TRUE(SameBits(refused.mu[i], mu0[i]));
  for (int i = 0; i < K * p * p; ++i) EXPECT_TRUE(SameBits(refused.sigma[i], s0[i]));
}

}  // namespace

namespace {

struct LearnShape {
  std::string name;
  std::vector<int> len;
  int p, K;
  // A state that pi and A never enter, or -1: its posteriors are all zero, so
  // its new mean is 0 / 0 and its residuals are NaN in every coordinate.
  int unreachable = -1;
};
void PrintTo(const LearnShape& c, std::ostream* os) { *os << c.name; }
class BaumWelchOrder : public ::testing::TestWithParam<LearnShape> {};

// One update written out in the stated order over several sequences (one of a
// single step among them): the posteriors of each, the totals sequence by
// sequence in increasing t, the means and every covariance entry as their own
// sums over the stacked steps. States and dimensions leave partial blocks.
TEST_P(BaumWelchOrder, OneUpdateHasTheBitsOfTheStatedLoops) {
  const LearnShape c = GetParam();
  const int p = c.p, K = c.K, nseq = static_cast<int>(c.len.size());
  qvtest::Lcg rng(4242 + 17 * p + K);
  Model m(K, p), want(K, p);
  qvtest::random_model(rng, m);
  if (c.unreachable >= 0) {
    m.pi[c.unreachable] = 0.0;
    for (int i = 0; i < K; ++i) m.A[i][c.unreachable] = 0.0;
  }
  want.copy_from(m);
  std::vector<std::unique_ptr<Mat>> seqs;
  std::vector<Matrix> views;
  for (int s = 0; s < nseq; ++s) {
    seqs.push_back(std::make_unique<Mat>(c.len[s] + 1, p));
    for (int t = 0; t <= c.len[s]; ++t)
      for (int d = 0; d < p; ++d) (*seqs.back())[t][d] = 1.5 * rng.normal();
    views.push_back(seqs.back()->get() + 1);  // a row view
  }

  ASSERT_NO_FATAL_FAILURE(stated_update(views, c.len, want));

  Learner l{views, c.len};
  l.max_iter = 1;
  const int status = l(m).status;
  // A NaN covariance may be refused by the scoring pass after the update; the update stands.
  if (c.unreachable < 0) {
    ASSERT_EQ(status, 0);
  }
  EXPECT_TRUE(SameModel(m, want));
}
INSTANTIATE_TEST_SUITE_P(Hmm, BaumWelchOrder, ::testing::Values(
    LearnShape{"one_state_one_dim", {5, 1, 4}, 1, 1},
    LearnShape{"one_dim", {9, 14}, 1, 3},
    LearnShape{"plane_four_states", {13, 1, 21}, 2, 4},
    LearnShape{"odd_dims_odd_states", {7, 18, 5}, 5, 7},
    LearnShape{"eight_dims_sixteen_states", {40, 25}, 8, 16},
    LearnShape{"one_sequence_wide", {33}, 9, 2},
    // Groups of four, three, two and one sequence passed together, of equal
    // and unequal lengths (1 and 2 among them), with states and dimensions
    // that leave partial lane groups and tiles.
    LearnShape{"seventeen_states_two_groups", {2, 1, 2, 40, 3}, 3, 17},
    LearnShape{"five_states_seventeen_dims", {37, 2, 30}, 17, 5},
    LearnShape{"twenty_states_pair", {12, 12}, 2, 20},
    LearnShape{"one_state_seventeen_dims", {3, 36}, 17, 1},
    LearnShape{"nine_dims_three_states_six_sequences", {70, 1, 33, 9, 12, 2}, 9, 3},
    LearnShape{"one_dim_five_states_single_steps", {1, 1, 1, 1, 1, 2}, 1, 5},
    // The AVX-512 path's recursions of a group: sixteen states of every
    // sequence in two registers, then eight in one, then the four-lane tail.
    LearnShape{"twenty_eight_states_three_sequences", {11, 9, 14}, 2, 28},
    LearnShape{"twelve_states_four_sequences", {6, 8, 5, 7}, 3, 12},
    // More steps than one group holds: the groups split by length.
    LearnShape{"groups_split_by_length", {3000, 1500, 7, 2600}, 2, 3},
    // Upper triangles summed and copied across: diagonal blocks of four, two
    // and one, rows above them in whole and partial tiles.
    LearnShape{"four_dims", {45, 6}, 4, 3},
    LearnShape{"six_dims", {20, 33}, 6, 5},
    LearnShape{"seven_dims_nine_states", {41, 3}, 7, 9},
    LearnShape{"twelve_dims", {50}, 12, 2},
    // NaN residuals in one lane group: that group sums every entry itself,
    // the others still copy their upper triangles.
    LearnShape{"nan_means_in_the_second_group", {40, 90}, 5, 6, 5},
    LearnShape{"nan_means_in_the_only_group", {70}, 8, 3, 1},
    LearnShape{"nan_means_plane", {30, 2}, 2, 16, 0}),
    [](const auto& info) { return info.param.name; });

}  // namespace
