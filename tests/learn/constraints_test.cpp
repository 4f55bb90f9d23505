// The learners' constraints (learn/constraints.hpp): weights of exactly 1 keep
// the unweighted bits for every family, held groups keep their starting bits,
// a structural zero of the transitions stays +0.0, weighted fits have the same
// bits for any thread count; the weighted k-means, cluster moments and sums
// against their plain loops. Linked with the static library only: the entries
// are hidden in the shared one.
#include <cmath>
#include <limits>
#include <vector>

#include "families/registered.hpp"
#include "package.h"
#include "learn/kmeans.hpp"
#include "reference/criteria.hpp"
#include "reference/kmeans.hpp"
#include "support.hpp"

namespace {

using qvtest::SameBits;

// No prior: the constrained entries' last arguments, not read.
int no_map = 0;
// The one array serves as all three prior arguments. The runs with map set to 1 pass it too, since
// those calls are expected to be refused before a prior is read.
double no_prior[4] = {0.0, 0.0, 0.0, 0.0};

::testing::AssertionResult SameVector(const std::vector<double>& got, const std::vector<double>& want) {
  // The sizes are compared first, so the loop can index both vectors, and fits whose traces differ
  // in length fail here.
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
  // Stops at the first differing entry and calls SameBits again there, to extend its own failure
  // message with the index.
  for (size_t i = 0; i < got.size(); ++i)
    if (!SameBits(got[i], want[i])) return SameBits(got[i], want[i]) << " at " << i;
  return ::testing::AssertionSuccess();
}

// The covariance parameters of a family's start, in its host shape: full K x p
// x p (library layout), diag K x p, spherical K, tied p x p.
std::vector<double> start_covariances(int family, int K, int p) {
  if (family == 0) {
    // Group k gets (1 + 0.5 k) times the identity, so the groups start with different spreads.
    // Entry (k, a, a) lies at k + a K + a K p: for K = p = 2 the last one, k = a = 1, is at 1 + 2
    // + 4 = 7 of 8.
    std::vector<double> s(static_cast<size_t>(K) * p * p, 0.0);
    for (int k = 0; k < K; ++k)
      for (int a = 0; a < p; ++a) s[k + static_cast<size_t>(a) * K + static_cast<size_t>(a) * K * p] = 1.0 + 0.5 * k;
    return s;
  }
  const quorvel::Family f = static_cast<quorvel::Family>(family);
  const quorvel::CovarianceFamily& strategy = quorvel::covariance_family(f);
  // The other families state their own storage size, so a newly registered one needs no change
  // here as long as one of the two fillings below suits its shape.
  std::vector<double> s(static_cast<size_t>(strategy.rows(K, p)) * strategy.columns(K, p), 0.0);
  // A shared p x p matrix needs zeros off its diagonal, so just the diagonal is set. In the
  // remaining shapes each stored number is a variance and all can take the same value.
  if (qvtest::par_shape(f) == qvtest::ParShape::shared) {
    for (int a = 0; a < p; ++a) s[a + static_cast<size_t>(a) * p] = 1.3;
  } else {
    for (double& v : s) v = 1.2;
  }
  return s;
}

// What one mixture fit returned. The status starts at -9 and the iterations at -1, so an entry
// that failed to write them is not taken for a success.
struct MixRun {
  std::vector<double> pi, mu, cov, trace;
  int status = -9, iterations = -1;
};

// Two groups in the plane (N points), the constrained entry with the given
// weights (null: none) and held bits.
MixRun run_mixture(int family, const double* weights, int fixed, int max_iter = 6, int threads = 1, int map = 0) {
  const int N = 300, p = 2, K = 2;
  // The fixed seed gives each call the same points, which is what lets the tests compare separate
  // runs bit for bit.
  qvtest::Lcg rng(21);
  std::vector<double> X(N * p);
  for (int i = 0; i < N; ++i) {
    // Points are stored by column: the first coordinate in X[0..N-1], the second after it. Odd
    // points scatter around (2.5, 1), even ones around (-1, 0).
    X[i] = (i % 2 ? 2.5 : -1.0) + 0.8 * rng.normal();
    X[i + N] = (i % 2 ? 1.0 : 0.0) + 0.6 * rng.normal();
  }
  // The means are K x p by column too, so the groups start at (-0.5, 0.2) and (2, 0.7). The test
  // of held groups repeats these numbers as literals; change both together.
  std::vector<double> mu0{-0.5, 2.0, 0.2, 0.7}, pi0{0.45, 0.55};
  std::vector<double> cov0 = start_covariances(family, K, p);
  MixRun r;
  // The outputs are filled with -1 before the call, and the refusal test relies on finding that
  // value to show that nothing was written.
  r.pi.assign(K, -1);
  r.mu.assign(K * p, -1);
  r.cov.assign(cov0.size(), -1);
  // The traces get two places more than the iteration limit, 8 for the default of 6; the entry is
  // told this capacity and reports how many it used.
  int cap = max_iter + 2;
  r.trace.assign(cap, -1);
  std::vector<double> val(cap);
  // Without weights a single dummy element keeps the pointer valid, and the flag has, set from the
  // same null test, tells the entry that there are none.
  std::vector<double> w = weights != nullptr ? std::vector<double>(weights, weights + N) : std::vector<double>(1, 0.0);
  int n = N, nval = 0, k = K, dims = p, fam = family, debug = 0, min_iter = 0, mx = max_iter, th = threads;
  int stop = 0, n_trace = 0, n_val = 0, progress = 0, rule = QV_RULE_LIBRARY, has = weights != nullptr, bits = fixed;
  double lambda = 0.0, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
  qv_learn_gmm_constrained(X.data(), nullptr, &n, &nval, &k, &dims, &fam, mu0.data(), cov0.data(), pi0.data(), &lambda,
                           &tol, &LLstop, &min_iter, &mx, &debug, r.pi.data(), r.mu.data(), r.cov.data(), &r.status,
                           &th, &r.iterations, &stop, r.trace.data(), val.data(), &cap, &n_trace, &n_val, &progress,
                           &rule, w.data(), &has, &bits, &map, no_prior, no_prior, no_prior);
  // Cuts the trace to the entries reported as written, so comparisons never meet the -1 filling
  // and a refused call shows an empty trace.
  r.trace.resize(n_trace);
  return r;
}

// Family 0, the full covariance, is put in by hand ahead of the registered ones, matching its
// separate branch in start_covariances.
std::vector<int> every_family() {
  std::vector<int> fs{0};
  for (quorvel::Family f : qvtest::registered_families()) fs.push_back(static_cast<int>(f));
  return fs;
}

TEST(ConstrainedMixture, WeightsOfOneKeepTheUnweightedBitsForEveryFamily) {
  // The length must equal N in run_mixture, which copies that many weights from the bare pointer.
  const std::vector<double> ones(300, 1.0);
  for (int family : every_family()) {
    const MixRun plain = run_mixture(family, nullptr, 0), weighted = run_mixture(family, ones.data(), 0);
    ASSERT_EQ(plain.status, 0) << family;
    EXPECT_EQ(weighted.status, plain.status);
    EXPECT_EQ(weighted.iterations, plain.iterations);
    EXPECT_TRUE(SameVector(weighted.pi, plain.pi)) << family;
    EXPECT_TRUE(SameVector(weighted.mu, plain.mu)) << family;
    EXPECT_TRUE(SameVector(weighted.cov, plain.cov)) << family;
    EXPECT_TRUE(SameVector(weighted.trace, plain.trace)) << family;
  }
}

TEST(ConstrainedMixture, HeldGroupsKeepTheirStartingBitsAndWeightsThreadAlike) {
  std::vector<double> w(300);
  qvtest::Lcg rng(4);
  // These weights are not whole numbers and do not sum to the number of points, so a fit that took
  // either for granted would show.
  for (double& v : w) v = 3.0 * rng.uniform();
  for (int family : every_family()) {
    const MixRun free_fit = run_mixture(family, w.data(), 0);
    // The two held runs complement each other: the first fixes the means and frees the rest, the
    // second leaves the means alone free to move.
    const MixRun means = run_mixture(family, w.data(), QV_HOLD_MEANS);
    const MixRun rest = run_mixture(family, w.data(), QV_HOLD_WEIGHTS | QV_HOLD_COVARIANCES);
    ASSERT_EQ(means.status, 0) << family;
    ASSERT_EQ(rest.status, 0) << family;
    EXPECT_TRUE(SameVector(means.mu, {-0.5, 2.0, 0.2, 0.7})) << family;
    // Guards against a hold that merely restores the means at the end: the covariances must have
    // been estimated around the held means and so differ from the free fit's.
    EXPECT_FALSE(SameVector(means.cov, free_fit.cov)) << family;
    EXPECT_TRUE(SameVector(rest.pi, {0.45, 0.55})) << family;
    EXPECT_TRUE(SameVector(rest.cov, start_covariances(family, 2, 2))) << family;
    // Every held run still raises the log-likelihood.
    for (const MixRun* r : {&means, &rest})
      for (size_t i = 1; i < r->trace.size(); ++i) EXPECT_GE(r->trace[i], r->trace[i - 1] - 1e-9) << family;
    // Six iterations as before but four threads; the run to match is the one-thread fit with the
    // same weights and the same hold.
    const MixRun threaded = run_mixture(family, w.data(), QV_HOLD_MEANS, 6, 4);
    EXPECT_TRUE(SameVector(threaded.cov, means.cov)) << family;
    EXPECT_TRUE(SameVector(threaded.trace, means.trace)) << family;
  }
}

// The chain's counterpart of MixRun, with the transitions A added, stored K x K by column.
struct ChainRun {
  std::vector<double> pi, A, mu, cov, trace;
  int status = -9;
};

// Six sequences of a three-state chain whose start has structural zeros.
ChainRun run_chain(int family, const double* weights, int fixed, int threads = 1, int map = 0) {
  const int nseq = 6, T = 80, p = 1, K = 3;
  qvtest::Lcg rng(8);
  std::vector<double> X(nseq * T);
  // Sequences lie one after another, T values each. The level is 0 up to t = 24, 3 up to t = 54
  // and 6 from there on, so the data pass through the three states in order.
  for (int s = 0; s < nseq; ++s)
    for (int t = 0; t < T; ++t) X[s * T + t] = (t < 25 ? 0.0 : (t < 55 ? 3.0 : 6.0)) + rng.normal();
  std::vector<int> len(nseq, T);
  // Read by column, the rows of A0 are (0.9, 0.1, 0), (0, 0.9, 0.1) and (0, 0, 1): the chain
  // starts in the first state, can stay or move one state on, and never leaves the third.
  std::vector<double> pi0{1.0, 0.0, 0.0}, A0{0.9, 0.0, 0.0, 0.1, 0.9, 0.0, 0.0, 0.1, 1.0}, mu0{0.5, 2.5, 5.5};
  std::vector<double> cov0 = start_covariances(family, K, p);
  ChainRun r;
  r.pi.assign(K, -1);
  r.A.assign(K * K, -1);
  r.mu.assign(K * p, -1);
  r.cov.assign(cov0.size(), -1);
  int cap = 10;
  r.trace.assign(cap, -1);
  // A chain's weights count whole sequences, so nseq values are copied, six here, and not one for
  // each observation.
  std::vector<double> val(cap), w = weights != nullptr ? std::vector<double>(weights, weights + nseq)
                                                       : std::vector<double>(1, 0.0);
  int ns = nseq, nv = 0, k = K, dims = p, fam = family, debug = 0, min_iter = 0, mx = 8, th = threads, it = 0;
  int stop = 0, n_trace = 0, n_val = 0, progress = 0, rule = QV_RULE_LIBRARY, has = weights != nullptr, bits = fixed;
  double lambda = 0.0, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
  // There is no validation set: nv is 0, and these two variables just give the entry valid
  // addresses for its data and lengths.
  double none = 0.0;
  int none_len = 0;
  qv_learn_hmm_constrained(X.data(), &none, &ns, &nv, len.data(), &none_len, &k, &dims, &fam, pi0.data(), A0.data(),
                           mu0.data(), cov0.data(), &lambda, &tol, &LLstop, &min_iter, &mx, &debug, r.pi.data(),
                           r.A.data(), r.mu.data(), r.cov.data(), &r.status, &th, &it, &stop, r.trace.data(),
                           val.data(), &cap, &n_trace, &n_val, &progress, &rule, w.data(), &has, &bits, &map, no_prior,
                           no_prior, no_prior);
  r.trace.resize(n_trace);
  return r;
}

// A prior has no MAP step for weighted points or held means and covariances:
// the entries refuse such a call, read no prior and write no parameter.
TEST(ConstrainedMap, WeightsOrHeldMeansOrCovariancesWithAPriorAreRefused) {
  // One weight for each of the 300 points of run_mixture and one for each of the six sequences of
  // run_chain.
  const std::vector<double> mix_w(300, 2.0), seq_w(6, 2.0);
  struct Case {
    bool weighted;
    int fixed;
  };
  // Weights alone, held means alone, held covariances alone, then weights together with a hold.
  // Holding the mixture weights by itself is not among the refused cases.
  for (const Case c : {Case{true, 0}, Case{false, QV_HOLD_MEANS}, Case{false, QV_HOLD_COVARIANCES},
                       Case{true, QV_HOLD_WEIGHTS | QV_HOLD_MEANS}}) {
    for (int family : every_family()) {
      const MixRun m = run_mixture(family, c.weighted ? mix_w.data() : nullptr, c.fixed, 6, 1, 1);
      EXPECT_EQ(m.status, QV_UNSUPPORTED_CONSTRAINTS) << family << " bits " << c.fixed;
      EXPECT_TRUE(m.trace.empty());
      // The helpers filled these vectors with -1, so any other bits would mean that the refused
      // call had written a parameter.
      for (const auto* v : {&m.pi, &m.mu, &m.cov})
        for (double x : *v) EXPECT_TRUE(SameBits(x, -1.0));
      const ChainRun h = run_chain(family, c.weighted ? seq_w.data() : nullptr, c.fixed, 1, 1);
      EXPECT_EQ(h.status, QV_UNSUPPORTED_CONSTRAINTS) << family << " bits " << c.fixed;
      EXPECT_TRUE(h.trace.empty());
      for (const auto* v : {&h.pi, &h.A, &h.mu, &h.cov})
        for (double x : *v) EXPECT_TRUE(SameBits(x, -1.0));
    }
  }
}

TEST(ConstrainedChain, ZerosStayPositiveZeroAndWeightsThreadAlike) {
  // One weight for each sequence. The 0.0 gives the fourth sequence no say in the fit, which must
  // still succeed and thread alike.
  const std::vector<double> w{1.0, 2.0, 0.5, 0.0, 1.5, 3.0};
  for (int family : every_family()) {
    // The cast gives both elements of the list the same type; a bare nullptr would leave the
    // loop's type impossible to deduce.
    for (const double* weights : {static_cast<const double*>(nullptr), w.data()}) {
      const ChainRun one = run_chain(family, weights, 0, 1);
      ASSERT_EQ(one.status, 0) << family;
      // Column-major: (i, j) at i + 3 j; the start's zeros are (1,0), (2,0), (2,1), (0,2).
      for (int e : {1, 2, 5, 6}) EXPECT_TRUE(SameBits(one.A[e], 0.0)) << family << " entry " << e;
      // The start gives the second and third state probability 0, and that too must stay a
      // positive zero: SameBits would tell -0.0 from 0.0, an ordinary comparison would not.
      EXPECT_TRUE(SameBits(one.pi[1], 0.0));
      EXPECT_TRUE(SameBits(one.pi[2], 0.0));
      const ChainRun four = run_chain(family, weights, 0, 4);
      EXPECT_TRUE(SameVector(four.A, one.A)) << family;
      EXPECT_TRUE(SameVector(four.cov, one.cov)) << family;
      EXPECT_TRUE(SameVector(four.trace, one.trace)) << family;
    }
    // Holds transitions and means together in a weighted fit. The two literals below repeat A0 and
    // mu0 of run_chain and must change with them.
    const ChainRun held = run_chain(family, w.data(), QV_HOLD_TRANSITIONS | QV_HOLD_MEANS);
    EXPECT_TRUE(SameVector(held.A, {0.9, 0.0, 0.0, 0.1, 0.9, 0.0, 0.0, 0.1, 1.0})) << family;
    EXPECT_TRUE(SameVector(held.mu, {0.5, 2.5, 5.5})) << family;
  }
}

TEST(ConstrainedChain, WeightsOfOneKeepTheBitsOfOneSequence) {
  // One sequence: its weighted log-likelihood is its own, so every bit is the unweighted fit's.
  const int T = 200, K = 2;
  qvtest::Lcg rng(2);
  std::vector<double> X(T);
  // The level switches between 0 and 2 every 20 steps, so the 200 observations visit both states
  // five times.
  for (int t = 0; t < T; ++t) X[t] = ((t / 20) % 2 ? 2.0 : 0.0) + rng.normal();
  // Runs the same fit with or without the weight of 1 and returns all results as one vector. The
  // weight is passed in both cases; has alone decides whether it counts.
  auto run = [&](bool weighted) {
    std::vector<double> pi0{0.5, 0.5}, A0{0.8, 0.2, 0.2, 0.8}, mu0{0.3, 1.7}, cov0{1.0, 1.0};
    std::vector<double> pi(K), A(K * K), mu(K), cov(K), trace(12), val(12), w{1.0};
    int ns = 1, nv = 0, len = T, none_len = 0, k = K, p = 1, fam = 0, debug = 0, min_iter = 0, mx = 10, th = 1;
    int status = -1, it = 0, stop = 0, cap = 12, n_trace = 0, n_val = 0, progress = 0, rule = QV_RULE_LIBRARY;
    int has = weighted, bits = 0;
    double lambda = 0.0, tol = 0.0, LLstop = std::numeric_limits<double>::infinity(), none = 0.0;
    qv_learn_hmm_constrained(X.data(), &none, &ns, &nv, &len, &none_len, &k, &p, &fam, pi0.data(), A0.data(),
                             mu0.data(), cov0.data(), &lambda, &tol, &LLstop, &min_iter, &mx, &debug, pi.data(),
                             A.data(), mu.data(), cov.data(), &status, &th, &it, &stop, trace.data(), val.data(), &cap,
                             &n_trace, &n_val, &progress, &rule, w.data(), &has, &bits, &no_map, no_prior,
                           no_prior, no_prior);
    trace.resize(n_trace);
    // Parameters come first and the trace, whose length can vary, last, so runs that stop at
    // different iterations already differ in size.
    std::vector<double> all = pi;
    for (const auto* v : {&A, &mu, &cov, &trace}) all.insert(all.end(), v->begin(), v->end());
    return all;
  };
  EXPECT_TRUE(SameVector(run(true), run(false)));
}

TEST(WeightedKmeans, MatchesThePlainLoopsOnEveryThreadCount) {
  struct Case {
    int N, p, K, max_iter;
    double tol;
  };
  // The cases cover as many clusters as points, a single column, a positive tolerance, and an
  // iteration limit of 0, where the result rests on the starting step.
  for (const Case c : {Case{5, 2, 5, 100, 0.0}, Case{777, 1, 4, 100, 0.0}, Case{1031, 7, 6, 100, 1e-4},
                       Case{2500, 3, 9, 300, 0.0}, Case{900, 5, 3, 0, 0.0}}) {
    qvtest::Lcg rng(c.N + c.p);
    std::vector<double> X(static_cast<size_t>(c.N) * c.p), w(c.N), u(c.K);
    for (double& v : X) v = 2.0 * rng.normal();
    // Every seventh point, 3, 10, 17 and so on, weighs nothing. The five-point case is spared: a
    // zero at point 3 would leave four weighted points for five clusters.
    for (int i = 0; i < c.N; ++i) w[i] = c.N > 10 && i % 7 == 3 ? 0.0 : 0.1 + 4.0 * rng.uniform();
    // The random numbers are drawn beforehand, one for each cluster, and handed to both
    // implementations, so neither has a generator of its own that could differ.
    for (double& v : u) v = rng.uniform();
    std::vector<int> want_labels;
    std::vector<double> want_centers;
    int want_iter = -1;
    ASSERT_EQ(qvref::kmeans_weighted(X, c.N, c.p, c.K, u, w, c.tol, c.max_iter, want_labels, want_centers, &want_iter),
              0);
    for (int threads : {1, 3}) {
      // Fresh labels of -1 and new centers for each thread count, so that results of the previous
      // run cannot pass for this one's.
      std::vector<int> labels(c.N, -1);
      std::vector<double> centers(static_cast<size_t>(c.K) * c.p);
      const quorvel::KmeansResult r = quorvel::kmeans(X.data(), c.N, c.p, c.K, u.data(), c.tol, c.max_iter, threads,
                                                      labels.data(), centers.data(), w.data());
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(r.iterations, want_iter);
      EXPECT_EQ(labels, want_labels);
      EXPECT_TRUE(SameVector(centers, want_centers)) << c.N << " points, " << threads << " threads";
    }
  }
}

TEST(WeightedMoments, ClustersAndSumsAsTheirPlainLoopsWithTheirStatuses) {
  const int N = 157, p = 3, K = 4;
  qvtest::Lcg rng(13);
  std::vector<double> X(N * p), w(N);
  std::vector<int> labels(N);
  for (double& v : X) v = rng.normal() * 3.0;
  for (int i = 0; i < N; ++i) {
    w[i] = rng.uniform() * 2.0;
    // Labels count from 1 and go round the four clusters: of 157 points the first cluster gets 40
    // and the others 39.
    labels[i] = 1 + i % K;
  }
  std::vector<double> prior(K), mean(K * p), cov(K * p * p), want_prior, want_mean, want_cov;
  int n = N, dims = p, k = K, status = -9;
  qv_weighted_clusters(X.data(), &n, &dims, labels.data(), &k, w.data(), prior.data(), mean.data(), cov.data(), &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(qvref::weighted_clusters(X, N, p, labels, K, w, want_prior, want_mean, want_cov), 0);
  EXPECT_TRUE(SameVector(prior, want_prior));
  EXPECT_TRUE(SameVector(mean, want_mean));
  EXPECT_TRUE(SameVector(cov, want_cov));
  // A cluster of zero weight, a label outside 1..K.
  std::vector<double> w3 = w;
  for (int i = 0; i < N; ++i)
    if (labels[i] == 3) w3[i] = 0.0;
  qv_weighted_clusters(X.data(), &n, &dims, labels.data(), &k, w3.data(), prior.data(), mean.data(), cov.data(),
                       &status);
  EXPECT_EQ(status, 3);
  std::vector<int> wrong = labels;
  // A single label of 5 among otherwise valid ones is enough for the status -1.
  wrong[10] = K + 1;
  qv_weighted_clusters(X.data(), &n, &dims, wrong.data(), &k, w.data(), prior.data(), mean.data(), cov.data(), &status);
  EXPECT_EQ(status, -1);

  double got = 0.0;
  // With n = 157 the sum covers the first column of X, so the reference gets a copy of just those
  // N values.
  qv_weighted_sum(X.data(), w.data(), &n, &got);
  EXPECT_TRUE(SameBits(got, qvref::weighted_sum(std::vector<double>(X.begin(), X.begin() + N), w)));
}

}  // namespace
