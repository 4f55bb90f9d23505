// The covariance families' kernels against their plain twins in
// reference/families.hpp, bit for bit, over shapes that cross every tile,
// chunk and block edge; their rejected variances and zero totals.
// Linked with the static library only: the kernels are hidden in the shared one.
#include <cmath>
#include <limits>
#include <vector>

#include "toolkit/math.hpp"
#include "density/family.hpp"
#include "gmm/mixture.hpp"
#include "hmm/family_emissions.hpp"
#include "reference/families.hpp"
#include "package.h"
#include "families/registered.hpp"
#include "support.hpp"

namespace {

// The exported learners' stop rule, for the learner entries.
int library_rule = QV_RULE_LIBRARY;

using qvtest::Lcg;
using qvtest::Mat;
using qvtest::SameBits;
using qvtest::Shape;
using quorvel::Covariances;
using quorvel::Family;

// One fixture of a shape: points, responsibilities (rows summing to 1 up to
// rounding), means, variances (K x p), spherical variances (K) and a tied covariance.
struct Data {
  int N, p, K;
  qvref::Rows X, R, mu, var, sph, tied;
  std::vector<double> pi;
  Data(const Shape& s, std::uint64_t seed) : N(s.N), p(s.p), K(s.K) {
    Lcg rng(seed);
    X.resize(N * p);
    for (double& x : X) x = 2.0 * rng.normal();
    R.resize(N * K);
    for (int i = 0; i < N; ++i) {
      double t = 0.0;
      for (int k = 0; k < K; ++k) t += R[i * K + k] = 0.05 + rng.uniform();
      for (int k = 0; k < K; ++k) R[i * K + k] /= t;
    }
    mu.resize(K * p);
    for (double& m : mu) m = rng.normal();
    var.resize(K * p);
    for (double& v : var) v = 0.5 + 2.0 * rng.uniform();
    sph.resize(K);
    for (double& v : sph) v = 0.5 + 2.0 * rng.uniform();
    Mat S(p, p);
    qvtest::random_spd(rng, p, S);
    tied.resize(p * p);
    for (int a = 0; a < p; ++a)
      for (int b = 0; b < p; ++b) tied[a * p + b] = S[a][b];
    pi.resize(K);
    for (double& w : pi) w = 0.2 + rng.uniform();
  }
};

// Row-major vectors into the library's row-pointer matrices and back.
void into(const qvref::Rows& v, int nrow, int ncol, Matrix M) {
  for (int i = 0; i < nrow; ++i)
    for (int j = 0; j < ncol; ++j) M[i][j] = v[i * ncol + j];
}

::testing::AssertionResult SameRows(Matrix M, const qvref::Rows& want, int nrow, int ncol, const char* what) {
  for (int i = 0; i < nrow; ++i)
    for (int j = 0; j < ncol; ++j)
      if (!SameBits(M[i][j], want[i * ncol + j]))
        return SameBits(M[i][j], want[i * ncol + j]) << " " << what << "[" << i << "][" << j << "]";
  return ::testing::AssertionSuccess();
}

// Points across the tile (32), chunk (64) and M-step block (64) edges;
// dimensions across every column tile of the M-step sums (32, 16, 8, 4 and
// single ones) and the tied tiles (4 rows by 8 columns); components across
// the groups of 4 and 2 the M-step tiles take; pairs of the tied pass across
// its block (at least 16) for the larger shapes; components across the
// vectors of every path's lanes that the forms by rows take (two vectors of
// eight and more, one, the half-width ones, single ones).
class FamilyKernels : public ::testing::TestWithParam<Shape> {};

// The family's parameters in the reference's shape.
const double* reference_variances(const Data& d, Family f) {
  return qvtest::family_par(f, d.var.data(), d.sph.data(), d.tied.data());
}

TEST_P(FamilyKernels, EStepsFollowTheirReference) {
  const Shape s = GetParam();
  Data d(s, 17 + s.N * 31 + s.p * 7 + s.K);
  for (Family f : qvtest::registered_families()) {
    const std::string what_s = std::string(qvtest::family_name(f)) + " resp";
    const char* what = what_s.c_str();
    Mat X(d.N, d.p), mu(d.K, d.p), var(d.K, d.p), tied(d.p, d.p), resp(d.N, d.K);
    into(d.X, d.N, d.p, X);
    into(d.mu, d.K, d.p, mu);
    into(d.var, d.K, d.p, var);
    into(d.tied, d.p, d.p, tied);
    std::vector<double> sph = d.sph, pi = d.pi, logdens(d.N);
    std::vector<int> flags(d.N > 0 ? d.N : 1);
    qvtest::Column sph_rows(sph);
    Covariances cov{f, nullptr, qvtest::family_par(f, var.get(), sph_rows.get(), tied.get())};
    std::vector<double> tot(d.K, -1.0), msumT(d.p * d.K, -1.0);
    const quorvel::MeanSums sums{tot.data(), msumT.data(), true};
    const int status =
        quorvel::family_resp(X, mu, cov, pi.data(), d.N, d.p, d.K, resp, logdens.data(), flags.data(), &sums);

    std::vector<double> want_pi = d.pi, want_logdens(d.N);
    qvref::Rows want_resp(d.N * d.K);
    std::vector<int> want_flags(d.N);
    const int want_status = qvref::family_resp_reference(static_cast<int>(f), d.N, d.p, d.K, d.X, d.mu,
                                                         reference_variances(d, f), want_pi, want_resp,
                                                         want_logdens, want_flags);
    EXPECT_EQ(status, want_status);
    for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(pi[k], want_pi[k]));
    EXPECT_TRUE(SameRows(resp, want_resp, d.N, d.K, what));
    for (int i = 0; i < d.N; ++i) {
      EXPECT_TRUE(SameBits(logdens[i], want_logdens[i])) << "point " << i;
      EXPECT_EQ(flags[i], want_flags[i]);
    }
    // The M-step's first sums, gathered chunk by chunk, as the plain sums of what was written.
    std::vector<double> want_tot(d.K);
    qvref::Rows want_msum(d.K * d.p);
    qvref::mean_sums_reference(d.N, d.p, d.K, d.X, want_resp, want_tot, want_msum);
    for (int k = 0; k < d.K; ++k) {
      EXPECT_TRUE(SameBits(tot[k], want_tot[k])) << what << " total " << k;
      for (int j = 0; j < d.p; ++j)
        EXPECT_TRUE(SameBits(msumT[j * d.K + k], want_msum[k * d.p + j])) << what << " mean sum " << k << ", " << j;
    }
  }
}

TEST_P(FamilyKernels, MStepsFollowTheirReference) {
  const Shape s = GetParam();
  Data d(s, 5 + s.N * 13 + s.p * 3 + s.K);
  Mat X(d.N, d.p), R(d.N, d.K);
  into(d.X, d.N, d.p, X);
  into(d.R, d.N, d.K, R);
  const quorvel::WeightedPoints pts{d.N, X.get(), R.get()};
  for (Family f : qvtest::registered_families())
    for (double lambda : {0.0, 0.3}) {
      const int family = static_cast<int>(f);
      const qvtest::ParShape shape = qvtest::par_shape(f);
      Mat mu(d.K, d.p), var(d.K, d.p), tied(d.p, d.p);
      std::vector<double> sph(d.K), w(d.K);
      qvtest::Column sph_rows(sph);
      Covariances cov{f, nullptr, qvtest::family_par(f, var.get(), sph_rows.get(), tied.get())};
      ASSERT_EQ(quorvel::family_m_step(pts, d.K, d.p, w.data(), mu, cov, lambda, true), 0);

      std::vector<double> want_w(d.K);
      qvref::Rows want_mu(d.K * d.p), want_cov(static_cast<size_t>(quorvel::covariance_family(f).rows(d.K, d.p)) *
                                                     quorvel::covariance_family(f).columns(d.K, d.p));
      qvref::family_m_step_reference(family, d.N, d.p, d.K, d.X, d.R, want_w, want_mu, want_cov, lambda);
      for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(w[k], want_w[k])) << "family " << family;
      EXPECT_TRUE(SameRows(mu, want_mu, d.K, d.p, "mu")) << "family " << family << " lambda " << lambda;
      if (shape == qvtest::ParShape::per_dimension) {
        EXPECT_TRUE(SameRows(var, want_cov, d.K, d.p, "variances")) << family << " lambda " << lambda;
      } else if (shape == qvtest::ParShape::per_component) {
        for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(sph[k], want_cov[k])) << family << " variance " << k;
      } else {
        EXPECT_TRUE(SameRows(tied, want_cov, d.p, d.p, "covariance")) << family << " lambda " << lambda;
      }
    }
}

TEST_P(FamilyKernels, EmissionDensitiesAreTheFamilyDensities) {
  const Shape s = GetParam();
  Data d(s, 99 + s.N + s.p + s.K);
  Mat X(d.N, d.p), mu(d.K, d.p), var(d.K, d.p), tied(d.p, d.p), B(d.N > 0 ? d.N : 1, d.K);
  into(d.X, d.N, d.p, X);
  into(d.mu, d.K, d.p, mu);
  into(d.var, d.K, d.p, var);
  into(d.tied, d.p, d.p, tied);
  for (Family f : qvtest::registered_families()) {
    qvtest::Column sph_rows(d.sph);
    Covariances cov{f, nullptr, qvtest::family_par(f, var.get(), sph_rows.get(), tied.get())};
    quorvel::FamilyEmissions em(d.N, d.K, d.p, mu, cov, false);
    ASSERT_EQ(em.prepare(), QV_HMM_OK);
    EXPECT_FALSE(em.fill(d.N, X, B, true, 1));
    for (int t = 0; t < d.N; ++t)
      for (int k = 0; k < d.K; ++k)
        EXPECT_TRUE(SameBits(B[t][k], qvref::family_density_reference(static_cast<int>(f), d.p, &d.X[t * d.p],
                                                                      &d.mu[k * d.p], reference_variances(d, f), k)))
            << "step " << t << " state " << k;
  }
}

std::string family_name(Family f) { return qvtest::family_name(f); }

// Row-major (the references') into the host's column-major layout.
std::vector<double> to_host(const qvref::Rows& v, int nrow, int ncol) {
  std::vector<double> h(v.size());
  for (int i = 0; i < nrow; ++i)
    for (int j = 0; j < ncol; ++j) h[i + static_cast<size_t>(j) * nrow] = v[i * ncol + j];
  return h;
}

// A family's covariances in the references' row-major shape and the host's.
std::vector<double> family_cov(const Data& d, Family f) {
  return qvtest::family_par(f, d.var, d.sph, d.tied);
}
int cov_rows(const Data& d, Family f) { return quorvel::covariance_family(f).rows(d.K, d.p); }
int cov_cols(const Data& d, Family f) { return quorvel::covariance_family(f).columns(d.K, d.p); }

// Every family's EM through the package's one mixture entry against the plain
// loop (qvref::family_em_reference): weights, means, covariances and every
// iteration's log-likelihood, bit for bit, with and without shrinkage and on
// one and three threads.
TEST_P(FamilyKernels, EmFollowsItsReference) {
  const Shape s = GetParam();
  // Fewer points let a component collapse onto a few of them (the plain loop too).
  if (s.N < 2 * s.K || s.N < 5 * s.p) GTEST_SKIP() << "too few points for a fit";
  Data d(s, 5 + s.N + 3 * s.p + s.K);
  const int updates = s.K == 1 ? 1 : 4;  // one component is fitted by its first update
  for (Family f : qvtest::registered_families())
    for (double lambda : {0.0, 0.05}) {
      std::vector<double> pi = d.pi, cov = family_cov(d, f), trace;
      qvref::Rows mu = d.mu;
      qvref::family_em_reference(static_cast<int>(f), d.N, d.p, d.K, d.X, pi, mu, cov, lambda, updates, trace);
      for (int threads : qvtest::thread_counts({1, 3})) {
        std::vector<double> X = to_host(d.X, d.N, d.p), mu0 = to_host(d.mu, d.K, d.p),
                            cov0 = to_host(family_cov(d, f), cov_rows(d, f), cov_cols(d, f)), pi0 = d.pi;
        std::vector<double> pi_out(d.K), mu_out(mu0.size()), cov_out(cov0.size()), tr(8), vtr(8);
        int N = d.N, Nval = 0, K = d.K, p = d.p, fam = static_cast<int>(f), min_iter = 0, max_iter = updates,
            debug = 0, status = -1, iterations = -1, stop = 0, cap = 8, n_tr = 0, n_vtr = 0, progress = 0;
        double lam = lambda, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
        qv_learn_gmm(X.data(), nullptr, &N, &Nval, &K, &p, &fam, mu0.data(), cov0.data(), pi0.data(), &lam, &tol,
                     &LLstop, &min_iter, &max_iter, &debug, pi_out.data(), mu_out.data(), cov_out.data(), &status,
                     &threads, &iterations, &stop, tr.data(), vtr.data(), &cap, &n_tr, &n_vtr, &progress, &library_rule);
        const std::string what = family_name(f) +
                                 (lambda > 0 ? " shrunk, " : ", ") + std::to_string(threads) + " threads";
        ASSERT_EQ(status, 0) << what;
        ASSERT_EQ(iterations, updates) << what;
        ASSERT_EQ(n_tr, updates + 1) << what;
        for (int u = 0; u <= updates; ++u) EXPECT_TRUE(SameBits(tr[u], trace[u])) << what << " loglik " << u;
        for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(pi_out[k], pi[k])) << what << " pi " << k;
        const std::vector<double> want_mu = to_host(mu, d.K, d.p),
                                  want_cov = to_host(cov, cov_rows(d, f), cov_cols(d, f));
        for (size_t e = 0; e < want_mu.size(); ++e) EXPECT_TRUE(SameBits(mu_out[e], want_mu[e])) << what << " mu " << e;
        for (size_t e = 0; e < want_cov.size(); ++e)
          EXPECT_TRUE(SameBits(cov_out[e], want_cov[e])) << what << " cov " << e;
      }
    }
}

// Every family's Baum-Welch through the package's one HMM entry against the
// plain loop (qvref::family_baum_welch_update_reference): the points cut into
// three sequences of unequal lengths, sticky transitions, three updates.
TEST_P(FamilyKernels, BaumWelchFollowsItsReference) {
  const Shape s = GetParam();
  if (s.N < 6 || s.N < 5 * s.p) GTEST_SKIP() << "too few steps for three sequences and a fit";
  Data d(s, 11 + s.N + 5 * s.p + s.K);
  const int updates = 3;
  const std::vector<int> len = {s.N / 2, s.N / 3, s.N - s.N / 2 - s.N / 3};
  std::vector<qvref::Rows> seqs;
  for (int q = 0, off = 0; q < 3; off += len[q], ++q)
    seqs.emplace_back(d.X.begin() + static_cast<long>(off) * d.p, d.X.begin() + static_cast<long>(off + len[q]) * d.p);
  qvref::Rows A0(d.K * d.K);
  for (int i = 0; i < d.K; ++i)
    for (int j = 0; j < d.K; ++j) A0[i * d.K + j] = d.K == 1 ? 1.0 : (i == j ? 0.7 : 0.3 / (d.K - 1));
  std::vector<double> pi0(d.K, 1.0 / d.K);
  for (Family f : qvtest::registered_families())
    for (double lambda : {0.0, 0.05}) {
      std::vector<double> pi = pi0, cov = family_cov(d, f), trace(updates + 1);
      qvref::Rows mu = d.mu, A = A0;
      for (int u = 0; u < updates; ++u)
        qvref::family_baum_welch_update_reference(static_cast<int>(f), seqs, len, d.K, d.p, pi, A, mu, cov, lambda,
                                                  &trace[u]);
      {
        // The log-likelihood of the returned parameters: one more pass, its update dropped.
        std::vector<double> pi2 = pi, cov2 = cov;
        qvref::Rows mu2 = mu, A2 = A;
        qvref::family_baum_welch_update_reference(static_cast<int>(f), seqs, len, d.K, d.p, pi2, A2, mu2, cov2,
                                                  lambda, &trace[updates]);
      }
      for (int threads : qvtest::thread_counts({1, 3})) {
        std::vector<double> X = to_host(d.X, d.N, d.p), mu0 = to_host(d.mu, d.K, d.p), Ah = to_host(A0, d.K, d.K),
                            cov0 = to_host(family_cov(d, f), cov_rows(d, f), cov_cols(d, f)), pi_in = pi0;
        std::vector<double> pi_out(d.K), A_out(Ah.size()), mu_out(mu0.size()), cov_out(cov0.size()), tr(8), vtr(8);
        std::vector<int> lens = len;
        int nseq = 3, nval = 0, K = d.K, p = d.p, fam = static_cast<int>(f), min_iter = 0, max_iter = updates,
            debug = 0, status = -1, iterations = -1, stop = 0, cap = 8, n_tr = 0, n_vtr = 0, progress = 0;
        double lam = lambda, tol = 0.0, LLstop = std::numeric_limits<double>::infinity();
        qv_learn_hmm(X.data(), nullptr, &nseq, &nval, lens.data(), nullptr, &K, &p, &fam, pi_in.data(), Ah.data(),
                     mu0.data(), cov0.data(), &lam, &tol, &LLstop, &min_iter, &max_iter, &debug, pi_out.data(),
                     A_out.data(), mu_out.data(), cov_out.data(), &status, &threads, &iterations, &stop, tr.data(),
                     vtr.data(), &cap, &n_tr, &n_vtr, &progress, &library_rule);
        const std::string what = family_name(f) +
                                 (lambda > 0 ? " shrunk, " : ", ") + std::to_string(threads) + " threads";
        ASSERT_EQ(status, 0) << what;
        ASSERT_EQ(iterations, updates) << what;
        for (int u = 0; u <= updates; ++u) EXPECT_TRUE(SameBits(tr[u], trace[u])) << what << " loglik " << u;
        for (int k = 0; k < d.K; ++k) EXPECT_TRUE(SameBits(pi_out[k], pi[k])) << what << " pi " << k;
        const std::vector<double> want_A = to_host(A, d.K, d.K), want_mu = to_host(mu, d.K, d.p),
                                  want_cov = to_host(cov, cov_rows(d, f), cov_cols(d, f));
        for (size_t e = 0; e < want_A.size(); ++e) EXPECT_TRUE(SameBits(A_out[e], want_A[e])) << what << " A " << e;
        for (size_t e = 0; e < want_mu.size(); ++e) EXPECT_TRUE(SameBits(mu_out[e], want_mu[e])) << what << " mu " << e;
        for (size_t e = 0; e < want_cov.size(); ++e)
          EXPECT_TRUE(SameBits(cov_out[e], want_cov[e])) << what << " cov " << e;
      }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, FamilyKernels,
    ::testing::Values(Shape{"one_point", 1, 1, 1}, Shape{"tile_less_one", 31, 3, 2}, Shape{"one_tile", 32, 4, 3},
                      Shape{"tile_and_one", 33, 5, 4}, Shape{"chunk_less_one", 63, 8, 5},
                      Shape{"one_chunk", 64, 9, 1}, Shape{"chunk_and_one", 65, 12, 3},
                      Shape{"point_block_and_one", 129, 16, 2}, Shape{"two_chunks_wide", 130, 13, 5},
                      Shape{"many_pairs_narrow", 300, 2, 7}, Shape{"every_column_tile", 97, 31, 7},
                      Shape{"wide", 70, 33, 4}, Shape{"wider", 40, 57, 6},
                      Shape{"components_past_a_vector", 45, 11, 12}, Shape{"components_past_two_vectors", 67, 34, 17}),
    [](const auto& info) { return info.param.name; });

// The families' exponential is the call's math policy's, over the range a
// density meets and its ends: qv_exp's bits under the package's own math,
// the C library's under the platform's.
TEST(FamilyExp, IsThePolicysExponential) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> xs = {0.0, -0.0, 1.0, -1.0, 0.5, 1e-300, -1e-17, 709.78, 709.79, -708.39, -708.4, -745.13,
                            -745.14, -746.0, -800.0, -1e6, 1e6, inf, -inf, nan};
  Lcg rng(7);
  for (int i = 0; i < 20000; ++i) xs.push_back(-760.0 + 1480.0 * rng.uniform());
  for (int i = 0; i < 20000; ++i) xs.push_back(-40.0 * rng.uniform());
  const std::size_t n = xs.size();
  std::vector<double> q(n + 8, 0.0), got(n + 8);
  // exp(0 - q * 0.5) with q = -2 x gives exp(x) exactly: the kernel's own path.
  for (std::size_t i = 0; i < n; ++i) q[i] = -2.0 * xs[i];
  for (quorvel::MathKind kind : {quorvel::MathKind::own, quorvel::MathKind::platform}) {
    const quorvel::PackageMathScope scope(kind);
    for (std::size_t i0 = 0; i0 < n; i0 += 64) {
      const int m = static_cast<int>(n - i0 < 64 ? n - i0 : 64);
      quorvel::densities_from_forms(m, q.data() + i0, 0.0, 1.0, got.data() + i0);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const double want = kind == quorvel::MathKind::own ? quorvel::qv_exp(xs[i]) : std::exp(xs[i]);
      EXPECT_TRUE(SameBits(got[i], want)) << "x = " << xs[i];
    }
  }
}

// A variance that is zero, negative, NaN, infinite or so small that its
// reciprocal overflows rejects its component: status 1, the component's
// number in flags[0], responsibilities and log densities untouched.
TEST(FamilyDensity, RejectsUnusableVariances) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  for (double bad : {0.0, -0.0, -1.0, nan, inf, 1e-310}) {
    for (Family f : qvtest::per_component_families()) {
      Mat X({{0.0, 1.0}, {2.0, 3.0}}), mu({{0.0, 0.0}, {1.0, 1.0}, {2.0, 2.0}});
      Mat var({{1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}}), resp(2, 3, 7.0);
      std::vector<double> sph = {1.0, 1.0, 1.0}, pi = {1.0, 1.0, 2.0}, logdens = {5.0, 5.0};
      var[1][1] = bad;
      sph[1] = bad;
      std::vector<int> flags = {0, 0};
      qvtest::Column sph_rows(sph);
      Covariances cov{f, nullptr, qvtest::family_par<Matrix>(f, var.get(), sph_rows.get(), nullptr)};
      EXPECT_EQ(quorvel::family_resp(X, mu, cov, pi.data(), 2, 2, 3, resp, logdens.data(), flags.data()), 1);
      EXPECT_EQ(flags[0], 2);
      EXPECT_TRUE(SameBits(resp[0][0], 7.0));
      EXPECT_TRUE(SameBits(logdens[1], 5.0));
      EXPECT_TRUE(SameBits(pi[2], 0.5));  // the weights are rescaled first, as GMM_resp rescales them
    }
  }
}

// A tied covariance that is not positive definite (a zero or negative
// pivot, NaN) is rejected as component 1, before any point is touched.
TEST(FamilyDensity, RejectsATiedCovarianceThatIsNotPositiveDefinite) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double off : {1.0, 2.0, nan}) {
    Mat X({{0.0, 1.0}}), mu({{0.0, 0.0}, {1.0, 1.0}}), tied({{1.0, off}, {off, 1.0}}), resp(1, 2, 7.0);
    std::vector<double> pi = {1.0, 1.0}, logdens = {5.0};
    std::vector<int> flags = {0};
    Covariances cov{static_cast<Family>(quorvel::family_named("tied")->code), nullptr, tied.get()};
    EXPECT_EQ(quorvel::family_resp(X, mu, cov, pi.data(), 1, 2, 2, resp, logdens.data(), flags.data()), 1);
    EXPECT_EQ(flags[0], 1);
    EXPECT_TRUE(SameBits(resp[0][1], 7.0));
    EXPECT_TRUE(SameBits(logdens[0], 5.0));
  }
}

// A point far from every component has total density zero: its flag, a zero
// row, -inf, and status 2, the other points as usual.
TEST(FamilyDensity, FlagsAPointOfZeroDensity) {
  Mat X({{0.0}, {1e200}, {1.0}}), mu({{0.0}, {2.0}}), var({{1.0}, {2.0}}), resp(3, 2);
  std::vector<double> sph = {1.0, 2.0}, pi = {0.5, 0.5}, logdens(3);
  std::vector<int> flags(3);
  for (Family f : qvtest::per_component_families()) {
    qvtest::Column sph_rows(sph);
    Covariances cov{f, nullptr, qvtest::family_par<Matrix>(f, var.get(), sph_rows.get(), nullptr)};
    EXPECT_EQ(quorvel::family_resp(X, mu, cov, pi.data(), 3, 1, 2, resp, logdens.data(), flags.data()), 2);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 1);
    EXPECT_TRUE(SameBits(resp[1][0], 0.0));
    EXPECT_EQ(logdens[1], -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isfinite(logdens[2]));
  }
}

// p = 1, variance 4, the point 1 from the mean: the normal density 0.176...,
// as dmvnorm gives it, within a few ulps (the family takes the log route).
TEST(FamilyDensity, OneDimensionIsTheNormalDensity) {
  Mat X({{1.0}}), mu({{0.0}}), var({{4.0}}), resp(1, 1);
  std::vector<double> sph = {4.0}, pi = {1.0}, logdens(1);
  std::vector<int> flags(1);
  for (Family f : qvtest::per_component_families()) {
    qvtest::Column sph_rows(sph);
    Covariances cov{f, nullptr, qvtest::family_par<Matrix>(f, var.get(), sph_rows.get(), nullptr)};
    ASSERT_EQ(quorvel::family_resp(X, mu, cov, pi.data(), 1, 1, 1, resp, logdens.data(), flags.data()), 0);
    EXPECT_TRUE(qvtest::Near(std::exp(logdens[0]), 0.17603266338214976, 1e-15));
  }
}

// The mixture's M-step stops at the first component with no responsibility:
// 3, the components before it re-estimated, it and the later ones untouched.
TEST(FamilyMStep, StopsAtTheFirstEmptyComponent) {
  Mat X({{0.0, 1.0}, {2.0, 3.0}}), R({{0.5, 0.0, 0.5}, {0.5, 0.0, 0.5}});
  const quorvel::WeightedPoints pts{2, X.get(), R.get()};
  for (Family f : qvtest::registered_families()) {
    Mat mu(3, 2, 9.0), var(3, 2, 9.0), tied(2, 2, 9.0);
    std::vector<double> sph = {9.0, 9.0, 9.0}, w(3, -1.0);
    qvtest::Column sph_rows(sph);
    Covariances cov{f, nullptr, qvtest::family_par(f, var.get(), sph_rows.get(), tied.get())};
    EXPECT_EQ(quorvel::family_m_step(pts, 3, 2, w.data(), mu, cov, 0.0, true), 3);
    EXPECT_TRUE(SameBits(w[0], 1.0));
    EXPECT_TRUE(SameBits(w[1], 0.0));
    EXPECT_TRUE(SameBits(w[2], -1.0));
    EXPECT_TRUE(SameBits(mu[0][1], 2.0));
    EXPECT_TRUE(SameBits(mu[1][0], 9.0));
    EXPECT_TRUE(SameBits(mu[2][0], 9.0));
    const qvtest::ParShape shape = qvtest::par_shape(f);
    if (shape == qvtest::ParShape::per_dimension) {
      EXPECT_TRUE(SameBits(var[0][0], 1.0));
    } else if (shape == qvtest::ParShape::per_component) {
      EXPECT_TRUE(SameBits(sph[0], 1.0));
    } else {
      EXPECT_TRUE(SameBits(tied[0][0], 9.0));  // nothing to pool without every component
    }
  }
}

}  // namespace

namespace {

// The registry every family's file fills: names and codes unique, the codes
// those the R package passes (1, 2, ... in registration order of codes, none
// missing), each found by its name; full and unregistered codes are not
// strategies. The static copy of the library links every family's file.
TEST(FamilyRegistry, HoldsEveryFamilyOnceByNameAndCode) {
  const std::vector<quorvel::RegisteredFamily>& fs = quorvel::registered_families();
  ASSERT_GE(fs.size(), 3u);
  for (size_t i = 0; i < fs.size(); ++i) {
    EXPECT_EQ(fs[i].code, static_cast<int>(i) + 1) << fs[i].name;
    ASSERT_EQ(quorvel::family_named(fs[i].name), &fs[i]) << fs[i].name;
    EXPECT_EQ(&quorvel::covariance_family(static_cast<Family>(fs[i].code)), fs[i].strategy) << fs[i].name;
    EXPECT_TRUE(quorvel::known_family(fs[i].code)) << fs[i].name;
  }
  EXPECT_TRUE(quorvel::known_family(0));
  EXPECT_FALSE(quorvel::known_family(-1));
  EXPECT_FALSE(quorvel::known_family(static_cast<int>(fs.size()) + 1));
  EXPECT_EQ(quorvel::family_named("full"), nullptr);
  // The codes the R package has always passed for its first three families.
  EXPECT_EQ(quorvel::family_named("diag")->code, 1);
  EXPECT_EQ(quorvel::family_named("spherical")->code, 2);
  EXPECT_EQ(quorvel::family_named("tied")->code, 3);
}

}  // namespace
