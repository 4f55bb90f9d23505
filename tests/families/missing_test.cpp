// Mixtures over rows with missing values: the marginal E-step entry and the learner entry of every family against
// the plain loops of reference/missing.hpp, bit for bit, on one and three threads; complete rows keep the
// complete-data learner's bits.
// Linked with the static library only: the kernels are hidden in the shared one.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "package.h"
#include "reference/missing.hpp"
#include "support.hpp"

namespace {

using qvtest::Lcg;
using qvtest::SameBits;

// Both learner entries of these tests take the stopping rule by address, so it is held in a
// variable.
int relative_rule = QV_RULE_RELATIVE;

// N rows of p coordinates around K centres; about a fifth of the values NaN,
// rows 3 and 17 with every coordinate missing, row 0 complete.
struct Fixture {
  // The rows go round the centres by i % K, so each of the 3 centres has 30 rows.
  int N = 90, p = 4, K = 3;
  qvref::Rows X, mu;
  std::vector<double> pi{0.3, 0.3, 0.4};
  Fixture() {
    // The seed is fixed, so every Fixture holds the same rows. The values depend on the order of
    // the draws: an extra draw anywhere in the loop changes all that follow, including which
    // values are missing.
    Lcg g(29);
    X.resize(N * p);
    for (int i = 0; i < N; ++i)
      for (int j = 0; j < p; ++j) {
        // Row 4, coordinate 2 belongs to centre 4 % 3 = 1 and lies around 2.5 + 0.6 = 3.1.
        const double centre = 2.5 * (i % K) + 0.3 * j;
        X[i * p + j] = centre + (g.uniform() + g.uniform() + g.uniform() - 1.5);
        // The test i > 0 comes first and cuts the draw short, so row 0 stays complete and uses no
        // number for its missingness. The value itself is drawn before it may be overwritten,
        // which keeps the noise stream the same whether or not it goes missing.
        if (i > 0 && g.uniform() < 0.2) X[i * p + j] = NAN;
      }
    // This comes after all draws, so the two empty rows do not shift the random stream.
    for (int j = 0; j < p; ++j) X[3 * p + j] = X[17 * p + j] = NAN;
    mu.resize(K * p);
    // The starting means sit 0.1 above the true centres in every coordinate, so the updates have
    // something to correct.
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < p; ++j) mu[k * p + j] = 2.5 * k + 0.3 * j + 0.1;
  }
  // The family's starting covariances in the reference's shapes.
  std::vector<double> cov(int family) const {
    std::vector<double> c;
    if (family == 0) {
      // One p x p block per component, row-major inside the block. The diagonals are 0.6, 0.7 and
      // 0.8 and the three other entries of a row add up to 0.3, so each matrix is diagonally
      // dominant and hence positive definite.
      c.assign(K * p * p, 0.0);
      for (int k = 0; k < K; ++k)
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) c[(k * p + a) * p + b] = a == b ? 0.6 + 0.1 * k : 0.1;
    } else if (family == 1) {
      // K x p variances, one row per component: component 2, coordinate 3 has 0.5 + 0.3 + 0.1 =
      // 0.9.
      for (int k = 0; k < K; ++k)
        for (int j = 0; j < p; ++j) c.push_back(0.5 + 0.1 * j + 0.05 * k);
    } else if (family == 2) {
      // One variance per component; the three literals fit K = 3 and have to grow with it.
      c = {0.6, 0.7, 0.8};
    } else {
      // A single p x p matrix serves all components, so this shape has no K in it.
      c.assign(p * p, 0.1);
      for (int a = 0; a < p; ++a) c[a * p + a] = 0.7;
    }
    return c;
  }
  // The host's column-major layouts.
  std::vector<double> host_X() const { return column_major(X, N, p); }
  std::vector<double> host_mu(const qvref::Rows& m) const { return column_major(m, K, p); }
  std::vector<double> host_cov(int family, const std::vector<double>& c) const {
    // With K = 3 and p = 4, entry (1, 2, 3) moves from (1 * 4 + 2) * 4 + 3 = 27 in the reference's
    // order to 1 + 6 + 36 = 43 in the host's.
    if (family == 0) {  // (k, a, b) at k + a K + b K p
      std::vector<double> h(K * p * p);
      for (int k = 0; k < K; ++k)
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) h[k + a * K + b * K * p] = c[(k * p + a) * p + b];
      return h;
    }
    if (family == 1) return column_major(c, K, p);
    // One number per component has the same order in both layouts.
    if (family == 2) return c;
    return column_major(c, p, p);
  }
  // Entry (i, j) of an r x c matrix moves from i * c + j to i + j * r; in a 2 x 3 matrix, (0, 2)
  // goes from 2 to 4. It takes its sizes as arguments and is static because later tests also use
  // it on rows that are not the fixture's own N.
  static std::vector<double> column_major(const std::vector<double>& m, int r, int c) {
    std::vector<double> h(r * c);
    for (int i = 0; i < r; ++i)
      for (int j = 0; j < c; ++j) h[i + j * r] = m[i * c + j];
    return h;
  }
};

// Indexed by the family code, so the order has to stay 0 full, 1 diag, 2 spherical, 3 tied, as in
// Fixture::cov.
const char* kNames[] = {"full", "diag", "spherical", "tied"};

// For each family and thread count the reference and the entry start from the same numbers, one in
// row-major and the other in column-major order. Log densities, responsibilities and weights are
// then compared entry by entry, with the indices converted in the comparison.
TEST(MissingMixture, MarginalResponsibilitiesFollowTheirReference) {
  Fixture d;
  for (int family = 0; family < 4; ++family)
    for (int threads : qvtest::thread_counts({1, 3})) {
      // The reference and the entry each get their own copy of the weights, and the copies are
      // compared after both calls, so a change made to one of them alone would show.
      std::vector<double> pi = d.pi, logdens;
      qvref::Rows resp;
      qvref::missing_resp_reference(family, d.N, d.p, d.K, d.X, d.mu, d.cov(family), pi, resp, logdens);
      std::vector<double> X = d.host_X(), mu = d.host_mu(d.mu), cov = d.host_cov(family, d.cov(family)), w = d.pi,
                          r(d.N * d.K), ld(d.N);
      std::vector<int> flags(d.N);
      // The status starts at -1, so the check for 0 passes only if the entry has written it.
      int N = d.N, p = d.p, K = d.K, fam = family, status = -1;
      qv_gmm_marginal_resp(X.data(), mu.data(), &fam, cov.data(), w.data(), &N, &p, &K, r.data(), ld.data(), &status,
                           flags.data(), &threads);
      const std::string what = std::string(kNames[family]) + ", " + std::to_string(threads) + " threads";
      ASSERT_EQ(status, 0) << what;
      for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(w[k], pi[k])) << what;
      for (int i = 0; i < d.N; ++i) {
        EXPECT_TRUE(SameBits(ld[i], logdens[i])) << what << " row " << i;
        for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(r[i + k * d.N], resp[i * d.K + k])) << what << " row " << i;
      }
      // A row with nothing observed has density 1 and the weights as posteriors.
      EXPECT_EQ(ld[3], 0.0) << what;
      // The posteriors of empty row 17 are compared with pi as it stands after the reference call,
      // not with the fixture's weights.
      for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(r[17 + k * d.N], pi[k])) << what;
    }
}

// The reference runs a fixed number of updates once per family and lambda, and each thread count
// is held to that one result. Parameters and the whole log-likelihood trace are compared, so a
// difference can be traced to the first update where it appears.
TEST(MissingMixture, EmFollowsItsReference) {
  Fixture d;
  const int updates = 4;
  for (int family = 0; family < 4; ++family)
    for (double lambda : {0.0, 0.05}) {
      // The reference updates pi, mu and cov in place, so these are copies; the fixture's own
      // values stay as the start for the learner below.
      std::vector<double> pi = d.pi, cov = d.cov(family), trace;
      qvref::Rows mu = d.mu;
      qvref::missing_em_reference(family, d.N, d.p, d.K, d.X, pi, mu, cov, lambda, updates, trace);
      for (int threads : qvtest::thread_counts({1, 3})) {
        // Fresh inputs and outputs for every run, so nothing carries over from one thread count to
        // the next. The two trace buffers have 8 entries, which has to agree with the cap of 8
        // passed below; the 5 values of this fit leave room.
        std::vector<double> X = d.host_X(), mu0 = d.host_mu(d.mu), cov0 = d.host_cov(family, d.cov(family)),
                            pi0 = d.pi, pi_out(d.K), mu_out(mu0.size()), cov_out(cov0.size()), tr(8), vtr(8);
        int N = d.N, Nval = 0, K = d.K, p = d.p, fam = family, min_iter = 0, max_iter = updates, debug = 0,
            status = -1, iterations = -1, stop = 0, cap = 8, n_tr = 0, n_vtr = 0, progress = 0;
        // With a tolerance of 0 and an infinite ceiling on the log-likelihood, max_iter is left to
        // end the fit; the check on iterations confirms that it did.
        double lam = lambda, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
        qv_learn_gmm(X.data(), nullptr, &N, &Nval, &K, &p, &fam, mu0.data(), cov0.data(), pi0.data(), &lam, &tol,
                     &LLstop, &min_iter, &max_iter, &debug, pi_out.data(), mu_out.data(), cov_out.data(), &status,
                     &threads, &iterations, &stop, tr.data(), vtr.data(), &cap, &n_tr, &n_vtr, &progress,
                     &relative_rule);
        const std::string what = std::string(kNames[family]) + (lambda > 0 ? " shrunk, " : ", ") +
                                 std::to_string(threads) + " threads";
        ASSERT_EQ(status, 0) << what;
        ASSERT_EQ(iterations, updates) << what;
        // The trace has one value for the start and one after each update, 4 + 1 = 5. This is an
        // ASSERT because the loop below reads tr up to index updates.
        ASSERT_EQ(n_tr, updates + 1) << what;
        for (int u = 0; u <= updates; ++u) EXPECT_TRUE(SameBits(tr[u], trace[u])) << what << " loglik " << u;
        for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(pi_out[k], pi[k])) << what << " pi " << k;
        // The reference's results are brought into the host's layout, so one running index serves
        // both sides in every family.
        const std::vector<double> want_mu = d.host_mu(mu), want_cov = d.host_cov(family, cov);
        for (size_t e = 0; e < want_mu.size(); ++e) EXPECT_TRUE(SameBits(mu_out[e], want_mu[e])) << what << " mu " << e;
        for (size_t e = 0; e < want_cov.size(); ++e)
          EXPECT_TRUE(SameBits(cov_out[e], want_cov[e])) << what << " cov " << e;
      }
    }
}

// Without a missing value the learner entry is the complete-data one: the
// same data through the entry, and through GMMlearnR, give the same bits.
TEST(MissingMixture, CompleteRowsKeepTheCompleteLearner) {
  Fixture d;
  std::vector<double> X;
  int N = 0;
  for (int i = 0; i < d.N; ++i) {
    bool complete = true;
    // Once a coordinate is NaN the flag stays false, so a row is kept whole or dropped whole.
    for (int j = 0; j < d.p; ++j) complete = complete && !std::isnan(d.X[i * d.p + j]);
    if (!complete) continue;
    for (int j = 0; j < d.p; ++j) X.push_back(d.X[i * d.p + j]);
    ++N;
  }
  // Transposed only after the filtering: the column stride is the number of rows kept, which is
  // not known before the loop ends.
  X = Fixture::column_major(X, N, d.p);
  std::vector<double> mu0 = d.host_mu(d.mu), cov0 = d.host_cov(0, d.cov(0)), pi0 = d.pi;
  std::vector<double> a_pi(d.K), a_mu(mu0.size()), a_cov(cov0.size()), b_pi(d.K), b_mu(mu0.size()),
      b_cov(cov0.size()), tr(8), vtr(8);
  // GMMlearnR takes neither a family, a thread count nor a stopping rule, so the general entry is
  // set to match it: family 0, one thread and the library rule instead of the relative one used
  // elsewhere here.
  int Nval = 0, K = d.K, p = d.p, fam = 0, min_iter = 1, max_iter = 3, debug = 0, sa = -1, sb = -1, iterations = 0,
      stop = 0, cap = 8, n_tr = 0, n_vtr = 0, progress = 0, one = 1, library_rule = QV_RULE_LIBRARY;
  double lam = 0.0, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
  qv_learn_gmm(X.data(), nullptr, &N, &Nval, &K, &p, &fam, mu0.data(), cov0.data(), pi0.data(), &lam, &tol, &LLstop,
               &min_iter, &max_iter, &debug, a_pi.data(), a_mu.data(), a_cov.data(), &sa, &one, &iterations, &stop,
               tr.data(), vtr.data(), &cap, &n_tr, &n_vtr, &progress, &library_rule);
  GMMlearnR(X.data(), nullptr, &N, &Nval, &K, &p, mu0.data(), cov0.data(), pi0.data(), &lam, &tol, &LLstop, &min_iter,
            &max_iter, &debug, b_pi.data(), b_mu.data(), b_cov.data(), &sb);
  ASSERT_EQ(sa, sb);
  for (size_t e = 0; e < a_mu.size(); ++e) EXPECT_TRUE(SameBits(a_mu[e], b_mu[e]));
  for (size_t e = 0; e < a_cov.size(); ++e) EXPECT_TRUE(SameBits(a_cov[e], b_cov[e]));
  for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(a_pi[k], b_pi[k]));
}

// The HMM's emissions over steps with missing values: each step's density
// is exp of its observed block's log density (a step with nothing observed 1),
// for every family; Baum-Welch over them has the same bits on one and three
// threads.
TEST(MissingHmm, EmissionsAreTheMarginalDensities) {
  Fixture d;
  for (int family = 0; family < 4; ++family) {
    std::vector<double> X = d.host_X(), mu = d.host_mu(d.mu), cov = d.host_cov(family, d.cov(family)),
                        B(d.N * d.K);
    // lg = 0 asks for densities, not logarithms, which is why the reference value below goes
    // through exp.
    int T = d.N, K = d.K, p = d.p, fam = family, lg = 0, status = -1, bad = -1;
    qv_hmm_family_obs(X.data(), mu.data(), &fam, cov.data(), &T, &K, &p, &lg, B.data(), &status, &bad);
    ASSERT_EQ(status, 0) << kNames[family];
    std::vector<std::vector<bool>> masks;
    // of[i] is the index in masks of row i's pattern of observed coordinates, so rows with the
    // same pattern share a mask.
    const std::vector<int> of = qvref::missing_patterns(d.N, d.p, d.X, masks);
    std::vector<double> z;
    for (int i = 0; i < d.N; ++i)
      for (int k = 0; k < d.K; ++k) {
        // The block is built from the state's full p x p matrix whatever the family, so one
        // reference covers all four covariance shapes.
        const qvref::MissingBlock b =
            qvref::missing_block(d.p, masks[of[i]], qvref::missing_full_cov(family, d.p, k, d.cov(family)));
        const double want = std::exp(qvref::missing_log_density(b, &d.X[i * d.p], &d.mu[k * d.p], z));
        EXPECT_TRUE(SameBits(B[i + k * d.N], want)) << kNames[family] << " step " << i << " state " << k;
      }
    // Row 3 has nothing observed: its log density is 0, and exp(0) is exactly 1.
    EXPECT_EQ(B[3], 1.0) << kNames[family];
  }
}

TEST(MissingHmm, BaumWelchHasTheSameBitsOnAnyThreadCount) {
  Fixture d;
  // The fixture's rows 30 times over (in two sequences), enough for the emissions' workers.
  qvref::Rows rows;
  // The copies are appended in row-major order and transposed afterwards; appending column-major
  // blocks would not give a column-major matrix. The result has 30 * 90 = 2700 rows, which the
  // lengths 1500 and 1200 below have to add up to.
  for (int c = 0; c < 30; ++c) rows.insert(rows.end(), d.X.begin(), d.X.end());
  const std::vector<double> tiled = Fixture::column_major(rows, 30 * d.N, d.p);
  for (int family = 0; family < 4; ++family) {
    std::vector<std::vector<double>> got;
    // Written as a plain list, since got[0] and got[1] below need exactly these two runs.
    for (int threads : {1, 3}) {
      std::vector<double> X = tiled, mu0 = d.host_mu(d.mu), cov0 = d.host_cov(family, d.cov(family)),
                          pi0 = d.pi, A0(d.K * d.K, 1.0 / d.K), pi_out(d.K), A_out(d.K * d.K), mu_out(mu0.size()),
                          cov_out(cov0.size()), tr(8), vtr(8);
      int nseq = 2, nval = 0, len[2] = {1500, 1200}, K = d.K, p = d.p, fam = family, min_iter = 0, max_iter = 4,
          debug = 0, status = -1, iterations = -1, stop = 0, cap = 8, n_tr = 0, n_vtr = 0, progress = 0;
      double lam = 0.0, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
      qv_learn_hmm(X.data(), nullptr, &nseq, &nval, len, nullptr, &K, &p, &fam, pi0.data(), A0.data(), mu0.data(),
                   cov0.data(), &lam, &tol, &LLstop, &min_iter, &max_iter, &debug, pi_out.data(), A_out.data(),
                   mu_out.data(), cov_out.data(), &status, &threads, &iterations, &stop, tr.data(), vtr.data(), &cap,
                   &n_tr, &n_vtr, &progress, &relative_rule);
      ASSERT_EQ(status, 0) << kNames[family];
      ASSERT_EQ(iterations, 4) << kNames[family];
      // Equal bits alone would also hold for two runs that both ended in NaN, so the trace has to
      // be finite as well.
      for (int u = 0; u < n_tr; ++u) EXPECT_TRUE(std::isfinite(tr[u])) << kNames[family];
      // All results are joined into one vector for a single comparison. With K = 3 and p = 4,
      // entries 0 to 2 are pi, 3 to 11 the transitions, 12 to 23 the means, and the covariances
      // start at 24, which helps to place a failing index.
      std::vector<double> all = pi_out;
      all.insert(all.end(), A_out.begin(), A_out.end());
      all.insert(all.end(), mu_out.begin(), mu_out.end());
      all.insert(all.end(), cov_out.begin(), cov_out.end());
      all.insert(all.end(), tr.begin(), tr.begin() + n_tr);
      got.push_back(all);
    }
    // A different trace length gives a different total size, so it is caught here, before the loop
    // indexes both vectors.
    ASSERT_EQ(got[0].size(), got[1].size());
    for (size_t e = 0; e < got[0].size(); ++e) EXPECT_TRUE(SameBits(got[1][e], got[0][e])) << kNames[family] << " " << e;
  }
}

}  // namespace
