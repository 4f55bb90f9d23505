// The learners' package-only entries: their report counts the updates the
// returned parameters hold and traces the log-likelihoods, their parameters
// keep the exported learners' bits, and the hook stops a fit where it asks.
// Linked with the static library only: the entries are hidden in the shared one.
#include <cmath>
#include <limits>
#include <vector>

#include "hmm/fixtures.hpp"
#include "learn/learn.hpp"
#include "gmm/mixture.hpp"
#include "hmm/family_emissions.hpp"
#include "families/registered.hpp"
#include "support.hpp"

namespace {

// The exported learners' stop rule, for the learner entries.
int library_rule = QV_RULE_LIBRARY;

using qvtest::capture_stdout;
using qvtest::SameBits;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Fitted parameters in the host layout and the status, from either entry.
struct Fit {
  std::vector<double> pi, A, mu, sigma;
  int status = -99;
  int iterations = -1, stop = -1, n_trace = -1, n_val_trace = -1;
  std::vector<double> trace, val_trace;
};

::testing::AssertionResult SameVector(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (size_t i = 0; i < got.size(); ++i)
    if (!SameBits(got[i], want[i])) return SameBits(got[i], want[i]) << " at " << i;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameParameters(const Fit& got, const Fit& want) {
  if (got.status != want.status) return ::testing::AssertionFailure() << got.status << " vs " << want.status;
  for (auto pair : {std::make_pair(&got.pi, &want.pi), std::make_pair(&got.A, &want.A),
                    std::make_pair(&got.mu, &want.mu), std::make_pair(&got.sigma, &want.sigma)}) {
    auto r = SameVector(*pair.first, *pair.second);
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

// ---- Mixtures ----------------------------------------------------------------

// Two groups in the plane, a start between them, and validation points between
// the groups whose log-likelihood falls as the components tighten.
struct MixtureData {
  static constexpr int N = 40, Nval = 3, K = 2, p = 2;
  std::vector<double> X, V{0.0, 0.2, -0.1, 0.5, 0.3, 0.6}, mu0{-0.5, 0.5, 0.2, 0.3},
      sigma0{1.0, 1.0, 0.1, 0.1, 0.1, 0.1, 1.0, 1.0}, pi0{1.0, 1.0};
  MixtureData() : X(N * p) {
    qvtest::Lcg rng(11);
    for (int i = 0; i < N; ++i) {
      X[i] = (i % 2 ? 2.0 : -2.0) + 0.7 * rng.normal();
      X[i + N] = (i % 2 ? 1.0 : 0.0) + 0.7 * rng.normal();
    }
  }
};

struct MixtureRun {
  bool validation = false;
  double tol = 0.0, LLstop = kInf;
  int min_iter = 0, max_iter = 3;
  int rule = QV_RULE_LIBRARY;
};

Fit gmm_exported(const MixtureData& d, const MixtureRun& r) {
  Fit f;
  f.pi.assign(d.K, -1);
  f.mu.assign(d.K * d.p, -1);
  f.sigma.assign(d.K * d.p * d.p, -1);
  std::vector<double> X = d.X, V = d.V, mu0 = d.mu0, s0 = d.sigma0, pi0 = d.pi0;
  int N = d.N, Nval = d.Nval, K = d.K, p = d.p, debug = 0, min_iter = r.min_iter, max_iter = r.max_iter;
  double lambda = 0.0, tol = r.tol, LLstop = r.LLstop;
  GMMlearnR(X.data(), r.validation ? V.data() : nullptr, &N, &Nval, &K, &p, mu0.data(), s0.data(), pi0.data(),
            &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug, f.pi.data(), f.mu.data(), f.sigma.data(),
            &f.status);
  return f;
}

Fit gmm_reported(const MixtureData& d, const MixtureRun& r, int cap) {
  Fit f;
  f.pi.assign(d.K, -1);
  f.mu.assign(d.K * d.p, -1);
  f.sigma.assign(d.K * d.p * d.p, -1);
  f.trace.assign(cap > 0 ? cap : 1, -1);
  f.val_trace.assign(cap > 0 ? cap : 1, -1);
  std::vector<double> X = d.X, V = d.V, mu0 = d.mu0, s0 = d.sigma0, pi0 = d.pi0;
  int N = d.N, Nval = d.Nval, K = d.K, p = d.p, debug = 0, min_iter = r.min_iter, max_iter = r.max_iter;
  int threads = 1, progress = 1;  // nothing watches in the library alone: not read
  int family = 0;                 // full: the exported learner's bits
  int rule = r.rule;
  double lambda = 0.0, tol = r.tol, LLstop = r.LLstop;
  qv_learn_gmm(X.data(), r.validation ? V.data() : nullptr, &N, &Nval, &K, &p, &family, mu0.data(), s0.data(),
               pi0.data(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug, f.pi.data(), f.mu.data(), f.sigma.data(),
               &f.status, &threads, &f.iterations, &f.stop, f.trace.data(), f.val_trace.data(), &cap, &f.n_trace,
               &f.n_val_trace, &progress, &rule);
  return f;
}

// The training log-likelihood of fitted parameters, as the learner sums it.
double gmm_loglik(const MixtureData& d, const Fit& f) {
  Matrix X = make2D(d.N, d.p), mu = make2D(d.K, d.p), resp = make2D(d.N, d.K);
  Array3 sigma = make3D(d.K, d.p, d.p);
  std::vector<double> Xf = d.X, muf = f.mu, sf = f.sigma, pi = f.pi, logdens(d.N);
  std::vector<int> flags(d.N);
  cp_vec_mat(d.N, d.p, Xf.data(), X);
  cp_vec_mat(d.K, d.p, muf.data(), mu);
  cp_vec_3D(d.K, d.p, d.p, sf.data(), sigma);
  const int status = GMM_resp(X, mu, sigma, pi.data(), d.N, d.p, d.K, resp, logdens.data(), flags.data());
  const double LL = status == 0 ? vec_sum(d.N, logdens.data()) : std::nan("");
  free3D(sigma, d.K, d.p);
  free2D(resp, d.N);
  free2D(mu, d.K);
  free2D(X, d.N);
  return LL;
}

struct MixtureCase {
  const char* name;
  MixtureRun run;
  int stop, iterations;
};
void PrintTo(const MixtureCase& c, std::ostream* os) { *os << c.name; }
class MixtureReport : public ::testing::TestWithParam<MixtureCase> {};

// Each stop rule: the count is the updates in the returned parameters, the
// trace's entry at that count is their log-likelihood, and every bit is the
// exported learner's.
TEST_P(MixtureReport, CountsTheUpdatesAndKeepsTheExportedBits) {
  const qvtest::ExportedMath exported;
  const MixtureCase& c = GetParam();
  MixtureData d;
  const Fit want = gmm_exported(d, c.run);
  const Fit got = gmm_reported(d, c.run, 64);
  ASSERT_TRUE(SameParameters(got, want));
  EXPECT_EQ(got.stop, c.stop);
  EXPECT_EQ(got.iterations, c.iterations);
  if (c.stop == QV_STOP_VALIDATION) {
    // The fallen validation value is the last entry; training stopped before it.
    EXPECT_EQ(got.n_trace, got.iterations + 1);
    EXPECT_EQ(got.n_val_trace, got.iterations + 2);
    EXPECT_LT(got.val_trace[got.iterations + 1], got.val_trace[got.iterations]);
  } else {
    EXPECT_EQ(got.n_trace, got.iterations + 1);
    EXPECT_EQ(got.n_val_trace, c.run.validation ? got.iterations + 1 : 0);
  }
  EXPECT_TRUE(SameBits(got.trace[got.iterations], gmm_loglik(d, got)));
  // Entry i is the log-likelihood after i updates: the exported learner capped at i.
  for (int i = 1; i < got.n_trace; ++i) {
    MixtureRun capped = c.run;
    capped.max_iter = i;
    capped.LLstop = kInf;
    capped.validation = false;
    EXPECT_TRUE(SameBits(got.trace[i], gmm_loglik(d, gmm_exported(d, capped)))) << "entry " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Learn, MixtureReport,
    ::testing::Values(MixtureCase{"max_iter_three", {false, 0.0, kInf, 0, 3}, QV_STOP_MAX_ITER, 3},
                      MixtureCase{"converged", {false, 1e-3, kInf, 1, 200}, QV_STOP_CONVERGED, 5},
                      MixtureCase{"loglik_ceiling_at_the_start", {false, 0.0, -kInf, 0, 3}, QV_STOP_LOGLIK_CEILING,
                                  0},
                      MixtureCase{"validation", {true, 0.0, kInf, 1, 50}, QV_STOP_VALIDATION, 1}),
    [](const ::testing::TestParamInfo<MixtureCase>& i) { return std::string(i.param.name); });

// A trace shorter than the run keeps its first entries; the count says how many.
TEST(MixtureReport, AShortTraceKeepsItsFirstEntries) {
  MixtureData d;
  const MixtureRun run{false, 0.0, kInf, 0, 5};
  const Fit full = gmm_reported(d, run, 64), cut = gmm_reported(d, run, 2);
  ASSERT_TRUE(SameParameters(cut, full));
  EXPECT_EQ(cut.iterations, 5);
  EXPECT_EQ(cut.n_trace, 2);
  EXPECT_TRUE(SameBits(cut.trace[0], full.trace[0]));
  EXPECT_TRUE(SameBits(cut.trace[1], full.trace[1]));
}

// ---- The hook ---------------------------------------------------------------

struct HookLog {
  int stop_at;
  std::vector<int> iterations;
  std::vector<double> loglik, val_loglik;
};
int log_and_stop(void* context, int iteration, double loglik, double val_loglik) {
  auto* log = static_cast<HookLog*>(context);
  log->iterations.push_back(iteration);
  log->loglik.push_back(loglik);
  log->val_loglik.push_back(val_loglik);
  return iteration == log->stop_at;
}

// The hook sees every iteration's values and stops the fit with the
// parameters the exported learner returns at that cap; printed lines are the
// ones of the iterations run, with no final line.
TEST(LearnHook, StopsAMixtureWithTheLastCompletedIteration) {
  const qvtest::ExportedMath exported;
  MixtureData d;
  Matrix X = make2D(d.N, d.p), mu = make2D(d.K, d.p);
  Array3 sigma = make3D(d.K, d.p, d.p);
  std::vector<double> Xf = d.X, muf = d.mu0, sf = d.sigma0, pi = d.pi0;
  cp_vec_mat(d.N, d.p, Xf.data(), X);
  cp_vec_mat(d.K, d.p, muf.data(), mu);
  cp_vec_3D(d.K, d.p, d.p, sf.data(), sigma);
  HookLog log{2, {}, {}, {}};
  quorvel::LearnOptions options;
  options.hook.fn = log_and_stop;
  options.hook.context = &log;
  std::vector<double> trace(8);
  quorvel::LearnReport report;
  report.capacity = 8;
  report.loglik = trace.data();
  int status = -99;
  const std::string text = capture_stdout([&] {
    status = quorvel::gmm_learn(X, nullptr, d.N, 0, d.K, d.p, pi.data(), mu, sigma, 0.0, 0.0, kInf, 0, 50, 3,
                                options, &report);
  });
  EXPECT_EQ(status, QV_LEARN_STOPPED);
  EXPECT_EQ(report.stop, QV_STOP_HOOK);
  EXPECT_EQ(report.iterations, 2);
  EXPECT_EQ(log.iterations, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(SameVector(log.loglik, std::vector<double>(trace.begin(), trace.begin() + 3)));
  EXPECT_TRUE(std::isnan(log.val_loglik[0]));
  EXPECT_EQ(text.find("Final"), std::string::npos);
  EXPECT_NE(text.find("Log likelihood at iteration 2 is"), std::string::npos);

  Fit got;
  got.status = 0;
  got.pi = pi;
  got.mu.assign(d.K * d.p, 0);
  got.sigma.assign(d.K * d.p * d.p, 0);
  cp_mat_vec(d.K, d.p, mu, got.mu.data());
  cp_3D_vec(d.K, d.p, d.p, sigma, got.sigma.data());
  const Fit want = gmm_exported(d, MixtureRun{false, 0.0, kInf, 0, 2});
  EXPECT_TRUE(SameParameters(got, want));
  free3D(sigma, d.K, d.p);
  free2D(mu, d.K);
  free2D(X, d.N);
}

// ---- Hidden Markov models -------------------------------------------------------

// Two training sequences and one validation sequence of the three-state model.
struct HmmData {
  static constexpr int K = 3, p = 2;
  std::vector<int> len{60, 45}, val_len{30};
  std::vector<double> X, V, pi0, A0, mu0, s0;
  HmmData() {
    qvtest::Model truth(K, p);
    qvtest::three_state(truth);
    const int N = len[0] + len[1];
    qvtest::Mat T(N, p), W(val_len[0], p);
    qvtest::simulate(truth, N, 5, T);
    qvtest::simulate(truth, val_len[0], 9, W);
    X.resize(N * p);
    V.resize(val_len[0] * p);
    cp_mat_vec(N, p, T, X.data());
    cp_mat_vec(val_len[0], p, W, V.data());
    // A start away from the truth: means pulled to the middle, flat rows.
    qvtest::Model start(K, p);
    qvtest::three_state(start);
    for (int i = 0; i < K; ++i) {
      start.pi[i] = 1.0 / K;
      for (int j = 0; j < K; ++j) start.A[i][j] = i == j ? 0.5 : 0.25;
      for (int dd = 0; dd < p; ++dd) start.mu[i][dd] *= 0.5;
    }
    pi0.resize(K);
    A0.resize(K * K);
    mu0.resize(K * p);
    s0.resize(K * p * p);
    cp_vec_vec(K, start.pi, pi0.data());
    cp_mat_vec(K, K, start.A, A0.data());
    cp_mat_vec(K, p, start.mu, mu0.data());
    cp_3D_vec(K, p, p, start.sigma, s0.data());
  }
  // The start, in a model's arrays.
  void start(qvtest::Model& m) const {
    std::vector<double> pi = pi0, A = A0, mu = mu0, sigma = s0;
    cp_vec_vec(K, pi.data(), m.pi);
    cp_vec_mat(K, K, A.data(), m.A);
    cp_vec_mat(K, p, mu.data(), m.mu);
    cp_vec_3D(K, p, p, sigma.data(), m.sigma);
  }
};

Fit hmm_run(const HmmData& d, const MixtureRun& r, bool reported, int cap = 256) {
  Fit f;
  f.pi.assign(d.K, -1);
  f.A.assign(d.K * d.K, -1);
  f.mu.assign(d.K * d.p, -1);
  f.sigma.assign(d.K * d.p * d.p, -1);
  f.trace.assign(cap, -1);
  f.val_trace.assign(cap, -1);
  std::vector<double> X = d.X, V = d.V, pi0 = d.pi0, A0 = d.A0, mu0 = d.mu0, s0 = d.s0;
  std::vector<int> len = d.len, val_len = d.val_len;
  int nseq = 2, nval = r.validation ? 1 : 0, K = d.K, p = d.p, debug = 0, min_iter = r.min_iter,
      max_iter = r.max_iter, threads = 1, progress = 1, family = 0, rule = r.rule;
  double tol = r.tol, LLstop = r.LLstop, lambda = 0.0;
  double* Xval = r.validation ? V.data() : nullptr;
  if (reported)
    qv_learn_hmm(X.data(), Xval, &nseq, &nval, len.data(), val_len.data(), &K, &p, &family, pi0.data(), A0.data(),
                 mu0.data(), s0.data(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug, f.pi.data(), f.A.data(),
                 f.mu.data(), f.sigma.data(), &f.status, &threads, &f.iterations, &f.stop, f.trace.data(), f.val_trace.data(),
                 &cap, &f.n_trace, &f.n_val_trace, &progress, &rule);
  else
    HMMlearnR(X.data(), Xval, &nseq, &nval, len.data(), val_len.data(), &K, &p, pi0.data(), A0.data(), mu0.data(),
              s0.data(), &tol, &LLstop, &min_iter, &max_iter, &debug, f.pi.data(), f.A.data(), f.mu.data(),
              f.sigma.data(), &f.status);
  return f;
}

class HmmReport : public ::testing::TestWithParam<MixtureCase> {};

TEST_P(HmmReport, CountsTheUpdatesAndKeepsTheExportedBits) {
  const qvtest::ExportedMath exported;
  const MixtureCase& c = GetParam();
  HmmData d;
  const Fit want = hmm_run(d, c.run, false);
  const Fit got = hmm_run(d, c.run, true);
  ASSERT_TRUE(SameParameters(got, want));
  EXPECT_EQ(got.stop, c.stop);
  EXPECT_EQ(got.iterations, c.iterations);
  EXPECT_EQ(got.n_trace, got.iterations + 1);
  EXPECT_EQ(got.n_val_trace,
            c.stop == QV_STOP_VALIDATION ? got.iterations + 2 : (c.run.validation ? got.iterations + 1 : 0));
  // Entry i is the log-likelihood after i updates: one more E-step of the
  // exported learner capped at i gives it as the trace of a capped report.
  for (int i = 1; i < got.n_trace; ++i) {
    MixtureRun capped = c.run;
    capped.max_iter = i;
    capped.LLstop = kInf;
    capped.validation = false;
    capped.min_iter = 0;
    capped.tol = 0.0;
    const Fit at = hmm_run(d, capped, true);
    EXPECT_TRUE(SameBits(got.trace[i], at.trace[i])) << "entry " << i;
    EXPECT_TRUE(SameParameters(at, hmm_run(d, capped, false)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Learn, HmmReport,
    ::testing::Values(MixtureCase{"max_iter_three", {false, 0.0, kInf, 0, 3}, QV_STOP_MAX_ITER, 3},
                      MixtureCase{"converged", {false, 1e-2, kInf, 1, 200}, QV_STOP_CONVERGED, 4},
                      MixtureCase{"loglik_ceiling_at_the_start", {false, 0.0, -kInf, 0, 3}, QV_STOP_LOGLIK_CEILING,
                                  0},
                      MixtureCase{"validation", {true, 0.0, kInf, 1, 200}, QV_STOP_VALIDATION, 2}),
    [](const ::testing::TestParamInfo<MixtureCase>& i) { return std::string(i.param.name); });

// The relative rule: the fit stops at the first iteration t >= max(min_iter, 1)
// whose change |LL_t - LL_{t-1}| is below tol * (1 + |LL_t|), read off the trace
// of a run to the cap, and its parameters are the exported learner's capped
// there: the rule picks where to stop, never what an update computes.
int first_small_change(const Fit& f, double tol, int min_iter) {
  for (int t = min_iter > 1 ? min_iter : 1; t < f.n_trace; ++t)
    if (std::fabs(f.trace[t] - f.trace[t - 1]) < tol * (1.0 + std::fabs(f.trace[t]))) return t;
  return -1;
}

TEST(RelativeRule, StopsAtTheFirstSmallChangeWithTheLibraryBits) {
  const qvtest::ExportedMath exported;
  struct Rule {
    double tol;
    int min_iter;
  };
  for (const Rule rule : {Rule{1e-3, 0}, Rule{1e-5, 1}, Rule{1e-5, 6}, Rule{1e-7, 2}}) {
    MixtureData d;
    const Fit full = gmm_reported(d, MixtureRun{false, 0.0, kInf, 0, 60}, 64);
    const int want = first_small_change(full, rule.tol, rule.min_iter);
    ASSERT_GT(want, 0) << rule.tol;
    MixtureRun relative{false, rule.tol, kInf, rule.min_iter, 60, QV_RULE_RELATIVE};
    const Fit got = gmm_reported(d, relative, 64);
    EXPECT_EQ(got.stop, QV_STOP_CONVERGED);
    EXPECT_EQ(got.iterations, want) << rule.tol << " " << rule.min_iter;
    EXPECT_TRUE(SameParameters(got, gmm_exported(d, MixtureRun{false, 0.0, kInf, 0, want})));

    HmmData h;
    const Fit hfull = hmm_run(h, MixtureRun{false, 0.0, kInf, 0, 200}, true);
    const int hwant = first_small_change(hfull, rule.tol, rule.min_iter);
    ASSERT_GT(hwant, 0) << rule.tol;
    relative.max_iter = 200;
    const Fit hgot = hmm_run(h, relative, true);
    EXPECT_EQ(hgot.stop, QV_STOP_CONVERGED);
    EXPECT_EQ(hgot.iterations, hwant) << rule.tol << " " << rule.min_iter;
    EXPECT_TRUE(SameParameters(hgot, hmm_run(h, MixtureRun{false, 0.0, kInf, 0, hwant}, false)));
  }
}

TEST(LearnHook, StopsAnHmmWithTheLastCompletedIteration) {
  const qvtest::ExportedMath exported;
  HmmData d;
  const int N = d.len[0] + d.len[1];
  qvtest::Mat X(N, d.p);
  std::vector<double> Xf = d.X;
  cp_vec_mat(N, d.p, Xf.data(), X);
  Matrix seqs[2] = {X.get(), X.get() + d.len[0]};
  qvtest::Model m(d.K, d.p);
  d.start(m);
  HookLog log{1, {}, {}, {}};
  quorvel::LearnOptions options;
  options.hook.fn = log_and_stop;
  options.hook.context = &log;
  quorvel::LearnReport report;
  const int status = quorvel::hmm_learn(seqs, nullptr, 2, 0, d.len.data(), nullptr, d.K, d.p, m.pi, m.A, m.mu,
                                        m.sigma, 0.0, kInf, 0, 50, 0, options, &report);
  EXPECT_EQ(status, QV_LEARN_STOPPED);
  EXPECT_EQ(report.stop, QV_STOP_HOOK);
  EXPECT_EQ(report.iterations, 1);
  EXPECT_EQ(log.iterations, (std::vector<int>{0, 1}));
  Fit got;
  got.status = 0;
  got.pi.assign(m.pi, m.pi + d.K);
  got.A.assign(d.K * d.K, 0);
  got.mu.assign(d.K * d.p, 0);
  got.sigma.assign(d.K * d.p * d.p, 0);
  cp_mat_vec(d.K, d.K, m.A, got.A.data());
  cp_mat_vec(d.K, d.p, m.mu, got.mu.data());
  cp_3D_vec(d.K, d.p, d.p, m.sigma, got.sigma.data());
  EXPECT_TRUE(SameParameters(got, hmm_run(d, MixtureRun{false, 0.0, kInf, 0, 1}, false)));
}

}  // namespace

// ---- The poll between blocks of a pass ------------------------------------------

namespace {

struct PollLog {
  int stop_at;  // the call that asks to stop; -1 for never
  int calls = 0;
};
int count_and_stop(void* context) {
  auto* log = static_cast<PollLog*>(context);
  return log->calls++ == log->stop_at;
}

// Enough points for several polled blocks of the mixture's passes (about
// 95 000 points each for two components in the plane).
struct LargeMixture {
  static constexpr int N = 200000, Nval = 100000, K = 2, p = 2;
  qvtest::Mat X{N, p}, V{Nval, p};
  LargeMixture() {
    qvtest::Lcg rng(5);
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < p; ++j) X[i][j] = (i % 2 ? 2.0 : -2.0) * (j == 0) + rng.normal();
    for (int i = 0; i < Nval; ++i)
      for (int j = 0; j < p; ++j) V[i][j] = (i % 3 ? 2.0 : -2.0) * (j == 0) + rng.normal();
  }
  // A fit from the fixed start; the parameters in the host layout.
  Fit run(bool validation, int max_iter, const quorvel::LearnOptions& options, quorvel::LearnReport* report) {
    qvtest::Mat mu(K, p);
    Array3 sigma = make3D(K, p, p);
    Fit f;
    f.pi = {0.5, 0.5};
    mu[0][0] = -0.5, mu[0][1] = 0.1, mu[1][0] = 0.4, mu[1][1] = -0.2;
    for (int k = 0; k < K; ++k)
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) sigma[k][a][b] = a == b ? 1.5 : 0.2;
    f.status = quorvel::gmm_learn(X.get(), validation ? V.get() : nullptr, N, validation ? Nval : 0, K, p,
                                  f.pi.data(), mu.get(), sigma, 0.0, 0.0, kInf, 0, max_iter, 0, options, report);
    f.mu.assign(K * p, 0);
    f.sigma.assign(K * p * p, 0);
    cp_mat_vec(K, p, mu.get(), f.mu.data());
    cp_3D_vec(K, p, p, sigma, f.sigma.data());
    free3D(sigma, K, p);
    return f;
  }
};

// An HMM's fitted parameters in the host layout, with the status.
Fit hmm_fit_of(const qvtest::Model& m, int K, int p, int status) {
  Fit f;
  f.status = status;
  f.pi.assign(m.pi, m.pi + K);
  f.A.assign(K * K, 0);
  f.mu.assign(K * p, 0);
  f.sigma.assign(K * p * p, 0);
  cp_mat_vec(K, K, m.A, f.A.data());
  cp_mat_vec(K, p, m.mu, f.mu.data());
  cp_3D_vec(K, p, p, m.sigma, f.sigma.data());
  return f;
}

// run(max_iter, options, report) with a poll that stops at its call `stop_at`
// ends with the hook's status and reason after `iterations` updates, and the
// parameters that a cap at those iterations gives. Returns the report.
template <class Run>
quorvel::LearnReport expect_stopped_at(Run run, int stop_at, int iterations) {
  PollLog log{stop_at};
  quorvel::LearnOptions options;
  options.poll = {count_and_stop, &log};
  std::vector<double> trace(64);
  quorvel::LearnReport report;
  report.capacity = 64;
  report.loglik = trace.data();
  Fit stopped = run(50, options, &report);
  EXPECT_EQ(stopped.status, QV_LEARN_STOPPED);
  EXPECT_EQ(report.stop, QV_STOP_HOOK);
  EXPECT_EQ(report.iterations, iterations);
  stopped.status = 0;
  EXPECT_TRUE(SameParameters(stopped, run(iterations, quorvel::LearnOptions{}, nullptr)));
  report.loglik = nullptr;
  return report;
}

}  // namespace

// Blocks with a poll between them give the one-call passes' bits, validation
// included, and a stop asked between blocks keeps the parameters of the last
// completed iteration: the ones a cap at that iteration returns.
TEST(LearnPoll, MixtureBlocksKeepTheBitsAndAStopKeepsTheLastIteration) {
  LargeMixture d;
  for (bool validation : {false, true}) {
    SCOPED_TRACE(validation ? "with validation" : "without validation");
    std::vector<double> plain_trace(8), polled_trace(8);
    quorvel::LearnReport plain_report, polled_report;
    plain_report.capacity = polled_report.capacity = 8;
    plain_report.loglik = plain_trace.data();
    polled_report.loglik = polled_trace.data();
    const Fit plain = d.run(validation, 3, quorvel::LearnOptions{}, &plain_report);
    PollLog never{-1};
    quorvel::LearnOptions options;
    options.poll = {count_and_stop, &never};
    const Fit polled = d.run(validation, 3, options, &polled_report);
    EXPECT_TRUE(SameParameters(polled, plain));
    EXPECT_TRUE(SameVector(polled_trace, plain_trace));
    EXPECT_EQ(polled_report.stop, plain_report.stop);
    // Two polls per training pass of three blocks, one per validation pass of two.
    EXPECT_EQ(never.calls, 4 * (2 + (validation ? 1 : 0)));
  }
  // The fifth poll is in the third iteration's E-step (after two updates).
  auto run = [&d](int max_iter, const quorvel::LearnOptions& options, quorvel::LearnReport* report) {
    return d.run(false, max_iter, options, report);
  };
  EXPECT_EQ(expect_stopped_at(run, 4, 2).n_loglik, 2);  // the stopped pass gives no log-likelihood
}

// The diag, spherical and tied fits run through the same models: their passes
// poll between blocks too, keep their bits, and a stop within a pass keeps the
// last completed iteration.
TEST(LearnPoll, FamilyFitsPollWithinTheirPasses) {
  LargeMixture d;
  for (quorvel::Family f : qvtest::registered_families()) {
    SCOPED_TRACE(static_cast<int>(f));
    auto run = [&](int max_iter, const quorvel::LearnOptions& options, quorvel::LearnReport* report) {
      qvtest::Mat mu(d.K, d.p), var(d.K, d.p, 1.5), tied(d.p, d.p);
      std::vector<double> sph(d.K, 1.5);
      for (int a = 0; a < d.p; ++a)
        for (int b = 0; b < d.p; ++b) tied[a][b] = a == b ? 1.5 : 0.2;
      mu[0][0] = -0.5, mu[0][1] = 0.1, mu[1][0] = 0.4, mu[1][1] = -0.2;
      Fit fit;
      fit.pi = {0.5, 0.5};
      qvtest::Column sph_rows(sph);
      const quorvel::Covariances cov{f, nullptr,
                                     qvtest::family_par(f, var.get(), sph_rows.get(), tied.get())};
      fit.status = quorvel::gmm_family_learn(d.X.get(), nullptr, d.N, 0, d.K, d.p, fit.pi.data(), mu.get(), cov, 0.0,
                                             quorvel::StopRules{0.0, kInf, 0, max_iter, 0}, options, report);
      fit.mu.assign(d.K * d.p, 0);
      cp_mat_vec(d.K, d.p, mu.get(), fit.mu.data());
      const qvtest::ParShape shape = qvtest::par_shape(f);
      fit.sigma = shape == qvtest::ParShape::per_component ? sph : std::vector<double>(d.K * d.p);
      if (shape == qvtest::ParShape::per_dimension) cp_mat_vec(d.K, d.p, var.get(), fit.sigma.data());
      if (shape == qvtest::ParShape::shared) {
        fit.sigma.assign(d.p * d.p, 0);
        cp_mat_vec(d.p, d.p, tied.get(), fit.sigma.data());
      }
      return fit;
    };
    PollLog never{-1};
    quorvel::LearnOptions options;
    options.poll = {count_and_stop, &never};
    EXPECT_TRUE(SameParameters(run(3, options, nullptr), run(3, quorvel::LearnOptions{}, nullptr)));
    EXPECT_EQ(never.calls, 4 * 2);  // two polls in each of the four training passes of three blocks
    EXPECT_EQ(expect_stopped_at(run, 4, 2).n_loglik, 2);  // the fifth poll: the third iteration's E-step
  }
}

// Baum-Welch polls between groups of sequences: seven short sequences make two
// groups. The bits stay, and a stop keeps the last completed iteration.
TEST(LearnPoll, HmmPollsBetweenGroupsOfSequences) {
  HmmData d;
  const int N = d.len[0] + d.len[1], nseq = 7;
  std::vector<int> len(nseq, 15);
  qvtest::Mat X(N, d.p);
  std::vector<double> Xf = d.X;
  cp_vec_mat(N, d.p, Xf.data(), X);
  std::vector<Matrix> seqs(nseq);
  for (int s = 0; s < nseq; ++s) seqs[s] = X.get() + 15 * s;
  auto run = [&](int max_iter, const quorvel::LearnOptions& options, quorvel::LearnReport* report) {
    qvtest::Model m(d.K, d.p);
    d.start(m);
    const int status = quorvel::hmm_learn(seqs.data(), nullptr, nseq, 0, len.data(), nullptr, d.K, d.p, m.pi, m.A,
                                          m.mu, m.sigma, 0.0, kInf, 0, max_iter, 0, options, report);
    return hmm_fit_of(m, d.K, d.p, status);
  };
  PollLog never{-1};
  quorvel::LearnOptions options;
  options.poll = {count_and_stop, &never};
  EXPECT_TRUE(SameParameters(run(3, options, nullptr), run(3, quorvel::LearnOptions{}, nullptr)));
  EXPECT_EQ(never.calls, 4);  // one between the two groups of each of the four E-steps
  expect_stopped_at(run, 2, 2);
  // The same for the families' emissions, through the same model.
  for (quorvel::Family f : qvtest::registered_families()) {
    SCOPED_TRACE(static_cast<int>(f));
    auto frun = [&](int max_iter, const quorvel::LearnOptions& opts, quorvel::LearnReport* report) {
      qvtest::Model m(d.K, d.p);
      d.start(m);
      qvtest::Mat var(d.K, d.p, 1.0), tied(d.p, d.p, 0.0);
      std::vector<double> sph(d.K, 1.0);
      for (int a = 0; a < d.p; ++a) tied[a][a] = 1.0;
      qvtest::Column sph_rows(sph);
      const quorvel::Covariances cov{f, nullptr,
                                     qvtest::family_par(f, var.get(), sph_rows.get(), tied.get())};
      quorvel::FamilyEmissions em(15, d.K, d.p, m.mu, cov, false);
      const int status = quorvel::hmm_learn_with(seqs.data(), nullptr, nseq, 0, len.data(), nullptr, d.K, d.p, m.pi,
                                                 m.A, em, 0.0, quorvel::StopRules{0.0, kInf, 0, max_iter, 0}, opts,
                                                 report);
      Fit fit = hmm_fit_of(m, d.K, d.p, status);
      fit.sigma = sph;
      const qvtest::ParShape shape = qvtest::par_shape(f);
      if (shape == qvtest::ParShape::per_dimension) {
        fit.sigma.assign(d.K * d.p, 0);
        cp_mat_vec(d.K, d.p, var.get(), fit.sigma.data());
      } else if (shape == qvtest::ParShape::shared) {
        fit.sigma.assign(d.p * d.p, 0);
        cp_mat_vec(d.p, d.p, tied.get(), fit.sigma.data());
      }
      return fit;
    };
    PollLog fnever{-1};
    quorvel::LearnOptions fopts;
    fopts.poll = {count_and_stop, &fnever};
    EXPECT_TRUE(SameParameters(frun(3, fopts, nullptr), frun(3, quorvel::LearnOptions{}, nullptr)));
    EXPECT_EQ(fnever.calls, 4);
    expect_stopped_at(frun, 2, 2);
  }
}

// One sequence longer than a segment of the polled pass (65 536 steps) goes
// segment by segment with the poll between them: the emissions, the forward
// and backward steps and the posteriors each in three segments. The bits stay,
// and a stop keeps the last completed iteration.
TEST(LearnPoll, HmmPollsWithinOneLongSequence) {
  constexpr int K = 3, p = 2, T = 140000;
  qvtest::Model truth(K, p);
  qvtest::three_state(truth);
  qvtest::Mat X(T, p);
  qvtest::simulate(truth, T, 3, X);
  Matrix seqs[1] = {X.get()};
  int len[1] = {T};
  // A validation sequence of two segments, run only where asked.
  constexpr int Tval = 70000;
  qvtest::Mat V(Tval, p);
  qvtest::simulate(truth, Tval, 4, V);
  Matrix val[1] = {V.get()};
  int val_len[1] = {Tval};
  bool validating = false;
  auto run = [&](int max_iter, const quorvel::LearnOptions& options, quorvel::LearnReport* report) {
    qvtest::Model m(K, p);
    qvtest::three_state(m);
    for (int k = 0; k < K; ++k) {
      m.pi[k] = 1.0 / K;
      for (int j = 0; j < K; ++j) m.A[k][j] = k == j ? 0.6 : 0.2;
      for (int d = 0; d < p; ++d) m.mu[k][d] = 0.5 * m.mu[k][d];
    }
    // min_iter holds the validation rule off: every iteration runs.
    const int status = quorvel::hmm_learn(seqs, validating ? val : nullptr, 1, validating ? 1 : 0, len, val_len, K,
                                          p, m.pi, m.A, m.mu, m.sigma, 0.0, kInf, 50, max_iter, 0, options, report);
    return hmm_fit_of(m, K, p, status);
  };
  std::vector<double> plain_trace(4), polled_trace(4);
  quorvel::LearnReport plain_report, polled_report;
  plain_report.capacity = polled_report.capacity = 4;
  plain_report.loglik = plain_trace.data();
  polled_report.loglik = polled_trace.data();
  const Fit plain = run(2, quorvel::LearnOptions{}, &plain_report);
  PollLog never{-1};
  quorvel::LearnOptions options;
  options.poll = {count_and_stop, &never};
  EXPECT_TRUE(SameParameters(run(2, options, &polled_report), plain));
  EXPECT_TRUE(SameVector(polled_trace, plain_trace));
  // Per E-step: three emission segments, three forward, three backward, and
  // two between the three posterior segments.
  EXPECT_EQ(never.calls, 3 * 11);
  // The 17th poll is in the second E-step's forward steps (after one update).
  expect_stopped_at(run, 16, 1);

  // With validation, each validation pass polls once between the segments of
  // its emissions and once between those of its forward steps.
  validating = true;
  std::vector<double> plain_val(4), polled_val(4);
  plain_report.val_loglik = plain_val.data();
  polled_report.val_loglik = polled_val.data();
  const Fit plain_v = run(2, quorvel::LearnOptions{}, &plain_report);
  PollLog never_v{-1};
  options.poll = {count_and_stop, &never_v};
  EXPECT_TRUE(SameParameters(run(2, options, &polled_report), plain_v));
  EXPECT_TRUE(SameVector(polled_val, plain_val));
  EXPECT_TRUE(SameVector(polled_trace, plain_trace));
  EXPECT_EQ(never_v.calls, 3 * (2 + 11));
  // The 15th poll is in the second validation pass's forward steps.
  expect_stopped_at(run, 14, 1);
}

// ---- The learner entries' counts ------------------------------------------------

namespace {

// The start of a family's parameters for K = 2, p = 2 in the host's shape.
std::vector<double> entry_cov(int family) {
  if (family == 0) return {1.0, 1.0, 0.1, 0.1, 0.1, 0.1, 1.0, 1.0};
  if (!quorvel::known_family(family)) return {1.0, 0.1, 0.1, 1.0};
  switch (qvtest::par_shape(static_cast<quorvel::Family>(family))) {
    case qvtest::ParShape::per_dimension: return {1.0, 1.0, 1.0, 1.0};
    case qvtest::ParShape::per_component: return {1.0, 1.0};
    default: return {1.0, 0.1, 0.1, 1.0};
  }
}

struct EntryFit {
  std::vector<double> pi, mu, cov, A, trace;
  int status = -9, iterations = -9, stop = -9, n_trace = -9;
};

EntryFit gmm_entry(const MixtureData& d, int family, int N, int Nval, bool with_xval) {
  EntryFit f;
  std::vector<double> X = d.X, V = d.V, mu0 = d.mu0, cov0 = entry_cov(family), pi0 = d.pi0, vtr(8);
  f.pi.assign(d.K, -1);
  f.mu.assign(d.K * d.p, -1);
  f.cov.assign(cov0.size(), -1);
  f.trace.assign(8, -1);
  int K = d.K, p = d.p, fam = family, min_iter = 0, max_iter = 3, debug = 0, threads = 1, cap = 8, n_val = 0,
      progress = 0;
  double lambda = 0.0, tol = 0.0, LLstop = kInf;
  qv_learn_gmm(X.data(), with_xval ? V.data() : nullptr, &N, &Nval, &K, &p, &fam, mu0.data(), cov0.data(),
               pi0.data(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug, f.pi.data(), f.mu.data(),
               f.cov.data(), &f.status, &threads, &f.iterations, &f.stop, f.trace.data(), vtr.data(), &cap,
               &f.n_trace, &n_val, &progress, &library_rule);
  return f;
}

EntryFit hmm_entry(const HmmData& d, int family, int nseq, int nval, bool with_xval) {
  EntryFit f;
  std::vector<double> X = d.X, V = d.V, pi0 = d.pi0, A0 = d.A0, mu0 = d.mu0, cov0 = entry_cov(family), vtr(8);
  if (family == 0) cov0 = d.s0;
  std::vector<int> len = d.len, val_len = d.val_len;
  f.pi.assign(d.K, -1);
  f.A.assign(d.K * d.K, -1);
  f.mu.assign(d.K * d.p, -1);
  const qvtest::ParShape shape = family == 0 || !quorvel::known_family(family)
                                     ? qvtest::ParShape::shared
                                     : qvtest::par_shape(static_cast<quorvel::Family>(family));
  if (shape == qvtest::ParShape::per_dimension) cov0.assign(d.K * d.p, 1.0);
  if (shape == qvtest::ParShape::per_component) cov0.assign(d.K, 1.0);
  f.cov.assign(cov0.size(), -1);
  f.trace.assign(8, -1);
  int K = d.K, p = d.p, fam = family, min_iter = 0, max_iter = 3, debug = 0, threads = 1, cap = 8, n_val = 0,
      progress = 0;
  double lambda = 0.0, tol = 0.0, LLstop = kInf;
  qv_learn_hmm(X.data(), with_xval ? V.data() : nullptr, &nseq, &nval, len.data(), with_xval ? val_len.data() : nullptr,
               &K, &p, &fam, pi0.data(), A0.data(), mu0.data(), cov0.data(), &lambda, &tol, &LLstop, &min_iter,
               &max_iter, &debug, f.pi.data(), f.A.data(), f.mu.data(), f.cov.data(), &f.status, &threads,
               &f.iterations, &f.stop, f.trace.data(), vtr.data(), &cap, &f.n_trace, &n_val, &progress, &library_rule);
  return f;
}

bool all_finite(const std::vector<double>& v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

}  // namespace

// Counts R never sends reach the entries as they reach the exported learners:
// no training point is a status, a validation count without validation data
// is no validation, and an unknown family touches nothing, for every family.
TEST(LearnEntries, CountsAreCheckedAsTheExportedLearnersCheckThem) {
  MixtureData m;
  HmmData h;
  std::vector<int> families = {0};  // full, then every registered family
  for (quorvel::Family f : qvtest::registered_families()) families.push_back(static_cast<int>(f));
  for (int family : families) {
    SCOPED_TRACE(family);
    const EntryFit none = gmm_entry(m, family, 0, 0, false);
    EXPECT_EQ(none.status, QV_GMM_EMPTY_COMPONENT);
    EXPECT_EQ(none.stop, QV_STOP_FAILED);
    EXPECT_TRUE(all_finite(none.pi) && all_finite(none.mu) && all_finite(none.cov));
    const EntryFit plain = gmm_entry(m, family, m.N, 0, false), counted = gmm_entry(m, family, m.N, 5, false);
    EXPECT_EQ(counted.status, plain.status);
    EXPECT_TRUE(SameVector(counted.pi, plain.pi) && SameVector(counted.mu, plain.mu) &&
                SameVector(counted.cov, plain.cov) && SameVector(counted.trace, plain.trace));
    const EntryFit hplain = hmm_entry(h, family, 2, 0, false), hcounted = hmm_entry(h, family, 2, 1, false);
    EXPECT_EQ(hplain.status, QV_HMM_OK);
    EXPECT_EQ(hcounted.status, hplain.status);
    EXPECT_TRUE(SameVector(hcounted.A, hplain.A) && SameVector(hcounted.mu, hplain.mu) &&
                SameVector(hcounted.cov, hplain.cov) && SameVector(hcounted.trace, hplain.trace));
    EXPECT_EQ(hmm_entry(h, family, 0, 0, false).status, QV_HMM_NO_STEPS);
  }
  // Below full, and the code after the last registered family.
  for (int family : {-1, static_cast<int>(quorvel::registered_families().size()) + 1}) {
    const EntryFit g = gmm_entry(m, family, m.N, 0, false), hm = hmm_entry(h, family, 2, 0, false);
    for (const EntryFit* f : {&g, &hm}) {
      EXPECT_EQ(f->status, QV_UNKNOWN_FAMILY);
      EXPECT_EQ(f->stop, QV_STOP_FAILED);
      EXPECT_EQ(f->iterations, 0);
      EXPECT_TRUE(SameVector(f->mu, std::vector<double>(f->mu.size(), -1.0)));  // nothing written
    }
  }
}
