// Models and simulated sequences shared by the HMM tests.
#ifndef QUORVEL_TEST_HMM_FIXTURES_HPP
#define QUORVEL_TEST_HMM_FIXTURES_HPP

#include <cmath>
#include <cstdlib>
#include <vector>

#include "support.hpp"

namespace qvtest {

// A K-state model with p-dimensional emissions, every array from the library's allocators.
struct Model {
  Model(int K, int p) : K(K), p(p), pi(make1D(K)), A(K, K), mu(K, p), sigma(K, p, p) {}
  ~Model() { std::free(pi); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  void copy_from(const Model& o) {
    cp_vec_vec(K, o.pi, pi);
    cp_mat_mat(K, K, o.A, A);
    cp_mat_mat(K, p, o.mu, mu);
    cp_3D_3D(K, p, p, o.sigma, sigma);
  }
  int K, p;
  Vector pi;
  Mat A, mu;
  Cube sigma;
};

// Three states in the plane with different spreads and sticky transitions.
inline void three_state(Model& m) {
  const double pi[3] = {0.5, 0.3, 0.2};
  const double A[3][3] = {{0.8, 0.15, 0.05}, {0.1, 0.7, 0.2}, {0.25, 0.05, 0.7}};
  const double mu[3][2] = {{-2.0, 0.0}, {1.5, 1.0}, {0.5, -2.5}};
  const double S[3][2][2] = {{{1.0, 0.3}, {0.3, 0.8}}, {{0.6, -0.2}, {-0.2, 1.2}}, {{1.5, 0.0}, {0.0, 0.5}}};
  for (int i = 0; i < 3; ++i) {
    m.pi[i] = pi[i];
    for (int j = 0; j < 3; ++j) m.A[i][j] = A[i][j];
    for (int d = 0; d < 2; ++d) m.mu[i][d] = mu[i][d];
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) m.sigma[i][a][b] = S[i][a][b];
  }
}

// Draws T observations of a p = 2 model: states by its pi and A, emissions
// through the Cholesky factor of each state's covariance.
inline void simulate(const Model& m, int T, std::uint64_t seed, Mat& X) {
  Lcg rng(seed);
  auto draw = [&](const double* probs) {
    double u = rng.uniform(), c = 0.0;
    for (int k = 0; k < m.K; ++k) {
      c += probs[k];
      if (u < c) return k;
    }
    return m.K - 1;
  };
  int k = draw(m.pi);
  for (int t = 0; t < T; ++t) {
    if (t > 0) k = draw(m.A[k]);
    const double l11 = std::sqrt(m.sigma[k][0][0]);
    const double l21 = m.sigma[k][1][0] / l11;
    const double l22 = std::sqrt(m.sigma[k][1][1] - l21 * l21);
    const double z1 = rng.normal(), z2 = rng.normal();
    X[t][0] = m.mu[k][0] + l11 * z1;
    X[t][1] = m.mu[k][1] + l21 * z1 + l22 * z2;
  }
}

inline ::testing::AssertionResult SameModel(const Model& got, const Model& want) {
  auto fail = [](const char* what, int a, int b, double g, double w) {
    return ::testing::AssertionFailure() << what << "[" << a << "][" << b << "]: "
                                         << SameBits(g, w).message();
  };
  for (int i = 0; i < got.K; ++i) {
    if (!SameBits(got.pi[i], want.pi[i])) return fail("pi", i, 0, got.pi[i], want.pi[i]);
    for (int j = 0; j < got.K; ++j)
      if (!SameBits(got.A[i][j], want.A[i][j])) return fail("A", i, j, got.A[i][j], want.A[i][j]);
    for (int d = 0; d < got.p; ++d)
      if (!SameBits(got.mu[i][d], want.mu[i][d])) return fail("mu", i, d, got.mu[i][d], want.mu[i][d]);
    for (int a = 0; a < got.p; ++a)
      for (int b = 0; b < got.p; ++b)
        if (!SameBits(got.sigma[i][a][b], want.sigma[i][a][b]))
          return fail("sigma", i, a * got.p + b, got.sigma[i][a][b], want.sigma[i][a][b]);
  }
  return ::testing::AssertionSuccess();
}

// A random K-state model with p-dimensional emissions: sticky transitions,
// means spread apart, covariances that keep every density above zero on data
// drawn near the means.
inline void random_model(Lcg& rng, Model& m) {
  double pis = 0.0;
  for (int i = 0; i < m.K; ++i) pis += (m.pi[i] = 0.2 + rng.uniform());
  for (int i = 0; i < m.K; ++i) m.pi[i] = m.pi[i] / pis;
  for (int i = 0; i < m.K; ++i) {
    double row = 0.0;
    for (int j = 0; j < m.K; ++j) row += (m.A[i][j] = 0.1 + rng.uniform() + (i == j ? 2.0 : 0.0));
    for (int j = 0; j < m.K; ++j) m.A[i][j] = m.A[i][j] / row;
    for (int d = 0; d < m.p; ++d) m.mu[i][d] = 1.5 * rng.normal();
    random_spd(rng, m.p, m.sigma[i]);
    for (int a = 0; a < m.p; ++a) m.sigma[i][a][a] += 2.0;
  }
}

}  // namespace qvtest

#endif  // QUORVEL_TEST_HMM_FIXTURES_HPP
