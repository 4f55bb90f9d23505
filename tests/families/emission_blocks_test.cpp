// Product emissions of categorical, count and Gaussian blocks through the package's entries:
// densities and log densities against reference/emissions.hpp bit for bit (with a Gaussian
// lead block, against the family's own densities times the factors), the passes and
// Baum-Welch identical for 1 and 3 threads, one Baum-Welch M-step against the reference
// order, and descriptions the entries refuse. Linked with the static library only.
#include <cmath>
#include <vector>

#include "package.h"
#include "reference/emissions.hpp"
#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvref::Block;
using qvtest::Lcg;
using qvtest::Mat;
using qvtest::SameBits;

// T steps of p columns, column-major as the host holds them and row-major for the
// reference: a Gaussian column, a categorical column of 3 levels, two count columns.
struct Data {
  // rows takes its size from host, so host has to stay declared before it: members are initialised
  // in declaration order, not in the order written here.
  Data(int T, int K, unsigned seed, bool far = false) : T(T), K(K), host(static_cast<size_t>(T) * p), rows(host.size()) {
    Lcg rng(seed);
    for (int t = 0; t < T; ++t) {
      // The regime flips every 30 steps (steps 0..29 give 0, 30..59 give 1, 60..89 give 0 again).
      // It shifts the Gaussian column by 2 and widens the first count column from 0..3 to 0..11,
      // so the states have something to tell apart.
      const int s = (t / 30) % 2;
      // A braced list evaluates its elements left to right, so the order of the draws, and with it
      // the data of a seed, is fixed. Levels are coded from 0.
      double v[4] = {rng.normal() + 2.0 * s, std::floor(rng.uniform() * 3.0), std::floor(rng.uniform() * (4 + 8 * s)),
                     std::floor(rng.uniform() * 6.0)};
      // Set after the draws, so the far points leave the random stream and the other values of a
      // seed unchanged. With T = 250 they fall on steps 5, 102 and 199.
      if (far && t % 97 == 5) v[2] = 1500.0;  // past the factorial table; the linear densities underflow
      // One value goes to both layouts, so the package and the reference start from the same bits.
      for (int j = 0; j < p; ++j) host[t + j * T] = rows[t * p + j] = v[j];
    }
    for (int k = 0; k < K; ++k) {
      mu.push_back(0.5 * k);
      var.push_back(1.0 + 0.25 * k);
    }
    // K x 3, column-major: level l of state k sits at k + l * K. Each state's row is divided by
    // its own sum; state 0 has 1, 2 and 0.5 over 3.5.
    probs.assign(static_cast<size_t>(K) * 3, 0.0);
    for (int k = 0; k < K; ++k) {
      const double a = 1.0 + k, b = 2.0, c = 0.5 + k * 0.5, n = a + b + c;
      probs[k] = a / n;
      probs[k + K] = b / n;
      probs[k + 2 * K] = c / n;
    }
    // Two runs of K rates, one for each count column. State 1 gets rate 0 in the second, where a
    // Poisson puts all its mass on the count 0; with K = 1 there is no such state and no zero
    // rate.
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < K; ++k) rates.push_back(k == 1 && j == 1 ? 0.0 : 1.0 + 3.0 * k + j);
  }
  static constexpr int p = 4;
  int T, K;
  std::vector<double> host, rows, mu, var, probs, rates;
};

// The blocks over all four columns (Gaussian diag lead) or the factors alone (columns 1..3 as 0..2).
std::vector<int> lead_blocks() { return {0, 0, 1, 1, 1, 1, 1, 3, 2, 2, 2, 0}; }

// The parameters lie end to end in block order: K means from 0, K variances from K, 3K
// probabilities from 2K, 2K rates from 5K, 7K values in all. The tests below index f.par by these
// offsets, so a change of order here has to be made there too.
std::vector<double> lead_par(const Data& d) {
  std::vector<double> par(d.mu);
  par.insert(par.end(), d.var.begin(), d.var.end());
  par.insert(par.end(), d.probs.begin(), d.probs.end());
  par.insert(par.end(), d.rates.begin(), d.rates.end());
  return par;
}

// The vectors come by value because the entry is handed plain pointers to them; the caller's data
// stay as they were. p is passed separately since the factors alone have 3 columns, not Data::p.
std::vector<double> obs(const Data& d, std::vector<int> blocks, std::vector<double> par, std::vector<double> X, int p,
                        int log, int* status) {
  // A block is four ints: kind, first column, number of columns, and a last one that is the
  // covariance family for a Gaussian block, the number of levels for a categorical one and 0 for
  // counts.
  int T = d.T, K = d.K, nb = static_cast<int>(blocks.size()) / 4, bad = 0;
  // -7 can be no density, so a result still holding it shows that the entry wrote nothing there;
  // the refusal test relies on this.
  std::vector<double> B(static_cast<size_t>(T) * K, -7.0);
  qv_hmm_blocks_obs(X.data(), &T, &K, &p, blocks.data(), &nb, par.data(), &log, B.data(), status, &bad);
  return B;
}

TEST(EmissionBlocks, DensitiesMatchTheReferenceOrderBitForBit) {
  for (int K : {1, 2, 5}) {
    const Data d(250, K, 11 + K, true);
    // The factors alone: drop the Gaussian column.
    std::vector<double> X3(static_cast<size_t>(d.T) * 3), R3(X3.size());
    for (int t = 0; t < d.T; ++t)
      for (int j = 0; j < 3; ++j) X3[t + j * d.T] = R3[t * 3 + j] = d.rows[t * 4 + 1 + j];
    // The columns are renumbered after the Gaussian one is dropped: the categorical block starts
    // at 0 and the counts at 1, where the full description has 1 and 2.
    std::vector<int> blocks = {1, 0, 1, 3, 2, 1, 2, 0};
    std::vector<double> par(d.probs);
    par.insert(par.end(), d.rates.begin(), d.rates.end());
    const std::vector<Block> bl = {{1, 0, 1, 3}, {2, 1, 2, 0}};
    const std::vector<std::vector<double>> bp = {d.probs, d.rates};
    for (int log : {0, 1}) {
      // Starts at -1 so that an entry which never sets its status cannot pass for a success.
      int status = -1;
      const std::vector<double> B = obs(d, blocks, par, X3, 3, log, &status);
      ASSERT_EQ(status, 0);
      const std::vector<double> want = qvref::product_density(d.T, 3, K, R3, bl, bp, {}, log != 0);
      // The package's result is column-major (t + k * T), the reference's row-major (t * K + k).
      // Comparing bits rather than values also fixes the order in which the factors are multiplied
      // or their logs added.
      for (int t = 0; t < d.T; ++t)
        for (int k = 0; k < K; ++k) ASSERT_TRUE(SameBits(B[t + k * d.T], want[t * K + k])) << t << " " << k;
    }
    // With the Gaussian lead: its family's own densities, times the factors.
    for (int log : {0, 1}) {
      int T = d.T, KK = K, p1 = 1, fam = 1, bad = 0, st = -1;
      std::vector<double> g(static_cast<size_t>(T) * K), X1(d.host.begin(), d.host.begin() + T), mu(d.mu), var(d.var);
      // The same log flag goes to the family entry, so lead holds log densities exactly when
      // product_density below is asked to work in logs.
      qv_hmm_family_obs(X1.data(), mu.data(), &fam, var.data(), &T, &KK, &p1, &log, g.data(), &st, &bad);
      ASSERT_EQ(st, 0);
      std::vector<double> lead(static_cast<size_t>(T) * K);
      for (int t = 0; t < T; ++t)
        for (int k = 0; k < K; ++k) lead[t * K + k] = g[t + k * T];
      const std::vector<Block> bl4 = {{0, 0, 1, 1}, {1, 1, 1, 3}, {2, 2, 2, 0}};
      // The Gaussian block's entry stays empty: its contribution reaches the reference already
      // evaluated, through lead.
      const std::vector<std::vector<double>> bp4 = {{}, d.probs, d.rates};
      const std::vector<double> want = qvref::product_density(T, 4, K, d.rows, bl4, bp4, lead, log != 0);
      int status = -1;
      const std::vector<double> B = obs(d, lead_blocks(), lead_par(d), d.host, 4, log, &status);
      ASSERT_EQ(status, 0);
      for (int t = 0; t < T; ++t)
        for (int k = 0; k < K; ++k) ASSERT_TRUE(SameBits(B[t + k * T], want[t * K + k])) << t << " " << k;
    }
  }
}

// Codes that name no level and values that are no count have density 0 (log -inf);
// a missing value (NaN) drops out instead (emission_missing_test.cpp).
TEST(EmissionBlocks, ValuesOutsideTheirColumnsHaveDensityZero) {
  Data d(6, 2, 3);
  const double odd[] = {-1.0, 3.0, 0.5};
  for (int i = 0; i < 3; ++i) {
    // Steps 0, 1 and 2 of the categorical column get -1, 3 and 0.5. Only host is changed, since
    // obs() is given host and rows plays no part here.
    d.host[1 * d.T + i] = odd[i];       // categorical
    // Filled backwards: step 4 gets -1, step 3 gets 2.5 and step 2 gets 0.5. Step 2 is thus bad in
    // both columns, the others in one.
    d.host[3 * d.T + 4 - i] = i == 1 ? 2.5 : odd[i];  // counts (3 is one)
  }
  int status = -1;
  const std::vector<double> B = obs(d, lead_blocks(), lead_par(d), d.host, 4, 0, &status);
  const std::vector<double> L = obs(d, lead_blocks(), lead_par(d), d.host, 4, 1, &status);
  // Step 5 keeps its ordinary values, so the loop ends before it.
  for (int t = 0; t < 5; ++t)
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(B[t + k * d.T], 0.0) << t;
      EXPECT_EQ(L[t + k * d.T], -HUGE_VAL) << t;
    }
}

TEST(EmissionBlocks, RefusesDescriptionsThatDoNotCoverTheColumns) {
  const Data d(8, 2, 5);
  // Each description has three blocks, as the valid one does, and goes with the valid one's
  // parameters, so the blocks are the only thing wrong in the call.
  const std::vector<std::vector<int>> bad = {
      {1, 0, 1, 3, 0, 1, 1, 1, 2, 2, 2, 0},  // a Gaussian block after another
      {0, 0, 1, 1, 1, 2, 1, 3, 2, 3, 1, 0},  // a gap at column 1
      {0, 0, 1, 1, 1, 1, 2, 3, 2, 3, 1, 0},  // two columns in one categorical block
      {0, 0, 1, 9, 1, 1, 1, 3, 2, 2, 2, 0},  // an unknown family
      {0, 0, 1, 1, 1, 1, 1, 0, 2, 2, 2, 0},  // no levels
      {0, 0, 1, 1, 1, 1, 1, 3, 3, 2, 2, 0},  // the mixture kind, not built here
      {0, 0, 1, 1, 1, 1, 1, 3, 2, 2, 1, 0},  // the last column left out
  };
  for (const std::vector<int>& b : bad) {
    int status = -1;
    const std::vector<double> B = obs(d, b, lead_par(d), d.host, 4, 0, &status);
    EXPECT_EQ(status, QV_EMISSION_BAD_BLOCKS);
    // A refusal leaves the output as it was: it comes before any density is written.
    for (double v : B) EXPECT_EQ(v, -7.0);
  }
}

struct Learned {
  std::vector<double> pi, A, par, trace;
  int status = -1, iterations = -1, stop = -1;
};

// With a factor prior (block_prior non-null) or held groups, through the constrained entry.
Learned learn(const Data& d, int threads, int max_iter, double alpha, const std::vector<double>* block_prior = nullptr,
              int fixed = 0) {
  // Two sequences, the last 100 steps being the second, so T has to exceed 100. The reference
  // passes below cut the data at the same place.
  std::vector<int> blocks = lead_blocks(), len = {d.T - 100, 100};
  std::vector<double> X(d.host), pi0(d.K, 1.0 / d.K), A0(static_cast<size_t>(d.K) * d.K), par0 = lead_par(d);
  // Sticky start whose rows sum to 1: 0.5 spread evenly plus 0.5 on the diagonal, so K = 2 gives
  // 0.75 and 0.25. The reference passes repeat these expressions exactly; another way of writing
  // them could round differently and break the comparison of bits.
  for (int i = 0; i < d.K; ++i)
    for (int j = 0; j < d.K; ++j) A0[i + j * d.K] = i == j ? 0.5 + 0.5 / d.K : 0.5 / d.K;
  Learned f;
  f.pi.assign(d.K, 0.0);
  f.A.assign(A0.size(), 0.0);
  f.par.assign(par0.size(), 0.0);
  // Has to hold cap values. It is not cut to the length used, so comparing two whole traces also
  // compares the zeros after the last iteration.
  f.trace.assign(64, 0.0);
  std::vector<double> vt(64);
  int nseq = 2, nval = 0, K = d.K, p = 4, nb = 3, min_iter = 0, debug = 0, cap = 64, n_tr = 0, n_vt = 0,
      progress = 0, rule = QV_RULE_RELATIVE;
  // Zero tolerance and an infinite likelihood target leave max_iter to end the run; the tests
  // check the iteration count because their comparisons depend on it.
  double lambda = 0.0, tol = 0.0, LLstop = HUGE_VAL;
  if (block_prior == nullptr && fixed == 0) {
    qv_learn_hmm_blocks(X.data(), nullptr, &nseq, &nval, len.data(), nullptr, &K, &p, blocks.data(), &nb, pi0.data(),
                        A0.data(), par0.data(), &lambda, &alpha, &tol, &LLstop, &min_iter, &max_iter, &debug,
                        f.pi.data(), f.A.data(), f.par.data(), &f.status, &threads, &f.iterations, &f.stop,
                        f.trace.data(), vt.data(), &cap, &n_tr, &n_vt, &progress, &rule);
    return f;
  }
  double w = 1.0, map_par[2] = {2.0, 3.0};
  int has_w = 0, has_map = block_prior != nullptr ? 1 : 0;
  // With groups held but no prior, has_map is 0 and two zeros stand in, so bp.data() still points
  // at real storage.
  std::vector<double> bp = block_prior != nullptr ? *block_prior : std::vector<double>(2, 0.0);
  qv_learn_hmm_blocks_constrained(X.data(), nullptr, &nseq, &nval, len.data(), nullptr, &K, &p, blocks.data(), &nb,
                                  pi0.data(), A0.data(), par0.data(), &lambda, &alpha, &tol, &LLstop, &min_iter,
                                  &max_iter, &debug, f.pi.data(), f.A.data(), f.par.data(), &f.status, &threads,
                                  &f.iterations, &f.stop, f.trace.data(), vt.data(), &cap, &n_tr, &n_vt, &progress,
                                  &rule, &w, &has_w, &fixed, &has_map, map_par, bp.data());
  return f;
}

TEST(EmissionBlocks, BaumWelchHasTheSameBitsOnAnyThreads) {
  for (int K : {2, 6}) {
    const Data d(5000, K, 21 + K);
    const Learned one = learn(d, 1, 8, 0.0), three = learn(d, 3, 8, 0.0);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(one.iterations, 8);
    for (size_t i = 0; i < one.par.size(); ++i) ASSERT_TRUE(SameBits(three.par[i], one.par[i])) << i;
    for (size_t i = 0; i < one.A.size(); ++i) ASSERT_TRUE(SameBits(three.A[i], one.A[i])) << i;
    for (size_t i = 0; i < one.trace.size(); ++i) ASSERT_TRUE(SameBits(three.trace[i], one.trace[i])) << i;
    // The state with a rate 0 in the last column keeps it.
    EXPECT_EQ(one.par[2 * K + 3 * K + K + 1], 0.0);
  }
}

// One iteration's categorical and count M-steps from the reference pass's posteriors.
// The stacked posteriors of one reference pass from the start of learn().
std::vector<double> reference_posteriors(const Data& d) {
  const int K = d.K;
  int T = d.T, KK = K, p1 = 1, fam = 1, lg = 0, bad = 0, st = -1;
  std::vector<double> g(static_cast<size_t>(T) * K), X1(d.host.begin(), d.host.begin() + T), mu(d.mu), var(d.var);
  // lg is 0: the forward-backward pass below works on linear densities, so the lead has to be
  // linear too.
  qv_hmm_family_obs(X1.data(), mu.data(), &fam, var.data(), &T, &KK, &p1, &lg, g.data(), &st, &bad);
  std::vector<double> lead(static_cast<size_t>(T) * K);
  for (int t = 0; t < T; ++t)
    for (int k = 0; k < K; ++k) lead[t * K + k] = g[t + k * T];
  const std::vector<double> B = qvref::product_density(
      T, 4, K, d.rows, {{0, 0, 1, 1}, {1, 1, 1, 3}, {2, 2, 2, 0}}, {{}, d.probs, d.rates}, lead, false);
  std::vector<double> pi(K, 1.0 / K), gamma(static_cast<size_t>(T) * K);
  Mat A(K, K);
  for (int i = 0; i < K; ++i)
    for (int j = 0; j < K; ++j) A[i][j] = i == j ? 0.5 + 0.5 / K : 0.5 / K;
  const int lens[2] = {T - 100, 100};
  // The comma expression adds lens[s] before s moves on; swapped, it would add the next sequence's
  // length. With T = 400 the offsets are 0 and 300.
  for (int s = 0, off = 0; s < 2; off += lens[s], ++s) {
    const int n = lens[s];
    Mat Bs(n, K), al(n, K), be(n, K), ga(n, K);
    std::vector<double> scale(n);
    for (int t = 0; t < n; ++t)
      for (int k = 0; k < K; ++k) Bs[t][k] = B[(off + t) * K + k];
    // Called once for each sequence with the same pi, so the second starts afresh and no
    // transition links step T - 101 to step T - 100.
    qvref::forward_backward(n, K, pi.data(), A, Bs, al, be, scale.data(), ga, nullptr);
    for (int t = 0; t < n; ++t)
      for (int k = 0; k < K; ++k) gamma[(off + t) * K + k] = ga[t][k];
  }
  return gamma;
}

// One MAP M-step of the factors (Dirichlet concentrations beside the
// pseudo-count, a gamma with and without its rate) against the reference
// order; held factors keep their starting bits.
TEST(EmissionBlocks, OneMapMStepFollowsTheReferenceOrder) {
  const int K = 3;
  Data d(400, K, 9);
  // No starting rate 0: a gamma of shape > 1 gives it prior density 0.
  for (double& r : d.rates) r = r == 0.0 ? 0.75 : r;
  // Taken after the zero rate is replaced, since the posteriors depend on the starting rates. One
  // set serves every alpha and prior below: these enter only the M-step, and each run starts from
  // the same parameters.
  const std::vector<double> gamma = reference_posteriors(d);
  // Three Dirichlet concentrations, one for each level, then the gamma's shape and rate. The
  // second prior is flat (all ones, rate 0), so there the MAP step should agree with the
  // unpenalised one.
  const std::vector<std::vector<double>> priors = {{2.0, 1.0, 4.5, 3.0, 0.5}, {1.0, 1.0, 1.0, 1.0, 0.0},
                                                   {1.5, 1.5, 1.5, 2.0, 0.0}};
  for (double alpha : {0.0, 0.5})
    for (const std::vector<double>& bp : priors) {
      const Learned f = learn(d, 1, 1, alpha, &bp);
      ASSERT_EQ(f.status, 0);
      ASSERT_EQ(f.iterations, 1) << f.stop;
      const std::vector<double> a(bp.begin(), bp.begin() + 3);
      // Column 1 with 3 levels here and columns 2 and 3 for the rates below, as in lead_blocks().
      const std::vector<double> P = qvref::categorical_map_m_step(d.T, 4, K, d.rows, gamma, 1, 3, alpha, a);
      const std::vector<double> R = qvref::poisson_map_m_step(d.T, 4, K, d.rows, gamma, 2, 2, bp[3], bp[4]);
      for (int i = 0; i < 3 * K; ++i) ASSERT_TRUE(SameBits(f.par[2 * K + i], P[i])) << "probability " << i;
      for (int i = 0; i < 2 * K; ++i) ASSERT_TRUE(SameBits(f.par[5 * K + i], R[i])) << "rate " << i;
    }
  const std::vector<double> par0 = lead_par(d);
  // The int{} conversions give the list one element type, which a range-for over a braced list
  // needs; the combined flags are already an int.
  for (int fixed : {int{QV_HOLD_PROBABILITIES}, int{QV_HOLD_RATES}, QV_HOLD_PROBABILITIES | QV_HOLD_RATES | QV_HOLD_MEANS}) {
    const Learned f = learn(d, 1, 3, 0.0, nullptr, fixed);
    ASSERT_EQ(f.status, 0);
    // The check works both ways: a held value has to keep its bits and a free one has to change,
    // so holding too much fails as well as holding too little.
    for (int i = 0; i < K; ++i) EXPECT_EQ(SameBits(f.par[i], par0[i]), (fixed & QV_HOLD_MEANS) != 0) << "mean " << i;
    for (int i = 0; i < 3 * K; ++i)
      EXPECT_EQ(SameBits(f.par[2 * K + i], par0[2 * K + i]), (fixed & QV_HOLD_PROBABILITIES) != 0) << "probability " << i;
    for (int i = 0; i < 2 * K; ++i) {
      // This also needs the zero rate gone from d: a free rate that starts at 0 stays at 0 and
      // would look held.
      EXPECT_EQ(SameBits(f.par[5 * K + i], par0[5 * K + i]), (fixed & QV_HOLD_RATES) != 0) << "rate " << i;
    }
  }
}

TEST(EmissionBlocks, OneMStepFollowsTheReferenceOrder) {
  const int K = 3;
  const Data d(400, K, 9);
  for (double alpha : {0.0, 0.5}) {
    // Without prior or held groups learn() takes the plain entry, so this covers the other path
    // from the MAP test, and d keeps its zero rate.
    const Learned f = learn(d, 1, 1, alpha);
    ASSERT_EQ(f.status, 0);
    ASSERT_EQ(f.iterations, 1);
    // The reference densities and pass of each sequence, posteriors stacked.
    int T = d.T, KK = K, p1 = 1, fam = 1, lg = 0, bad = 0, st = -1;
    std::vector<double> g(static_cast<size_t>(T) * K), X1(d.host.begin(), d.host.begin() + T), mu(d.mu), var(d.var);
    qv_hmm_family_obs(X1.data(), mu.data(), &fam, var.data(), &T, &KK, &p1, &lg, g.data(), &st, &bad);
    std::vector<double> lead(static_cast<size_t>(T) * K);
    for (int t = 0; t < T; ++t)
      for (int k = 0; k < K; ++k) lead[t * K + k] = g[t + k * T];
    const std::vector<double> B = qvref::product_density(
        T, 4, K, d.rows, {{0, 0, 1, 1}, {1, 1, 1, 3}, {2, 2, 2, 0}}, {{}, d.probs, d.rates}, lead, false);
    std::vector<double> pi(K, 1.0 / K), gamma(static_cast<size_t>(T) * K);
    Mat A(K, K);
    // Has to match the start in learn(): a single iteration takes its posteriors from the starting
    // parameters, so any difference here shows up in P and R.
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) A[i][j] = i == j ? 0.5 + 0.5 / K : 0.5 / K;
    const int lens[2] = {T - 100, 100};
    for (int s = 0, off = 0; s < 2; off += lens[s], ++s) {
      const int n = lens[s];
      Mat Bs(n, K), al(n, K), be(n, K), ga(n, K);
      std::vector<double> scale(n);
      for (int t = 0; t < n; ++t)
        for (int k = 0; k < K; ++k) Bs[t][k] = B[(off + t) * K + k];
      qvref::forward_backward(n, K, pi.data(), A, Bs, al, be, scale.data(), ga, nullptr);
      for (int t = 0; t < n; ++t)
        for (int k = 0; k < K; ++k) gamma[(off + t) * K + k] = ga[t][k];
    }
    // alpha is a pseudo-count of the probabilities alone; the count step below takes none.
    const std::vector<double> P = qvref::categorical_m_step(T, 4, K, d.rows, gamma, 1, 3, alpha);
    const std::vector<double> R = qvref::poisson_m_step(T, 4, K, d.rows, gamma, 2, 2);
    for (int i = 0; i < 3 * K; ++i) ASSERT_TRUE(SameBits(f.par[2 * K + i], P[i])) << "probability " << i;
    for (int i = 0; i < 2 * K; ++i) ASSERT_TRUE(SameBits(f.par[5 * K + i], R[i])) << "rate " << i;
  }
}

TEST(EmissionBlocks, PassesHaveTheSameBitsOnAnyThreads) {
  const Data d(9000, 4, 31);
  std::vector<int> blocks = lead_blocks();
  // With every transition 0.25 the layout of A does not matter.
  std::vector<double> par = lead_par(d), X(d.host), pi(4, 0.25), A(16, 0.25);
  for (int mode : {0, 1, 2}) {
    std::vector<std::vector<double>> out;
    for (int threads : {1, 3}) {
      int T = d.T, K = 4, p = 4, nb = 3, st = -1;
      // Mode 1 needs a K x K block of xi for each of the T - 1 transitions, 8999 * 16 = 143984
      // values; the other modes need a single block of 16.
      std::vector<double> scale(T), gamma(static_cast<size_t>(T) * K), xi(mode == 1 ? (T - 1) * 16 : 16);
      qv_hmm_blocks_pass(X.data(), pi.data(), A.data(), &T, &K, &p, blocks.data(), &nb, par.data(), &mode, scale.data(),
                         gamma.data(), xi.data(), &st, &threads);
      ASSERT_EQ(st, 0);
      // All three outputs are joined into one vector, so the loop below compares scales,
      // posteriors and xi in one go; an index of T or more lies past the scales.
      scale.insert(scale.end(), gamma.begin(), gamma.end());
      scale.insert(scale.end(), xi.begin(), xi.end());
      out.push_back(scale);
    }
    for (size_t i = 0; i < out[0].size(); ++i) ASSERT_TRUE(SameBits(out[1][i], out[0][i])) << mode << " " << i;
  }
}

}  // namespace
