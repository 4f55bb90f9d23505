// Scaled forward-backward: against unscaled recursions, its invariants, failures and the host layout.
#include <cmath>
#include <string>
#include <vector>

#include "hmm/fixtures.hpp"
#include "reference/reference.hpp"
#include "support.hpp"

namespace {

using qvtest::Cube;
using qvtest::Mat;
using qvtest::Model;
using qvtest::Near;
using qvtest::SameBits;

// Sentinel-filled outputs, hand-written recursions and the reference loops are the three
// yardsticks here. The sentinel is negative, and no scale, probability or posterior can be, so a
// surviving -777 marks an entry the call never wrote. It is also exact in binary, which lets the
// tests compare it bit for bit.
constexpr double kSentinel = -777.0;
constexpr double kRecursionTol = 1e-12;  // scaled against unscaled: a few dozen roundings apart
constexpr double kSumTol = 1e-13;

// The outputs of one call, pre-filled with a sentinel so unwritten entries show.
struct Outputs {
  // A sequence of T steps has T - 1 pairs, yet xi keeps at least one K x K slab and scale at least
  // one entry, so T = 1 still has storage in which a stray write would show. xi is filled by hand
  // over the same bound that untouched() reads back.
  explicit Outputs(int T, int K)
      : T(T), K(K), alpha(T, K, kSentinel), beta(T, K, kSentinel), gamma(T, K, kSentinel),
        xi(T > 1 ? T - 1 : 1, K, K), scale(T > 0 ? T : 1, kSentinel) {
    for (int t = 0; t < (T > 1 ? T - 1 : 1); ++t)
      for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j) xi[t][i][j] = kSentinel;
  }
  // The state count comes from the model, so m.K must not exceed the K these arrays were built
  // with; likewise T_arg must fit T.
  int run(const Model& m, Matrix X, int T_arg) {
    return HMM_fwbk(X, m.pi, m.A, m.mu, m.sigma, T_arg, m.K, m.p, alpha, beta, scale.data(), gamma, xi);
  }
  // Compares bits rather than values and includes the spare xi slab, so one written entry anywhere
  // is enough to return false.
  bool untouched() const {
    for (int t = 0; t < T; ++t) {
      if (!SameBits(scale[t], kSentinel)) return false;
      for (int k = 0; k < K; ++k)
        if (!SameBits(alpha[t][k], kSentinel) || !SameBits(beta[t][k], kSentinel) ||
            !SameBits(gamma[t][k], kSentinel))
          return false;
    }
    for (int t = 0; t < (T > 1 ? T - 1 : 1); ++t)
      for (int i = 0; i < K; ++i)
        for (int j = 0; j < K; ++j)
          if (!SameBits(xi[t][i][j], kSentinel)) return false;
    return true;
  }
  int T, K;
  Mat alpha, beta, gamma;
  Cube xi;
  std::vector<double> scale;
};

// Textbook recursions without scaling on a sequence short enough not to underflow.
TEST(ForwardBackward, AgreesWithUnscaledRecursions) {
  Model m(3, 2);
  qvtest::three_state(m);
  const int T = 12, K = 3;
  Mat X(T, 2), B(T, K);
  qvtest::simulate(m, T, 21, X);
  int bad;
  // B[t][j] is the density of observation t under state j. Taking it from the library confines the
  // comparison below to the recursions themselves.
  ASSERT_EQ(HMM_obs(X, m.pi, m.A, m.mu, m.sigma, T, K, 2, B, &bad), 0);
  std::vector<std::vector<double>> a(T, std::vector<double>(K)), b = a;
  for (int j = 0; j < K; ++j) a[0][j] = m.pi[j] * B[0][j];
  // a[t][j] is the joint density of x_0 .. x_t and state j at step t, so each step needs the
  // complete row before it.
  for (int t = 1; t < T; ++t)
    for (int j = 0; j < K; ++j) {
      double s = 0;
      for (int i = 0; i < K; ++i) s += a[t - 1][i] * m.A[i][j];
      a[t][j] = s * B[t][j];
    }
  for (int i = 0; i < K; ++i) b[T - 1][i] = 1.0;
  // b[t][i] is the density of everything after step t given state i, hence the row of ones at T -
  // 1 and the walk backwards.
  for (int t = T - 2; t >= 0; --t)
    for (int i = 0; i < K; ++i) {
      double s = 0;
      for (int j = 0; j < K; ++j) s += m.A[i][j] * B[t + 1][j] * b[t + 1][j];
      b[t][i] = s;
    }
  // Summing the last forward row over the states gives the likelihood of the whole sequence, the
  // normaliser of gamma and xi.
  double L = 0;
  for (int j = 0; j < K; ++j) L += a[T - 1][j];

  Outputs o(T, K);
  ASSERT_EQ(o.run(m, X, T), 0);
  double prefix = 1.0;  // product of the forward sums up to t: P(x_0 .. x_t)
  for (int t = 0; t < T; ++t) {
    // scale[t] is the reciprocal of the forward sum at t, so dividing by it multiplies that sum
    // back in: scales 4 and 5 take prefix from 1 to 1/4 and then to 1/20.
    prefix /= o.scale[t];
    double suffix = 1.0;  // product of scale[t .. T-1], which the backward rows carry
    for (int s = t; s < T; ++s) suffix *= o.scale[s];
    for (int i = 0; i < K; ++i) {
      EXPECT_TRUE(Near(o.alpha[t][i], a[t][i] / prefix, kRecursionTol)) << "alpha t=" << t;
      // beta[t] is b[t] times the scales from t to the end, its own step included. Testing the
      // ratio against 1 makes the tolerance relative, whatever size the suffix product reaches.
      EXPECT_TRUE(Near(o.beta[t][i] / (b[t][i] * suffix), 1.0, kRecursionTol)) << "beta t=" << t;
      // The posteriors need no scale factors on the unscaled side, because dividing by L already
      // normalises a * b.
      EXPECT_TRUE(Near(o.gamma[t][i], a[t][i] * b[t][i] / L, kRecursionTol)) << "gamma t=" << t;
      if (t + 1 < T) {
        for (int j = 0; j < K; ++j)
          EXPECT_TRUE(Near(o.xi[t][i][j], a[t][i] * m.A[i][j] * B[t + 1][j] * b[t + 1][j] / L,
                           kRecursionTol))
              << "xi t=" << t << " i=" << i << " j=" << j;
      }
    }
  }
  // After the last step prefix covers every observation, so it must equal L. The ratio is used
  // because both are tiny numbers.
  EXPECT_TRUE(Near(prefix / L, 1.0, kRecursionTol));
}

// On a sequence long enough that unscaled values would underflow, the posteriors stay proper.
TEST(ForwardBackward, PosteriorRowsSumToOneAndPairwiseMarginalsAreTheStatePosteriors) {
  Model m(3, 2);
  qvtest::three_state(m);
  const int T = 400, K = 3;
  Mat X(T, 2);
  qvtest::simulate(m, T, 5, X);
  Outputs o(T, K);
  ASSERT_EQ(o.run(m, X, T), 0);
  double ll = 0.0;
  for (int t = 0; t < T; ++t) {
    // Each scale is a reciprocal, so minus its logarithm adds the log of that step's forward sum;
    // the total is the log-likelihood, built without ever forming the product.
    ll -= std::log(o.scale[t]);
    EXPECT_TRUE(Near(vec_sum(K, o.alpha[t]), 1.0, kSumTol)) << t;
    EXPECT_TRUE(Near(vec_sum(K, o.gamma[t]), 1.0, kSumTol)) << t;
    if (t + 1 < T) {
      double total = 0.0;
      for (int i = 0; i < K; ++i) {
        // Summing the pair posterior over the next state leaves the posterior of the current one,
        // so row i of xi[t] must add up to gamma[t][i].
        EXPECT_TRUE(Near(vec_sum(K, o.xi[t][i]), o.gamma[t][i], kSumTol)) << t << "," << i;
        total += vec_sum(K, o.xi[t][i]);
      }
      EXPECT_TRUE(Near(total, 1.0, kSumTol)) << t;
      // Summed over i, the pairwise posteriors are the next step's state posteriors.
      for (int j = 0; j < K; ++j) {
        double col = 0.0;
        for (int i = 0; i < K; ++i) col += o.xi[t][i][j];
        EXPECT_TRUE(Near(col, o.gamma[t + 1][j], kSumTol)) << t << "," << j;
      }
    }
  }
  // With T = 400 the two bounds put the log-likelihood between -4000 and -400, an average of -10
  // to -1 per step.
  EXPECT_LT(ll, -T * 1.0);  // far below the range an unscaled product could hold
  EXPECT_GT(ll, -T * 10.0);
}

TEST(ForwardBackward, OneStepIsTheNormalisedProductOfPiAndTheDensities) {
  Model m(3, 2);
  qvtest::three_state(m);
  Mat X({{0.3, -0.6}}), B(1, 3);
  int bad;
  ASSERT_EQ(HMM_obs(X, m.pi, m.A, m.mu, m.sigma, 1, 3, 2, B, &bad), 0);
  const double total = m.pi[0] * B[0][0] + m.pi[1] * B[0][1] + m.pi[2] * B[0][2];
  Outputs o(1, 3);
  ASSERT_EQ(o.run(m, X, 1), 0);
  EXPECT_TRUE(Near(o.scale[0] * total, 1.0, kSumTol));
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(Near(o.alpha[0][k], m.pi[k] * B[0][k] / total, kSumTol));
    // The only step is also the last, where the backward row is 1 times the scale. That product is
    // exact, so bits can be compared.
    EXPECT_TRUE(SameBits(o.beta[0][k], o.scale[0]));
    EXPECT_TRUE(Near(o.gamma[0][k], o.alpha[0][k], kSumTol));
    for (int j = 0; j < 3; ++j) EXPECT_TRUE(SameBits(o.xi[0][k][j], kSentinel));  // no pair to write
  }
}

TEST(ForwardBackward, IdentityTransitionsKeepAllMassOnTheStartingState) {
  Model m(2, 1);
  // State 1 has a positive density at each of these observations, so only the zeros in pi and A
  // can keep it empty. That is why its entries must be exactly +0.0, while those of state 0 may
  // carry rounding from the normalisation.
  m.pi[0] = 1.0, m.pi[1] = 0.0;
  m.A[0][0] = 1.0, m.A[0][1] = 0.0, m.A[1][0] = 0.0, m.A[1][1] = 1.0;
  m.mu[0][0] = 0.0, m.mu[1][0] = 0.5;
  m.sigma[0][0][0] = 2.0, m.sigma[1][0][0] = 1.0;
  Mat X({{0.2}, {-1.1}, {3.0}, {0.7}});
  Outputs o(4, 2);
  ASSERT_EQ(o.run(m, X, 4), 0);
  for (int t = 0; t < 4; ++t) {
    EXPECT_TRUE(Near(o.alpha[t][0], 1.0, kSumTol)) << t;
    EXPECT_TRUE(SameBits(o.alpha[t][1], 0.0)) << t;
    EXPECT_TRUE(Near(o.gamma[t][0], 1.0, kSumTol)) << t;
    EXPECT_TRUE(SameBits(o.gamma[t][1], 0.0)) << t;
  }
  for (int t = 0; t < 3; ++t) {
    EXPECT_TRUE(Near(o.xi[t][0][0], 1.0, kSumTol)) << t;
    EXPECT_TRUE(SameBits(o.xi[t][0][1], 0.0));
    EXPECT_TRUE(SameBits(o.xi[t][1][0], 0.0));
    EXPECT_TRUE(SameBits(o.xi[t][1][1], 0.0));
  }
}

// Every failure is found before an output is written.
struct FailCase {
  std::string name;
  // These are the arguments handed to the call, not the array sizes: T may be 0 or negative and K
  // may be 0.
  int T, K;
  int far_step;  // an observation no state can emit, or -1
  bool singular;  // last state's covariance zero
  int status;
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
class ForwardBackwardFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(ForwardBackwardFailure, WritesNothing) {
  const FailCase c = GetParam();
  Model m(3, 2);
  qvtest::three_state(m);
  if (c.singular)
    for (int a = 0; a < 2; ++a) m.sigma[2][a][0] = m.sigma[2][a][1] = 0.0;
  // The storage keeps at least one row and always three states, so the refused sizes still leave
  // real arrays to inspect afterwards.
  const int rows = c.T > 0 ? c.T : 1;
  Mat X(rows, 2);
  qvtest::simulate(m, rows, 9, X);
  // At a distance of about 1000 in both coordinates, with variances of at most 1.5, the exponent
  // is in the hundreds of thousands below zero and the density underflows to exactly 0 for each
  // regular state.
  if (c.far_step >= 0) X[c.far_step][0] = X[c.far_step][1] = 1e3;
  Outputs o(rows, 3);
  int status = -1;
  // Failures are reported through the status alone, so standard output must stay empty. The
  // initial -1 would reveal a status that was never assigned.
  EXPECT_EQ(qvtest::capture_stdout([&] {
              status = HMM_fwbk(X, m.pi, m.A, m.mu, m.sigma, c.T, c.K, 2, o.alpha, o.beta,
                                o.scale.data(), o.gamma, o.xi);
            }),
            "");
  EXPECT_EQ(status, c.status);
  EXPECT_TRUE(o.untouched());
}
// Cases with two causes pin down which one wins: length -2 with a singular covariance gives 3, and
// a singular covariance with an unreachable observation at step 2 gives 1.
INSTANTIATE_TEST_SUITE_P(
    Hmm, ForwardBackwardFailure,
    ::testing::Values(FailCase{"zero_density_first_step", 6, 3, 0, false, 2},
                      FailCase{"zero_density_middle_step", 6, 3, 3, false, 2},
                      FailCase{"zero_density_last_step", 6, 3, 5, false, 2},
                      FailCase{"zero_density_single_step", 1, 3, 0, false, 2},
                      FailCase{"no_states", 4, 0, -1, false, 2},
                      FailCase{"singular_covariance", 6, 3, -1, true, 1},
                      FailCase{"singular_before_zero_density", 6, 3, 2, true, 1},
                      FailCase{"empty_sequence", 0, 3, -1, false, 3},
                      FailCase{"negative_length", -2, 3, -1, true, 3}),
    [](const auto& info) { return info.param.name; });

// The host entry: column-major outputs, and on any failure the caller's arrays exactly as passed.
TEST(ForwardBackwardHost, LaysOutColumnMajorAndHandsBackTheCallersArraysOnFailure) {
  Model m(3, 2);
  qvtest::three_state(m);
  const int T = 5, K = 3, p = 2;
  Mat X(T, p);
  qvtest::simulate(m, T, 2, X);
  Outputs o(T, K);
  ASSERT_EQ(o.run(m, X, T), 0);

  std::vector<double> Xf(T * p), Af(K * K), muf(K * p), sf(K * p * p);
  cp_mat_vec(T, p, X, Xf.data());
  cp_mat_vec(K, K, m.A, Af.data());
  cp_mat_vec(K, p, m.mu, muf.data());
  cp_3D_vec(K, p, p, m.sigma, sf.data());
  // Negative zeros and NaNs with distinct payloads expose any copy that is not bit for bit, which
  // == could not do. The salts keep the payload ranges of the five arrays apart, so swapped arrays
  // would show as well.
  auto given = [](int n, std::uint64_t salt) {
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = (i % 3 == 0) ? -0.0 : qvtest::from_bits(0x7ff8000000000000ULL + salt + i);
    return v;
  };
  struct Call { std::vector<double> alpha, beta, scale, gamma, xi; int status; };
  // The observations come in by value, but the model arrays are captured by reference, so each
  // call sees sf as it stands at that moment.
  auto call = [&](std::vector<double> x, int T_arg) {
    Call c{given(T * K, 1), given(T * K, 100), given(T, 200), given(T * K, 300), given((T - 1) * K * K, 400), -1};
    int nT = T_arg, nK = K, np = p;
    HMMfwbkR(x.data(), m.pi, Af.data(), muf.data(), sf.data(), &nT, &nK, &np, c.alpha.data(),
             c.beta.data(), c.scale.data(), c.gamma.data(), c.xi.data(), &c.status);
    return c;
  };

  Call ok = call(Xf, T);
  ASSERT_EQ(ok.status, 0);
  // Column-major with T rows puts entry (t, k) at t + k * T: with T = 5, step 2 of state 1 is at
  // index 7.
  for (int t = 0; t < T; ++t) {
    EXPECT_TRUE(SameBits(ok.scale[t], o.scale[t]));
    for (int k = 0; k < K; ++k) {
      EXPECT_TRUE(SameBits(ok.alpha[t + k * T], o.alpha[t][k]));
      EXPECT_TRUE(SameBits(ok.beta[t + k * T], o.beta[t][k]));
      EXPECT_TRUE(SameBits(ok.gamma[t + k * T], o.gamma[t][k]));
    }
  }
  // xi has T - 1 as its first extent and t runs fastest: with T = 5 and K = 3, entry (1, 2, 1) is
  // at 1 + 2 * 4 + 1 * 12 = 21.
  for (int t = 0; t + 1 < T; ++t)
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j)
        EXPECT_TRUE(SameBits(ok.xi[t + i * (T - 1) + j * (T - 1) * K], o.xi[t][i][j]));

  std::vector<double> far = Xf;
  // Row T - 1 of both columns, indices 4 and 9 here.
  far[T - 1] = far[T - 1 + T] = 1e3;  // last observation unreachable: status 2
  Call zero = call(far, T);
  Call empty = call(Xf, 0);
  // Clears the covariance of state 1 in the shared sf; its entry (1, 1) is at 1 + 3 + 6 = 10. This
  // has to follow the other calls, which need the regular covariances.
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) sf[1 + a * K + b * K * p] = 0.0;
  Call singular = call(Xf, T);
  const Call* failed[] = {&singular, &zero, &empty};
  const int want_status[] = {1, 2, 3};
  for (int f = 0; f < 3; ++f) {
    const Call& c = *failed[f];
    EXPECT_EQ(c.status, want_status[f]);
    auto same = [](const std::vector<double>& got, const std::vector<double>& want) {
      for (size_t i = 0; i < got.size(); ++i)
        if (!SameBits(got[i], want[i])) return false;
      return true;
    };
    EXPECT_TRUE(same(c.alpha, given(T * K, 1))) << f;
    EXPECT_TRUE(same(c.beta, given(T * K, 100))) << f;
    EXPECT_TRUE(same(c.scale, given(T, 200))) << f;
    EXPECT_TRUE(same(c.gamma, given(T * K, 300))) << f;
    EXPECT_TRUE(same(c.xi, given((T - 1) * K * K, 400))) << f;
  }
}

}  // namespace

namespace {

class ForwardBackwardOrder : public ::testing::TestWithParam<qvtest::Shape> {};

// The recursions in the stated order (qvref::forward_backward), on the stated
// densities (qvref::emissions), for sequences that leave partial blocks of states,
// one state, one step and one dimension; the sequence is a row view.
TEST_P(ForwardBackwardOrder, EveryOutputHasTheBitsOfTheStatedLoops) {
  const qvtest::Shape c = GetParam();
  const int T = c.N, p = c.p, K = c.K;
  // The seed depends on the shape, so each case gets its own data and repeats it on every run.
  qvtest::Lcg rng(901 + 7 * T + 31 * p + K);
  Model m(K, p);
  qvtest::random_model(rng, m);
  Mat Xall(T + 1, p);
  for (int t = 0; t <= T; ++t)
    for (int d = 0; d < p; ++d) Xall[t][d] = 1.5 * rng.normal();
  // Skipping the first row pointer makes the sequence start inside a larger matrix, so the call
  // must reach its rows through the pointers it is given.
  Matrix X = Xall.get() + 1;
  Outputs o(T, K);
  ASSERT_EQ(o.run(m, X, T), 0);

  Mat B(T, K), alpha(T, K), beta(T, K), gamma(T, K);
  qvtest::Cube xi(T > 1 ? T - 1 : 1, K, K);
  std::vector<double> scale(T);
  // The expected values are built from the reference densities, not from HMM_obs, so a differing
  // bit in the library's emissions also fails the test.
  ASSERT_EQ(qvref::emissions(T, p, K, X, m.mu, m.sigma, B), 0);
  qvref::forward_backward(T, K, m.pi, m.A, B, alpha, beta, scale.data(), gamma, xi);
  for (int t = 0; t < T; ++t) {
    // Scales are checked first within a step, and ASSERT stops at the first difference, before
    // later entries that depend on it add noise.
    ASSERT_TRUE(SameBits(o.scale[t], scale[t])) << "scale " << t;
    for (int k = 0; k < K; ++k) {
      ASSERT_TRUE(SameBits(o.alpha[t][k], alpha[t][k])) << "alpha " << t << "," << k;
      ASSERT_TRUE(SameBits(o.beta[t][k], beta[t][k])) << "beta " << t << "," << k;
      ASSERT_TRUE(SameBits(o.gamma[t][k], gamma[t][k])) << "gamma " << t << "," << k;
    }
  }
  for (int t = 0; t + 1 < T; ++t)
    for (int i = 0; i < K; ++i)
      for (int j = 0; j < K; ++j)
        ASSERT_TRUE(SameBits(o.xi[t][i][j], xi[t][i][j]))
            << "xi " << t << "," << i << "," << j;
  // The log-likelihood runs the same forward pass.
  double ll = 0.0;
  // HMM_LL must reach the same bits as the log-likelihood taken from the reference scales, which
  // ties it to the forward pass checked above.
  ASSERT_EQ(HMM_LL(X, m.pi, m.A, m.mu, m.sigma, T, K, p, &ll), 0);
  EXPECT_TRUE(SameBits(ll, qvref::loglik(T, scale.data())));
}
// The numbers after each name are the steps, the dimensions and the states, in that order.
INSTANTIATE_TEST_SUITE_P(Hmm, ForwardBackwardOrder, ::testing::Values(
    qvtest::Shape{"one_step_one_state", 1, 1, 1},
    qvtest::Shape{"one_state", 6, 2, 1},
    qvtest::Shape{"one_dim", 11, 1, 3},
    qvtest::Shape{"four_states", 17, 2, 4},
    qvtest::Shape{"odd_states", 23, 3, 7},
    qvtest::Shape{"sixteen_states_eight_dims", 30, 8, 16},
    qvtest::Shape{"two_steps", 2, 5, 5},
    qvtest::Shape{"one_step_five_states", 1, 3, 5},
    qvtest::Shape{"seventeen_states", 13, 2, 17},
    qvtest::Shape{"twenty_states_nine_dims", 9, 9, 20},
    qvtest::Shape{"three_states_seventeen_dims", 10, 17, 3},
    // Densities are computed in chunks of steps: a partial last chunk, with
    // whole and partial groups of four steps and of four states.
    qvtest::Shape{"chunks_and_a_part", 303, 2, 6},
    qvtest::Shape{"one_state_chunks", 257, 1, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
