// MAP estimates and held groups of HMMs whose states emit Gaussian mixtures: one MAP update against the plain
// loops of tests/reference/ (prior.hpp for the components, mixture_emissions.hpp for the weights) bit for bit on
// every path and thread count; one component per state against the Gaussian MAP learner; the trace is the log
// posterior of the entry that reports it, and rises; held groups keep their bits. Linked with the static library
// only: the entries are hidden in the shared one.
#include <cmath>
#include <limits>
#include <vector>

#include "package.h"
#include "families/registered.hpp"
#include "reference/families.hpp"
#include "reference/mixture_emissions.hpp"
#include "reference/prior.hpp"
#include "support.hpp"

namespace {

using qvtest::Lcg;
using qvtest::SameBits;

// Code 0 comes first and is added by hand, because the registry does not list the full family.
std::vector<int> all_families() {
  std::vector<int> fs{0};
  for (quorvel::Family f : qvtest::registered_families()) fs.push_back(static_cast<int>(f));
  return fs;
}

// Sequences near the components of a mixture HMM, its parameters in the host's layouts.
struct Data {
  // Components are numbered k m + j through all states, KM in total, and this number indexes the
  // means, covariances and densities. Weights instead lie at k + j K.
  int family, K, m, p, KM, N = 0;
  std::vector<int> len;
  std::vector<double> X, pi, A, w, mu, cov;
  // Only the means, the separate variances and the steps are random; the start probabilities,
  // transitions and weights are even or fixed. N has to be summed before X is sized from it.
  Data(int family_, std::vector<int> len_, int K_, int m_, int p_, std::uint64_t seed)
      : family(family_), K(K_), m(m_), p(p_), KM(K_ * m_), len(len_) {
    Lcg rng(seed);
    for (int l : len) N += l;
    mu.resize(KM * p);
    for (double& v : mu) v = 2.5 * rng.normal();
    pi.assign(K, 1.0 / K);
    A.resize(K * K);
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j) A[i + j * K] = i == j ? 0.8 : 0.2 / (K - 1);
    w.assign(K * m, 1.0 / m);
    const qvtest::ParShape shape =
        family == 0 ? qvtest::ParShape::shared : qvtest::par_shape(static_cast<quorvel::Family>(family));
    if (shape == qvtest::ParShape::shared) {
      const int n = family == 0 ? KM : 1;
      // Full gets one matrix per component, the other family of this shape one for all. The
      // diagonal grows by 0.1 with the component, so that swapped components would show; with p =
      // 2 an off-diagonal of 0.15 keeps every matrix positive definite.
      cov.assign(n * p * p, 0.0);
      for (int c = 0; c < n; ++c)
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) {
            const double v = a == b ? 1.0 + 0.1 * c : 0.15;
            if (family == 0) cov[c + a * KM + b * KM * p] = v;
            else cov[a + b * p] = v;
          }
    } else {
      cov.resize(shape == qvtest::ParShape::per_dimension ? KM * p : KM);
      // At least 0.6, so no starting variance is near zero.
      for (double& v : cov) v = 0.6 + rng.uniform();
    }
    X.resize(N * p);
    int c = 0;
    for (int t = 0; t < N; ++t) {
      // A step stays with its component unless the draw is below 0.15, which gives runs. The index
      // drawn is in 0 to KM - 1, and component 0 is the one before the first step.
      if (rng.uniform() < 0.15) c = static_cast<int>(rng.uniform() * KM);
      for (int j = 0; j < p; ++j) X[t + j * N] = mu[c + j * KM] + rng.normal();
    }
  }
  // Passes the KM components to the Gaussian entry as KM states, then turns its column-major N x
  // KM result into rows for the reference loops.
  std::vector<double> component_densities() {
    std::vector<double> D(N * KM), out(N * KM);
    int lg = 0, status = -1, bad = 0;
    qv_hmm_family_obs(X.data(), mu.data(), &family, cov.data(), &N, &KM, &p, &lg, D.data(), &status, &bad);
    EXPECT_EQ(status, 0);
    for (int t = 0; t < N; ++t)
      for (int c = 0; c < KM; ++c) out[t * KM + c] = D[t + c * N];
    return out;
  }
  // Moves weight (k, j) from k + j K to k m + j, the order of the components' densities, so the
  // reference can walk both with one index.
  std::vector<double> weights_rows() const {
    std::vector<double> r(KM);
    for (int k = 0; k < K; ++k)
      for (int j = 0; j < m; ++j) r[k * m + j] = w[k + j * K];
    return r;
  }
};

// A prior in the library's numbers: kappa, nu, alpha, alpha_transitions, alpha_components; mean; scale.
struct Prior {
  // The order in par matters: the mixture entries read all five numbers, the Gaussian learner is
  // given the first four, and the reference takes nu from index 1.
  std::vector<double> par, mean, scale;
};

// Builds a prior whose scale has the family's shape: a p x p matrix for full and tied, p numbers
// for diagonal, a single number otherwise. With p = 2, nu is 4.5, the mean is (-0.2, 0.1) and the
// matrix has 0.5 on the diagonal and 0.05 beside it, so it is symmetric and positive definite.
Prior prior_for(int family, int p, double kappa, double alpha_components) {
  Prior pr;
  pr.par = {kappa, p + 2.5, 2.0, 1.5, alpha_components};
  for (int j = 0; j < p; ++j) pr.mean.push_back(0.3 * j - 0.2);
  if (family == 0 || family == 3) {
    pr.scale.assign(p * p, 0.05);
    for (int j = 0; j < p; ++j) pr.scale[j * p + j] = 0.5;
  } else if (family == 1) {
    for (int j = 0; j < p; ++j) pr.scale.push_back(0.4 + 0.1 * j);
  } else {
    pr.scale = {0.45};
  }
  return pr;
}

struct Fit {
  // The outputs are sized and set to zero by learn before the call, which lets a test see whether
  // a refused fit wrote anything.
  std::vector<double> pi, A, w, mu, cov, trace;
  int status = -1, mix_status = -1, iterations = -1, n_trace = 0;
};

// updates Baum-Welch updates (no stop rule before them) by the MAP entry
// (with a prior), else the constrained one, holding the QV_HOLD_ bits `fixed`.
Fit learn(Data& d, int updates, int threads, const Prior* prior, int fixed = 0) {
  Fit f;
  f.pi.resize(d.K);
  f.A.resize(d.K * d.K);
  f.w.resize(d.K * d.m);
  f.mu.resize(d.KM * d.p);
  f.cov.resize(d.cov.size());
  // min_iter equals max_iter, so the number of updates is fixed. The trace holds the start's value
  // and one per update, and cap = updates + 2 leaves room even with no updates at all.
  int cap = updates + 2, nseq = static_cast<int>(d.len.size()), nval = 0, min_iter = updates, max_iter = updates,
      debug = 0, stop = 0, nvt = 0, progress = 0, rule = QV_RULE_RELATIVE, bs = 0, bc = 0, none = 0, has_w = 0;
  // No updates (a max_iter of 0 sets no cap): the ceiling ends the fit after its first E-step.
  double lambda = 0.0, tol = 0.0, LLstop = updates == 0 ? -INFINITY : INFINITY, cw = 0.0;
  f.trace.resize(cap);
  std::vector<double> vtr(cap);
  // The MAP entry works on a copy of the prior, so the caller's numbers stay the same for the next
  // fit.
  if (prior != nullptr) {
    Prior pr = *prior;
    qv_learn_hmm_mixture_map(d.X.data(), nullptr, &nseq, &nval, d.len.data(), &none, &d.K, &d.m, &d.p, &d.family,
                             d.pi.data(), d.A.data(), d.w.data(), d.mu.data(), d.cov.data(), &lambda, &tol, &LLstop,
                             &min_iter, &max_iter, &debug, f.pi.data(), f.A.data(), f.w.data(), f.mu.data(),
                             f.cov.data(), &f.status, &f.mix_status, &bs, &bc, &threads, &f.iterations, &stop,
                             f.trace.data(), vtr.data(), &cap, &f.n_trace, &nvt, &progress, &rule, &cw, &has_w,
                             &fixed, pr.par.data(), pr.mean.data(), pr.scale.data());
  } else {
    // The same arguments in the same order as above, but ending at the held bits: without a prior
    // this is a maximum likelihood fit, and its trace is a log-likelihood instead of a log
    // posterior.
    qv_learn_hmm_mixture_constrained(d.X.data(), nullptr, &nseq, &nval, d.len.data(), &none, &d.K, &d.m, &d.p,
                                     &d.family, d.pi.data(), d.A.data(), d.w.data(), d.mu.data(), d.cov.data(),
                                     &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug, f.pi.data(), f.A.data(),
                                     f.w.data(), f.mu.data(), f.cov.data(), &f.status, &f.mix_status, &bs, &bc,
                                     &threads, &f.iterations, &stop, f.trace.data(), vtr.data(), &cap, &f.n_trace,
                                     &nvt, &progress, &rule, &cw, &has_w, &fixed);
  }
  return f;
}

// A mismatch ends only this helper, not the test that called it, so the later groups of a fit are
// still compared after one has failed.
void expect_same(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_TRUE(SameBits(got[i], want[i])) << what << " entry " << i;
}

// The expected step is built outside the learner: state posteriors from the pass entry,
// responsibilities and counts from the emission reference, then the weights and the components'
// parameters from two separate MAP references. It is computed once per prior and then compared
// with the learner on each thread count.
TEST(MixtureEmissionMap, OneUpdateIsTheReferenceMapStepOnEveryThreadCount) {
  for (quorvel::Family fam : qvtest::registered_families()) {
    const int family = static_cast<int>(fam);
    // kappa = 0 and alpha_components = 1 are included as the edge values of the prior, in every
    // combination with an ordinary one.
    for (double kappa : {0.01, 0.0})
      for (double ac : {1.0, 3.5}) {
        Data d(family, {700}, 2, 3, 2, 140 + family);
        const Prior pr = prior_for(family, d.p, kappa, ac);
        std::vector<double> scale(d.N), gamma(d.N * d.K), xi(d.K * d.K);
        int what = 0, status = -1, one = 1;
        qv_hmm_mixture_pass(d.X.data(), d.pi.data(), d.A.data(), d.w.data(), d.mu.data(), &d.family, d.cov.data(),
                            &d.N, &d.K, &d.m, &d.p, &what, scale.data(), gamma.data(), xi.data(), &status, &one);
        ASSERT_EQ(status, 0);
        std::vector<double> g(d.N * d.K), r(d.N * d.KM), n(d.KM), w_ml(d.KM), w_new(d.KM);
        for (int t = 0; t < d.N; ++t)
          for (int k = 0; k < d.K; ++k) g[t * d.K + k] = gamma[t + k * d.N];
        // Here r and the counts n are what matters; the maximum likelihood weights in w_ml are not
        // compared, as the MAP weights on the next line are computed from n.
        qvref::mixture_emission_update(d.N, d.K, d.m, d.component_densities(), d.weights_rows(), g, r, n, w_ml);
        qvref::mixture_map_weights(d.K, d.m, ac, n, w_new);
        std::vector<double> x(d.N * d.p), unused, mu, par;
        for (int t = 0; t < d.N; ++t)
          for (int j = 0; j < d.p; ++j) x[t * d.p + j] = d.X[t + j * d.N];
        // The scale is symmetric: the reference's row-major order is the host's.
        const qvref::MapPriorReference m{kappa, pr.par[1], pr.mean, pr.scale, 1.0};
        // All KM components are passed as one mixture. The weights it returns go to unused, since
        // the learner's weights are normalised within each state and come from
        // mixture_map_weights.
        qvref::map_m_step_reference(family, d.N, d.KM, d.p, x, r, m, unused, mu, par);
        for (int threads : qvtest::thread_counts({1, 3})) {
          SCOPED_TRACE(::testing::Message() << qvtest::family_name(fam) << ", kappa " << kappa << ", alpha " << ac
                                            << ", threads " << threads);
          const Fit f = learn(d, 1, threads, &pr);
          ASSERT_EQ(f.status, 0);
          ASSERT_EQ(f.iterations, 1);
          std::vector<double> want_w(d.KM), want_mu(d.KM * d.p), want_cov(par.size());
          for (int k = 0; k < d.K; ++k)
            for (int j = 0; j < d.m; ++j) want_w[k + j * d.K] = w_new[k * d.m + j];
          for (int c = 0; c < d.KM; ++c)
            for (int j = 0; j < d.p; ++j) want_mu[c + j * d.KM] = mu[c * d.p + j];
          // par is row-major in the family's shape: p x p for tied, KM x p for diagonal, and KM x
          // 1 otherwise. With cols = 1 the index c + j KM is just c, so one loop covers the last
          // two.
          if (family == 3) {
            for (int a = 0; a < d.p; ++a)
              for (int b = 0; b < d.p; ++b) want_cov[a + b * d.p] = par[a * d.p + b];
          } else {
            const int cols = family == 1 ? d.p : 1;
            for (int c = 0; c < d.KM; ++c)
              for (int j = 0; j < cols; ++j) want_cov[c + j * d.KM] = par[c * cols + j];
          }
          expect_same(f.w, want_w, "weights");
          expect_same(f.mu, want_mu, "means");
          expect_same(f.cov, want_cov, "covariances");
        }
      }
  }
}

// With m = 1 the mixture learner has nothing to share out within a state, so under the same prior
// it has to follow the Gaussian MAP learner through all 6 updates, in parameters as well as trace.
TEST(MixtureEmissionMap, OneComponentPerStateIsTheGaussianMapLearnerBitForBit) {
  for (int family : all_families()) {
    Data d(family, {250, 180, 3, 400}, 3, 1, 2, 170 + family);
    const Prior pr = prior_for(family, d.p, 0.01, 4.0);
    for (int threads : qvtest::thread_counts({1, 3})) {
      SCOPED_TRACE(::testing::Message() << "family " << family << ", threads " << threads);
      const Fit f = learn(d, 6, threads, &pr);
      std::vector<double> pi(d.K), A(d.K * d.K), mu(d.K * d.p), cov(d.cov.size()), tr(8), vtr(8);
      // The Gaussian entry has no use for alpha_components, so it gets the first four numbers
      // only. The mixture fit does see the value 4.0, and the last check shows that it leaves a
      // single weight at 1.
      std::vector<double> par(pr.par.begin(), pr.par.begin() + 4), mean = pr.mean, scale = pr.scale;
      int nseq = static_cast<int>(d.len.size()), nval = 0, none = 0, min_iter = 6, max_iter = 6, debug = 0,
          status = -1, it = 0, stop = 0, cap = 8, nt = 0, nvt = 0, progress = 0, rule = QV_RULE_RELATIVE;
      double lambda = 0.0, tol = 0.0, LLstop = INFINITY;
      qv_learn_hmm_map(d.X.data(), nullptr, &nseq, &nval, d.len.data(), &none, &d.K, &d.p, &d.family, d.pi.data(),
                       d.A.data(), d.mu.data(), d.cov.data(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug,
                       pi.data(), A.data(), mu.data(), cov.data(), &status, &threads, &it, &stop, tr.data(),
                       vtr.data(), &cap, &nt, &nvt, &progress, &rule, par.data(), mean.data(), scale.data());
      ASSERT_EQ(f.status, status);
      // Equal iteration and trace counts are required first, since the loop below reads both
      // traces up to nt.
      ASSERT_EQ(f.iterations, it);
      ASSERT_EQ(f.n_trace, nt);
      expect_same(f.pi, pi, "initial probabilities");
      expect_same(f.A, A, "transitions");
      expect_same(f.mu, mu, "means");
      expect_same(f.cov, cov, "covariances");
      for (int i = 0; i < nt; ++i) ASSERT_TRUE(SameBits(f.trace[i], tr[i])) << "trace " << i;
      for (double v : f.w) ASSERT_EQ(v, 1.0);
    }
  }
}

// Three things are checked on one long fit: the trace does not fall, its last value is the log
// posterior of the returned parameters, and other thread counts repeat it to the bit.
TEST(MixtureEmissionMap, TracesTheReportedLogPosteriorWhichRisesWithTheSameBitsOnAnyThreads) {
  for (int family : all_families()) {
    SCOPED_TRACE(::testing::Message() << "family " << family);
    std::vector<int> len(12, 40);
    len.push_back(700);
    Data d(family, len, 2, 2, 2, 210 + family);
    const Prior pr = prior_for(family, d.p, 0.01, 3.0);
    const Fit f = learn(d, 25, 1, &pr);
    ASSERT_EQ(f.status, 0);
    ASSERT_EQ(f.n_trace, 26);
    // An exact update cannot lower the log posterior, but rounding can, so a relative slack of
    // 1e-12 is allowed: at a value of -3000 a fall of up to 3e-9 passes.
    for (int i = 1; i < f.n_trace; ++i)
      EXPECT_GE(f.trace[i], f.trace[i - 1] - 1e-12 * std::fabs(f.trace[i - 1])) << "iteration " << i;
    // A trace that stayed flat would pass the loop above, so the fit also has to gain more than 1
    // in total.
    EXPECT_GT(f.trace[f.n_trace - 1], f.trace[0] + 1.0);
    // The last value traced is the log posterior of the fitted parameters:
    // their log-likelihood (the trace of a fit from them with no update)
    // plus the log prior as the reporting entry sums it.
    Data e = d;
    // Only the parameters are replaced; the copy keeps the steps and sequence lengths, so its
    // likelihood is that of the same data.
    e.pi = f.pi;
    e.A = f.A;
    e.w = f.w;
    e.mu = f.mu;
    e.cov = f.cov;
    // No prior and no updates: the first trace value is then the log-likelihood at the fitted
    // parameters alone. With the prior passed here, its terms would be counted twice in the sum
    // below.
    const Fit ll = learn(e, 0, 1, nullptr);
    ASSERT_GE(ll.n_trace, 1);
    Prior q = pr;
    double lp = 0.0, loglik = ll.trace[0];
    qv_hmm_mixture_log_posterior(&e.K, &e.m, &e.p, &e.family, e.pi.data(), e.A.data(), e.w.data(), e.mu.data(),
                                 e.cov.data(), q.par.data(), q.mean.data(), q.scale.data(), &loglik, &lp);
    // Bit equality holds only if the last trace value belongs to the parameters after the final
    // update, and if the learner adds the prior's terms to the likelihood just as the reporting
    // entry does.
    EXPECT_TRUE(SameBits(f.trace[f.n_trace - 1], lp));
    for (int threads : qvtest::thread_counts({2, 3})) {
      SCOPED_TRACE(threads);
      const Fit g = learn(d, 25, threads, &pr);
      expect_same(g.trace, f.trace, "trace");
      expect_same(g.w, f.w, "weights");
      expect_same(g.mu, f.mu, "means");
      expect_same(g.cov, f.cov, "covariances");
      expect_same(g.A, f.A, "transitions");
    }
  }
}

// Each case fits with some groups held and checks both sides: held groups have the bits of the
// start, and free ones have changed. The refused combinations follow at the end.
TEST(MixtureEmissionMap, HeldGroupsKeepTheirBitsWithAndWithoutAPrior) {
  struct Case {
    int bits;
    bool with_prior;
  };
  // A prior goes with held weights and chains only; held means or covariances are fitted by maximum likelihood.
  const Case cases[] = {{QV_HOLD_WEIGHTS, false},
                        {QV_HOLD_MEANS, false},
                        {QV_HOLD_COVARIANCES, false},
                        {QV_HOLD_WEIGHTS | QV_HOLD_MEANS | QV_HOLD_COVARIANCES, false},
                        {QV_HOLD_WEIGHTS, true},
                        {QV_HOLD_WEIGHTS | QV_HOLD_TRANSITIONS, true}};
  for (int family : all_families())
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "family " << family << ", bits " << c.bits << ", prior " << c.with_prior);
      Data d(family, {300, 200}, 2, 2, 2, 250 + family);
      // Weights that no M-step would give, so that held ones are seen to stay.
      for (int k = 0; k < d.K; ++k) {
        // Weights are column-major, so w[k] is the first component of state k and w[k + K] the
        // second; each state has 0.7 + 0.3 = 1.
        d.w[k] = 0.7;
        d.w[k + d.K] = 0.3;
      }
      const Prior pr = prior_for(family, d.p, 0.01, 2.0);
      const Fit f = learn(d, 5, 1, c.with_prior ? &pr : nullptr, c.bits);
      ASSERT_EQ(f.status, 0);
      ASSERT_EQ(f.iterations, 5);
      // The second branch matters as much as the first: without it, a learner that returned its
      // start unchanged would pass every case. One entry that differs is enough for a free group.
      auto check = [&](int bit, const std::vector<double>& got, const std::vector<double>& start, const char* what) {
        if ((c.bits & bit) != 0) {
          expect_same(got, start, what);
        } else {
          bool moved = false;
          for (std::size_t i = 0; i < got.size(); ++i) moved |= got[i] != start[i];
          EXPECT_TRUE(moved) << what << " did not change";
        }
      };
      check(QV_HOLD_WEIGHTS, f.w, d.w, "weights");
      check(QV_HOLD_MEANS, f.mu, d.mu, "means");
      check(QV_HOLD_COVARIANCES, f.cov, d.cov, "covariances");
      check(QV_HOLD_TRANSITIONS, f.A, d.A, "transitions");
      // Held groups have to leave the result independent of the thread count too; the trace covers
      // every update, the means the end point.
      const Fit g = learn(d, 5, 3, c.with_prior ? &pr : nullptr, c.bits);
      expect_same(g.trace, f.trace, "trace on 3 threads");
      expect_same(g.mu, f.mu, "means on 3 threads");
    }
  // A bit of no group is refused with nothing fitted; with a prior, so are
  // held means and covariances, whose MAP step would move them.
  Data d(1, {100}, 2, 2, 2, 7);
  const Prior pr = prior_for(1, d.p, 0.01, 1.0);
  // The cast gives the null pointer the type of &pr, since a braced list in a range-for needs a
  // single element type.
  for (const Prior* prior : {static_cast<const Prior*>(nullptr), &pr}) {
    const Fit f = learn(d, 2, 1, prior, QV_HOLD_PROBABILITIES);
    EXPECT_EQ(f.status, QV_HMM_MIXTURE_BAD_SIZES);
    // Fit starts iterations at -1, so a 0 here was written by the entry: it reports that no update
    // was made.
    EXPECT_EQ(f.iterations, 0);
  }
  // The third value joins a bit that is allowed with a prior to one that is not, and the whole
  // request is refused. The int{} gives the single constants the type of the combined one, as the
  // braced list requires.
  for (int bits : {int{QV_HOLD_MEANS}, int{QV_HOLD_COVARIANCES}, QV_HOLD_WEIGHTS | QV_HOLD_MEANS}) {
    const Fit f = learn(d, 2, 1, &pr, bits);
    EXPECT_EQ(f.status, QV_HMM_MIXTURE_BAD_SIZES) << "bits " << bits;
    // learn sizes the means with zeros, so any value written before the refusal would show.
    for (double v : f.mu) EXPECT_EQ(v, 0.0);  // nothing written
  }
}

}  // namespace
