// HMMs whose states emit Gaussian mixtures: the state densities, their logarithms and one Baum-Welch update
// against the plain loops of tests/reference/mixture_emissions.hpp, bit for bit on every path and thread count;
// one component per state against the Gaussian learner; an empty component named. Linked with the static
// library only: the entries are hidden in the shared one.
#include <cmath>
#include <limits>
#include <vector>

#include "package.h"
#include "families/registered.hpp"
#include "reference/families.hpp"
#include "reference/mixture_emissions.hpp"
#include "support.hpp"

namespace {

using qvtest::Lcg;
using qvtest::Mat;
using qvtest::SameBits;

// Every family the learners know: full (0) and the registered ones.
std::vector<int> all_families() {
  // Full is put in by hand because it is not among the registered families; tests that need it
  // loop over this list instead of the registry.
  std::vector<int> fs{0};
  for (quorvel::Family f : qvtest::registered_families()) fs.push_back(static_cast<int>(f));
  return fs;
}

// Sequences and a mixture HMM of one family, in the host's column-major
// layouts: weights K x m, the K m components' means (K m) x p and
// covariances in the family's shape for K m components.
struct Fixture {
  // KM = K m counts all components. Component j of state k has number k m + j in the means,
  // covariances and densities, while its weight is at k + j K. Mixing up the two orders goes
  // unnoticed when m = 1.
  int family, K, m, p, KM, N;
  std::vector<int> len;
  std::vector<double> X, pi, A, w, mu, cov;
  Fixture(int family_, std::vector<int> len_, int K_, int m_, int p_, std::uint64_t seed)
      : family(family_), K(K_), m(m_), p(p_), KM(K_ * m_), N(0), len(len_) {
    // All parameters and steps come from this one generator in sequence, so reordering the blocks
    // below changes every fixture.
    Lcg rng(seed);
    for (int l : len) N += l;
    mu.resize(KM * p);
    for (double& v : mu) v = 2.5 * rng.normal();
    pi.resize(K);
    double s = 0.0;
    // The inner assignment runs first, so each entry is stored and added to s in one go. The 0.2
    // keeps every probability well above zero before the division by s.
    for (double& v : pi) s += v = 0.2 + rng.uniform();
    for (double& v : pi) v /= s;
    A.resize(K * K);
    for (int i = 0; i < K; ++i) {
      double t = 0.0;
      // Row i of A is spread over the stride K and sums to 1 after the division. The 3.0 makes
      // states persist: with K = 2 and both draws 0.5 the row is 3.5 and 0.7, hence about 0.83 and
      // 0.17.
      for (int j = 0; j < K; ++j) t += A[i + j * K] = (i == j ? 3.0 : 0.2) + rng.uniform();
      for (int j = 0; j < K; ++j) A[i + j * K] /= t;
    }
    w.resize(K * m);
    for (int k = 0; k < K; ++k) {
      double t = 0.0;
      // Each state's weights are normalised on their own. With m = 1 the weight is a number
      // divided by itself, exactly 1.0.
      for (int j = 0; j < m; ++j) t += w[k + j * K] = 0.3 + rng.uniform();
      for (int j = 0; j < m; ++j) w[k + j * K] /= t;
    }
    // The full family is not looked up in par_shape; it is grouped with the shared shape because
    // both are filled with p x p matrices, and the count n tells them apart.
    const qvtest::ParShape shape =
        family == 0 ? qvtest::ParShape::shared : qvtest::par_shape(static_cast<quorvel::Family>(family));
    if (shape == qvtest::ParShape::shared) {
      const int n = family == 0 ? KM : 1;
      cov.resize(n * p * p);
      for (int c = 0; c < n; ++c) {
        Mat S(p, p);
        qvtest::random_spd(rng, p, S);
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) {
            // Only the lower triangle of S is read and then mirrored, so the two halves agree to
            // the last bit.
            const double v = a >= b ? S[a][b] : S[b][a];
            if (family == 0) cov[c + a * KM + b * KM * p] = v;
            else cov[a + b * p] = v;
          }
      }
    } else {
      // A diagonal family needs p variances per component, the remaining shape one. The 0.5 keeps
      // them away from zero.
      cov.resize(shape == qvtest::ParShape::per_dimension ? KM * p : KM);
      for (double& v : cov) v = 0.5 + rng.uniform();
    }
    // Steps near the components' means, in runs of one component.
    X.resize(N * p);
    // Each step keeps the component of the one before unless a draw falls below 0.15. A new one is
    // the draw times KM cut to an integer, so 0.7 with KM = 9 gives component 6; it may be the
    // same one again.
    int c = 0;
    for (int t = 0; t < N; ++t) {
      if (rng.uniform() < 0.15) c = static_cast<int>(rng.uniform() * KM);
      for (int j = 0; j < p; ++j) X[t + j * N] = mu[c + j * KM] + rng.normal();
    }
  }
  // The components' densities (or log densities) of every step, row-major N x K m.
  std::vector<double> component_densities(bool log) {
    // The components are passed to the plain Gaussian entry as if they were KM states, so &KM
    // stands where the number of states goes. The column-major result is then turned into the rows
    // the reference loops expect.
    std::vector<double> D(N * KM), out(N * KM);
    int lg = log ? 1 : 0, status = -1, bad = 0;
    qv_hmm_family_obs(X.data(), mu.data(), &family, cov.data(), &N, &KM, &p, &lg, D.data(), &status, &bad);
    // A function that returns a value cannot use ASSERT_EQ, so a failure is recorded here and the
    // test goes on.
    EXPECT_EQ(status, 0);
    for (int t = 0; t < N; ++t)
      for (int c = 0; c < KM; ++c) out[t * KM + c] = D[t + c * N];
    return out;
  }
  // Brings the weights into the components' numbering: with K = 2 and m = 3, the first weight of
  // state 1 moves from index 1 to index 3.
  std::vector<double> weights_rows() const {
    std::vector<double> r(KM);
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < m; ++j) r[k * m + j] = w[k + j * K];
    return r;
  }
};

// The learner's results.
struct Fit {
  // The codes and counts start at -1, a value the tests do not accept, except n_trace, which
  // starts at 0.
  std::vector<double> pi, A, w, mu, cov, trace;
  int status = -1, mix_status = -1, bad_state = -1, bad_component = -1, iterations = -1, n_trace = 0;
};

// Runs the mixture learner from the fixture's parameters for a set number of updates and collects
// everything it returns. The start is passed from d and the results go into f's own buffers, so
// one fixture can serve several fits.
Fit learn(Fixture& d, int updates, int threads) {
  Fit f;
  f.pi.resize(d.K);
  f.A.resize(d.K * d.K);
  f.w.resize(d.K * d.m);
  f.mu.resize(d.KM * d.p);
  f.cov.resize(d.cov.size());
  // With min_iter and max_iter both at updates, the fit has one length only. The trace needs
  // updates + 1 values, the start included, so a capacity of updates + 2 has one to spare.
  int cap = updates + 2, nseq = static_cast<int>(d.len.size()), nval = 0, min_iter = updates, max_iter = updates,
      debug = 0, stop = 0, nvt = 0, progress = 0, rule = QV_RULE_RELATIVE;
  double lambda = 0.0, tol = 0.0, LLstop = INFINITY;
  f.trace.resize(cap);
  std::vector<double> vtr(cap);
  int none = 0;
  qv_learn_hmm_mixture(d.X.data(), nullptr, &nseq, &nval, d.len.data(), &none, &d.K, &d.m, &d.p, &d.family,
                       d.pi.data(), d.A.data(), d.w.data(), d.mu.data(), d.cov.data(), &lambda, &tol, &LLstop,
                       &min_iter, &max_iter, &debug, f.pi.data(), f.A.data(), f.w.data(), f.mu.data(), f.cov.data(),
                       &f.status, &f.mix_status, &f.bad_state, &f.bad_component, &threads, &f.iterations, &stop,
                       f.trace.data(), vtr.data(), &cap, &f.n_trace, &nvt, &progress, &rule);
  return f;
}

// The sizes are checked first so that the loop stays in range. A failed ASSERT leaves only this
// helper, at the first differing entry; the calling test carries on with its next comparison.
void expect_same(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(SameBits(got[i], want[i])) << what << " entry " << i;
}

// The reference sums are built from component densities that the Gaussian entry computes, so what
// is tested is the weighting and summing over a state's components, in both the plain and the log
// form.
TEST(MixtureEmissions, StateDensitiesAndTheirLogsAreTheReferenceSums) {
  for (int family : all_families()) {
    Fixture d(family, {300}, 3, 3, 3, 11 + family);
    // Log densities are asked for separately instead of taking logarithms of dens, since the two
    // routes need not round alike.
    const std::vector<double> dens = d.component_densities(false), logd = d.component_densities(true),
                              wr = d.weights_rows();
    std::vector<double> B(d.N * d.K), logB(d.N * d.K);
    qvref::mixture_emissions(d.N, d.K, d.m, dens, wr, B);
    qvref::mixture_log_emissions(d.N, d.K, d.m, logd, wr, logB);
    // lg is both the flag passed to the entry and the choice of the expected values.
    for (int lg = 0; lg <= 1; ++lg) {
      std::vector<double> got(d.N * d.K), want(d.N * d.K);
      int status = -1, bs = -1, bc = -1;
      qv_hmm_mixture_obs(d.X.data(), d.w.data(), d.mu.data(), &d.family, d.cov.data(), &d.N, &d.K, &d.m, &d.p, &lg,
                         got.data(), &status, &bs, &bc);
      ASSERT_EQ(status, 0);
      for (int t = 0; t < d.N; ++t)
        for (int k = 0; k < d.K; ++k) want[t + k * d.N] = lg ? logB[t * d.K + k] : B[t * d.K + k];
      expect_same(got, want, lg ? "log densities" : "densities");
    }
  }
}

// The expected update is put together in three steps: state posteriors from the pass entry, their
// split over each state's components by the reference, and the reference M-step treating all KM
// components as one mixture. The learner's single update has to give the same bits.
TEST(MixtureEmissions, OneUpdateIsTheReferenceUpdateOnEveryThreadCount) {
  for (quorvel::Family fam : qvtest::registered_families()) {
    const int family = static_cast<int>(fam);
    Fixture d(family, {900}, 2, 3, 2, 40 + family);
    // The state posteriors of the start, from the pass the learner's E-step has the bits of.
    std::vector<double> scale(d.N), gamma(d.N * d.K), xi(d.K * d.K);
    // With what = 0 the pair statistics fit in K x K; the value 1 needs room for every pair of
    // neighbouring steps, as a later test shows.
    int what = 0, status = -1, one = 1;
    qv_hmm_mixture_pass(d.X.data(), d.pi.data(), d.A.data(), d.w.data(), d.mu.data(), &d.family, d.cov.data(), &d.N,
                        &d.K, &d.m, &d.p, &what, scale.data(), gamma.data(), xi.data(), &status, &one);
    ASSERT_EQ(status, 0);
    std::vector<double> g(d.N * d.K), r(d.N * d.KM), n(d.KM), w_new(d.KM);
    for (int t = 0; t < d.N; ++t)
      for (int k = 0; k < d.K; ++k) g[t * d.K + k] = gamma[t + k * d.N];
    // Fills r with each step's responsibilities for all KM components, and w_new with the updated
    // weights; the M-step below takes r from here, so this has to come first.
    qvref::mixture_emission_update(d.N, d.K, d.m, d.component_densities(false), d.weights_rows(), g, r, n, w_new);
    qvref::Rows Xr(d.N * d.p), mu(d.KM * d.p);
    for (int t = 0; t < d.N; ++t)
      for (int j = 0; j < d.p; ++j) Xr[t * d.p + j] = d.X[t + j * d.N];
    std::vector<double> tot(d.KM), cov(d.cov.size());
    qvref::family_m_step_reference(family, d.N, d.p, d.KM, Xr, r, tot, mu, cov, 0.0);
    for (int threads : qvtest::thread_counts({1, 3})) {
      SCOPED_TRACE(qvtest::family_name(fam));
      SCOPED_TRACE(threads);
      const Fit f = learn(d, 1, threads);
      ASSERT_EQ(f.status, 0);
      ASSERT_EQ(f.iterations, 1);
      std::vector<double> want_w(d.KM), want_mu(d.KM * d.p), want_cov(cov.size());
      for (int k = 0; k < d.K; ++k)
        for (int j = 0; j < d.m; ++j) want_w[k + j * d.K] = w_new[k * d.m + j];
      for (int c = 0; c < d.KM; ++c)
        for (int j = 0; j < d.p; ++j) want_mu[c + j * d.KM] = mu[c * d.p + j];
      // The reference's covariances row-major in the family's shape: diag K m x p, tied p x p.
      const int cols = qvtest::par_shape(fam) == qvtest::ParShape::per_dimension ? d.p : 1;
      // A shared matrix is copied without transposing, which gives the host's order because a
      // covariance is symmetric.
      if (qvtest::par_shape(fam) == qvtest::ParShape::shared) want_cov = cov;
      else
        for (int c = 0; c < d.KM; ++c)
          for (int j = 0; j < cols; ++j) want_cov[c + j * d.KM] = cov[c * cols + j];
      expect_same(f.w, want_w, "weights");
      expect_same(f.mu, want_mu, "means");
      expect_same(f.cov, want_cov, "covariances");
    }
  }
}

// With m = 1, KM equals K and the component numbering is the state numbering, so the same start
// can be given unchanged to both learners. The sequence of length 3 among the longer ones puts a
// very short one through both.
TEST(MixtureEmissions, OneComponentPerStateIsTheGaussianLearnerBitForBit) {
  for (int family : all_families()) {
    Fixture d(family, {250, 180, 3, 400}, 3, 1, 2, 70 + family);
    for (int threads : qvtest::thread_counts({1, 3})) {
      SCOPED_TRACE(family);
      SCOPED_TRACE(threads);
      const Fit f = learn(d, 6, threads);
      std::vector<double> pi(d.K), A(d.K * d.K), mu(d.K * d.p), cov(d.cov.size()), tr(8), vtr(8);
      // The iteration limits and the capacity repeat what learn sets for 6 updates: 7 trace values
      // in 8 entries.
      int nseq = static_cast<int>(d.len.size()), nval = 0, none = 0, min_iter = 6, max_iter = 6, debug = 0,
          status = -1, it = 0, stop = 0, cap = 8, nt = 0, nvt = 0, progress = 0, rule = QV_RULE_RELATIVE;
      double lambda = 0.0, tol = 0.0, LLstop = INFINITY;
      qv_learn_hmm(d.X.data(), nullptr, &nseq, &nval, d.len.data(), &none, &d.K, &d.p, &d.family, d.pi.data(),
                   d.A.data(), d.mu.data(), d.cov.data(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug,
                   pi.data(), A.data(), mu.data(), cov.data(), &status, &threads, &it, &stop, tr.data(), vtr.data(),
                   &cap, &nt, &nvt, &progress, &rule);
      ASSERT_EQ(f.status, status);
      ASSERT_EQ(f.iterations, it);
      ASSERT_EQ(f.n_trace, nt);
      expect_same(f.pi, pi, "initial probabilities");
      expect_same(f.A, A, "transitions");
      expect_same(f.mu, mu, "means");
      expect_same(f.cov, cov, "covariances");
      for (int i = 0; i < nt; ++i) ASSERT_TRUE(SameBits(f.trace[i], tr[i])) << "trace " << i;
      // A single component's weight starts at exactly 1.0 and has to stay there through every
      // update.
      for (double v : f.w) ASSERT_EQ(v, 1.0);
    }
  }
}

// The one-thread result is the yardstick, first for whole fits and then for the passes alone.
// Thirty sequences of 40 steps and one of 1500 put many short pieces of work next to one long one.
TEST(MixtureEmissions, FitsAndPassesHaveTheSameBitsForAnyThreadCount) {
  for (int family : all_families()) {
    std::vector<int> len(30, 40);
    len.push_back(1500);
    Fixture d(family, len, 3, 3, 2, 90 + family);
    const Fit one = learn(d, 5, 1);
    ASSERT_EQ(one.status, 0);
    for (int threads : qvtest::thread_counts({2, 3})) {
      SCOPED_TRACE(family);
      SCOPED_TRACE(threads);
      const Fit f = learn(d, 5, threads);
      ASSERT_EQ(f.status, one.status);
      expect_same(f.pi, one.pi, "initial probabilities");
      expect_same(f.A, one.A, "transitions");
      expect_same(f.w, one.w, "weights");
      expect_same(f.mu, one.mu, "means");
      expect_same(f.cov, one.cov, "covariances");
      expect_same(f.trace, one.trace, "trace");
    }
    // The passes of the long sequence alone.
    int T = 1500, off = d.N - T;
    // The long sequence is the last, so it starts at off = 2700 - 1500 = 1200. It is copied out
    // because its columns need a stride of T instead of d.N.
    std::vector<double> X(T * d.p);
    for (int t = 0; t < T; ++t)
      for (int j = 0; j < d.p; ++j) X[t + j * T] = d.X[off + t + j * d.N];
    for (int what = 0; what <= 2; ++what) {
      // For what = 1 the pairs are kept for each of the T - 1 transitions, 1499 * 9 = 13491 values
      // with K = 3; otherwise a single K x K block is enough.
      std::vector<double> s1(T), g1(T * d.K), x1(what == 1 ? (T - 1) * d.K * d.K : d.K * d.K);
      int st1 = -1, th = 1;
      qv_hmm_mixture_pass(X.data(), d.pi.data(), d.A.data(), d.w.data(), d.mu.data(), &d.family, d.cov.data(), &T,
                          &d.K, &d.m, &d.p, &what, s1.data(), g1.data(), x1.data(), &st1, &th);
      ASSERT_EQ(st1, 0);
      for (int threads : qvtest::thread_counts({3})) {
        std::vector<double> s(T), g(T * d.K), x(x1.size());
        int st = -1;
        qv_hmm_mixture_pass(X.data(), d.pi.data(), d.A.data(), d.w.data(), d.mu.data(), &d.family, d.cov.data(), &T,
                            &d.K, &d.m, &d.p, &what, s.data(), g.data(), x.data(), &st, &threads);
        ASSERT_EQ(st, 0);
        expect_same(s, s1, "scale factors");
        expect_same(g, g1, "posteriors");
        if (what != 2) expect_same(x, x1, "pairs");
      }
    }
  }
}

TEST(MixtureEmissions, AnEmptyComponentAndARejectedCovarianceAreNamed) {
  // The steps are drawn in the constructor, so the mean moved below leaves them near its old
  // place. Their squared distance to the new one is around 1e6 per coordinate; with variances of
  // at most 1.5 the exponent is far below -745, where exp gives 0 in double precision.
  Fixture d(2, {400}, 2, 2, 2, 5);
  // Component 2 of state 2 far from every step: its responsibilities are all zero.
  for (int j = 0; j < d.p; ++j) d.mu[3 + j * d.KM] = 1e3;
  // Two codes come back: the HMM's status says that a covariance was rejected, and mix_status says
  // why, here because the component was empty. State and component count from 1, so index 3 with m
  // = 2 is state 3 / 2 + 1 = 2, component 3 % 2 + 1 = 2.
  const Fit f = learn(d, 3, 1);
  EXPECT_EQ(f.status, QV_HMM_REJECTED_COVARIANCE);
  EXPECT_EQ(f.mix_status, QV_GMM_EMPTY_COMPONENT);
  EXPECT_EQ(f.bad_state, 2);
  EXPECT_EQ(f.bad_component, 2);
  Fixture z(2, {50}, 2, 2, 2, 6);
  z.cov[2] = 0.0;  // component 1 of state 2
  // A density cannot be negative, so any entry the call had written would differ from -7.0.
  std::vector<double> B(50 * 2, -7.0);
  int lg = 0, status = -1, bs = -1, bc = -1;
  qv_hmm_mixture_obs(z.X.data(), z.w.data(), z.mu.data(), &z.family, z.cov.data(), &z.N, &z.K, &z.m, &z.p, &lg,
                     B.data(), &status, &bs, &bc);
  EXPECT_EQ(status, QV_HMM_REJECTED_COVARIANCE);
  EXPECT_EQ(bs, 2);
  EXPECT_EQ(bc, 1);
  for (double v : B) EXPECT_EQ(v, -7.0);  // nothing written
  // The same zero variance given to the learner has the same status as the empty component above,
  // but a different mix_status.
  const Fit g = learn(z, 2, 1);
  EXPECT_EQ(g.status, QV_HMM_REJECTED_COVARIANCE);
  EXPECT_EQ(g.mix_status, QV_GMM_REJECTED_COVARIANCE);
  EXPECT_EQ(g.bad_state, 2);
  EXPECT_EQ(g.bad_component, 1);
  // Sizes below 1 are refused before anything is read.
  int zero = 0;
  // status still holds the rejection from the earlier call, so the new code shows that this call
  // has set it.
  qv_hmm_mixture_obs(z.X.data(), z.w.data(), z.mu.data(), &z.family, z.cov.data(), &z.N, &z.K, &zero, &z.p, &lg,
                     B.data(), &status, &bs, &bc);
  EXPECT_EQ(status, QV_HMM_MIXTURE_BAD_SIZES);
}

}  // namespace
