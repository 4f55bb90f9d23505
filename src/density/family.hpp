// The covariance families of mixtures and HMMs: their parameters, densities and M-step from weighted sums.
#ifndef QUORVEL_DENSITY_FAMILY_HPP
#define QUORVEL_DENSITY_FAMILY_HPP

#include "toolkit/internal.hpp"
#include "toolkit/lanes.hpp"

#include <vector>

namespace quorvel {

// What a component's (or a state's) covariance is allowed to be. The full
// family is the models' own; every other family is a strategy that its file
// registers (QV_FAMILY) under the name and the code the R package passes, with
// scikit-learn's meanings: one variance per dimension and component (diag, 1),
// one variance per component (spherical, 2), one full covariance shared by
// every component (tied, 3). A registered family's value is its code.
enum class Family : int { full = 0 };

// True for full and for the code of a registered family.
bool known_family(int f);

// A family's covariance parameters: the full family's K x p x p in `full`,
// every other family's as the rows of `par`, in the shape its strategy gives
// (diag: K x p, row k the variances of component k; spherical: K x 1; tied:
// the p x p covariance).
struct Covariances {
  Family family;
  Array3 full;
  Matrix par;
};

// Points and their weights in the order every M-step sum takes them: point i
// is x[i] (p doubles), its K responsibilities (or state posteriors) r[i].
struct WeightedPoints {
  int N;
  const double* const* x;
  const double* const* r;
  // With case weights folded into r, the points' total weight, which a
  // pooled covariance divides by; 0 when each point counts once (N).
  double count = 0.0;
};

// The arithmetic of one covariance family beside the full one, each in a file
// of its own (family_diag.cpp, family_spherical.cpp, family_tied.cpp): the
// shape of its parameters, its density constants, the quadratic forms of a
// chunk of points, and its M-step from the weighted points. The full family's
// arithmetic is its models' own (the mixture and the HMM sum its scatter in
// different orders). The plain twins are in tests/reference/families.hpp.
class CovarianceFamily {
 public:
  virtual ~CovarianceFamily() = default;
  // The rows and columns of the parameters of K components in p dimensions
  // (the host's layout is the same matrix, column-major).
  virtual int rows(int K, int p) const = 0;
  virtual int columns(int K, int p) const = 0;
  // Free parameters of the K components' covariances, for the BIC.
  virtual long long free_parameters(long long K, long long p) const = 0;
  // Doubles of the density constants (beside the K log constants).
  virtual long long constants(int K, int p) const = 0;
  // The constants and the log constants of every component: 0, or the first
  // rejected component (from 1), the constants then unusable.
  virtual int prepare(int K, int p, Matrix par, double* c, double* logc) const = 0;
  // Whether points and means go through z = x U (c holding U) before the
  // forms, and that step for a chunk (the layout of FamilyDensity's
  // coordinates) and for one mean.
  virtual bool whitens() const { return false; }
  virtual void whiten_chunk(int, int, const double*, const double*, double*) const {}
  virtual void whiten(int, const double*, const double*, double*) const {}
  // q[l] for the n points of a chunk (ld kFamilyChunk) under component k.
  virtual void forms(int k, int n, int p, const double* ZT, const double* mean, const double* c,
                     double* q) const = 0;
  // Forms by rows, for a family whose forms need no whitening: the points
  // read where they are (no chunk transposed), the components side by side
  // in the lanes. row_constants: the doubles of the constants in the layout
  // row_forms takes (prepare_rows fills it from c), 0 for a family without
  // them. row_forms: Q[l K + k] = the form of point x[l] under component k
  // for the n points, from the means by coordinate (muT[j K + k]); Q has room
  // up to the next multiple of eight.
  virtual int row_constants(int, int) const { return 0; }
  virtual void prepare_rows(int, int, const double*, double*) const {}
  virtual void row_forms(int, int, int, const double* const*, const double*, const double*, double*) const {}
  // The covariances of the first `fitted` of the K components from the
  // weighted points, their totals and their new means, shrunk toward the
  // identity when lambda > 0; with threads, the components' sums split between
  // workers, each in point order.
  virtual void m_step(const WeightedPoints& pts, int K, int fitted, int p, Matrix mu, const double* tot,
                      double lambda, Matrix par, int threads) const = 0;
  // The family's parameters from K full p x p covariances S (p x p x K,
  // column-major) and their weights, into out in the host's layout, for a fit
  // that starts from a full one: false (out untouched) where the package
  // forms them itself.
  virtual bool project_full(int, int, const double*, const double*, double*) const { return false; }
};

// A family whose M-step starts from each component's diagonal scatter D
// (diag_scatter, its components split between the threads): only the
// covariances from D and the totals are its own.
class DiagonalScatterFamily : public CovarianceFamily {
 public:
  void m_step(const WeightedPoints& pts, int K, int fitted, int p, Matrix mu, const double* tot, double lambda,
              Matrix par, int threads) const override;
  virtual void from_scatter(int fitted, int p, const double* D, const double* tot, double lambda, Matrix par) const = 0;
};

// The one strategy object of type F, made on first use.
template <class F>
const CovarianceFamily& strategy_of() {
  static const F family;
  return family;
}

// A registered family: its name, its code and its strategy.
struct RegisteredFamily {
  const char* name;
  int code;
  const CovarianceFamily* strategy;
};

// Every registered family, in ascending code (the registry is filled before
// main, or when the package's library is loaded, by each family's file).
const std::vector<RegisteredFamily>& registered_families();
// The family of that name, or nullptr.
const RegisteredFamily* family_named(const char* name);
// The strategy of family f, which is registered (not full).
const CovarianceFamily& covariance_family(Family f);

// Adds a family to the registry. Two families of one name or one code, or a
// code of 0 or below, are faults of the build that the registry's test
// reports (the first of a code is the one found).
struct FamilyRegistrar {
  FamilyRegistrar(const char* name, int code, const CovarianceFamily& strategy);
};

// In a family's file, at namespace scope: registers the strategy class
// `Type` under `name` and `code`. A static library drops an object file that
// nothing references, so the library's static copies are object libraries.
#define QV_FAMILY(Type, name, code) \
  static const ::quorvel::FamilyRegistrar qv_family_registrar_##Type(name, code, ::quorvel::strategy_of<Type>())

// A family's covariances owned in the library's shapes: only the family's
// own array is allocated. The host's layouts are column-major: K x p x p
// (full, entry (k, a, b) at k + a K + b K p), or the family's rows x columns.
class OwnedCovariances {
 public:
  OwnedCovariances(Family f, int K, int p);
  OwnedCovariances(const OwnedCovariances&) = delete;
  OwnedCovariances& operator=(const OwnedCovariances&) = delete;
  const Covariances& get() const { return cov_; }
  void from_host(const double* flat);
  void to_host(double* flat) const;

 private:
  int K_, p_, rows_, cols_;
  OwnedArray3 full_;
  OwnedMatrix par_;
  Covariances cov_;
};

// Copies every number of a family's covariances from `from` into `to`.
void copy_covariances(int K, int p, const Covariances& from, const Covariances& to);

// The last accepted parameters of a fit, for the roll-back on a fallen
// validation log-likelihood: run_em's snapshot, for every family. It owns
// arrays only when wanted (A only for an HMM) and holds nothing until the
// first take.
class Snapshot {
 public:
  Snapshot(bool wanted, Family f, int K, int p, bool with_A)
      : K_(K), p_(p), pi_(wanted ? K : -1), A_(wanted && with_A ? K : -1, K), mu_(wanted ? K : -1, p),
        cov_(f, wanted ? K : -1, wanted ? p : -1) {}
  void take(Vector pi, Matrix A, Matrix mu, const Covariances& cov) {
    cp_vec_vec(K_, pi, pi_.get());
    if (A != nullptr) cp_mat_mat(K_, K_, A, A_.get());
    cp_mat_mat(K_, p_, mu, mu_.get());
    copy_covariances(K_, p_, cov, cov_.get());
    taken_ = true;
  }
  // With nothing taken yet the caller's current model stays.
  void restore(Vector pi, Matrix A, Matrix mu, const Covariances& cov) const {
    if (!taken_) return;
    cp_vec_vec(K_, pi_.get(), pi);
    if (A != nullptr) cp_mat_mat(K_, K_, A_.get(), A);
    cp_mat_mat(K_, p_, mu_.get(), mu);
    copy_covariances(K_, p_, cov_.get(), cov);
  }
  bool taken() const { return taken_; }

 private:
  int K_, p_;
  OwnedVector pi_;
  OwnedMatrix A_, mu_;
  OwnedCovariances cov_;
  bool taken_ = false;
};

// --- Density: how a component's log density constant and quadratic form are formed.
//
// diag:      q = sum over j of (d_j * d_j) * (1 / v_j), ascending j from +0.0;
//            log c = -0.5 * (p log(2 pi) + sum over j of log v_j, ascending j from +0.0)
// spherical: q = (sum over j of d_j * d_j, ascending j from +0.0) * (1 / v);
//            log c = -0.5 * (p log(2 pi) + p log v)
// tied:      the one covariance S = R'R by a Cholesky factor R (upper, in
//            tied_prepare's order) and U = R^-1, so S^-1 = U U'; every point
//            and mean is whitened once, z = x U (z_j = sum over l <= j of
//            x_l * U[l][j], ascending l from +0.0), and q is the spherical sum
//            of (z_j - m_j)^2 with m the whitened mean: O(p) a point and
//            component after O(p^2) a point, instead of O(p^2) for both;
//            log c = -0.5 * (p log(2 pi) + 2 * sum over j of log R[j][j])
// and the density is exp(log c - q * 0.5), d being the point minus the mean,
// with the exponential of the call's math policy (toolkit/math.hpp).
// The full family has its own kernels (dmvnorm's).
//
// A variance that is not a positive finite number with a finite reciprocal
// is a rejected covariance, as is a tied covariance whose Cholesky factor
// meets a pivot that is not such a number, as a zero or infinite determinant
// is for the full family.
inline bool usable_variance(double v) {
  return v > 0.0 && v <= 1.7976931348623157e308 && 1.0 / v <= 1.7976931348623157e308;
}

class FamilyDensity {
 public:
  // family is not full.
  FamilyDensity(Family family, int K, int p);
  FamilyDensity(const FamilyDensity&) = delete;
  FamilyDensity& operator=(const FamilyDensity&) = delete;
  // The covariances' constants and the means (K x p; tied: whitened): 0, or
  // 1 with the first rejected component (from 1; tied: 1) in *bad.
  int prepare(const Covariances& cov, Matrix mu, int* bad);
  // The chunk's coordinates as the forms take them: XT itself, or for tied
  // its whitened copy (same layout, ld = kFamilyChunk). XT holds coordinate j
  // of point l at XT[j * kFamilyChunk + l], the lanes up to the next multiple
  // of kFamilyTile filled.
  const double* coordinates(const double* XT, int n);
  // out[l] = (density of point l under component k) * w for the n points of
  // a chunk in the layout coordinates() gives. prepare returned 0.
  void weighted(int k, int n, const double* ZT, double w, double* out) const;
  // The same two on caller-owned scratch of on_scratch_size() doubles, so
  // that several threads use one prepared density at once.
  int on_scratch_size() const;
  const double* coordinates_on(const double* XT, int n, double* scratch) const;
  void weighted_on(int k, int n, const double* ZT, double w, double* out, double* scratch) const;
  // out[l] = the log density of point l under component k: log c - q * 0.5,
  // the exponent the densities take (so exp of it, rounded, is the density).
  void log_on(int k, int n, const double* ZT, double* out, double* scratch) const;
  // Whether the forms go by rows (row_forms above): then the two below serve
  // a chunk of n points x[0..n-1] as they lie, without coordinates().
  bool by_rows() const { return rows_; }
  // out[l K + k] = (density of point l under component k) * w[l K + k]
  // (w: the weights repeated point after point, as weight_rows lays them
  // out; nullptr for no weights); out has room up to the next multiple of 8.
  void weighted_rows(int n, const double* const* x, const double* w, double* out) const;
  // out[l K + k] = log c_k - q * 0.5, as log_on.
  void log_rows(int n, const double* const* x, double* out) const;
  // w[l K + k] = pi[k] for the points of a chunk: weighted_rows' weights.
  void weight_rows(const double* pi, double* w) const;
  // Doubles of weighted_rows' out and weight_rows' w.
  int rows_size() const;
  Family family() const { return family_; }

 private:
  void forms_on(int k, int n, const double* ZT, double* q) const;
  Family family_;
  const CovarianceFamily& strategy_;
  int K_, p_;
  OwnedVector inv_;   // the family's constants: reciprocal variances, or U
  OwnedVector logc_;  // the log constants, K
  OwnedVector mu_;    // the means as the forms take them, K x p
  OwnedVector zt_;    // tied: one chunk's whitened coordinates
  OwnedVector q_;     // one chunk's quadratic forms
  bool rows_;
  OwnedVector muT_;   // by rows: the means by coordinate, p x K
  OwnedVector cT_;    // by rows: the constants in row_forms' layout
  OwnedVector lcR_;   // by rows: 0 + log c_k at l K + k, for a chunk's points
};

// Points of one tile of the family densities: four wide vectors, so four
// chains of additions overlap.
constexpr int kFamilyTile = 32;

// --- The kernels of each family (family_diag.cpp, family_spherical.cpp,
// family_tied.cpp); their plain twins are in tests/reference/families.hpp.

// q for the points of a chunk under one diagonal component (inv: its p
// reciprocal variances): the points' sums advance kFamilyTile at a time.
void diag_forms(int n, int p, const double* XT, int ld, const double* mean, const double* inv,
                double* q);
// The sums sum over j of d_j * d_j, for the spherical family.
void spherical_forms(int n, int p, const double* XT, int ld, const double* mean, double* q);
// The same forms by rows (CovarianceFamily::row_forms): diag with invT[j K
// + k] the reciprocal variances by coordinate, spherical with inv[k].
void diag_row_forms(int n, int K, int p, const double* const* x, const double* muT, const double* invT, double* Q);
void spherical_row_forms(int n, int K, int p, const double* const* x, const double* muT, const double* inv,
                         double* Q);

// The M-step sums every family starts from: tot[k] = sum over i of r[i][k],
// msum[k][j] = sum over i of r[i][k] * x[i][j], each over the points in order
// from +0.0. tot holds K, msum K x p.
// With from_zero false the terms are added to the sums as they stand, so a
// pass over the points may go in consecutive parts (an HMM's sequences).
void add_totals_and_mean_sums(const WeightedPoints& pts, int K, int p, double* tot, double* msum,
                              bool from_zero = true);
// D[k][j] = sum over i of (r[i][k] * c) * c, c = x[i][j] - mu[k][j], over the
// points in order from +0.0, for the first K components. D holds K x p.
void diag_scatter(const WeightedPoints& pts, int K, int p, Matrix mu, double* D);
// diag_scatter with the components split between up to `threads` workers.
void diag_scatter_by_components(const WeightedPoints& pts, int K, int p, Matrix mu, double* D, int threads);
// T[a][b] = sum over i, and within a point over k < K, of (r[i][k] * c_a) * c_b,
// c = x[i] - mu[k], from +0.0 in that order, for a <= b, and T[b][a] = T[a][b]:
// every component's weighted scatter pooled, symmetric by construction. T holds p x p.
// With threads > 1 the rows are split between up to that many workers.
void tied_scatter(const WeightedPoints& pts, int K, int p, Matrix mu, double* T, int threads = 1);

// Each family's own steps, in its own file: the density constants of every
// component (0, or the first rejected component from 1), and the covariances
// from the M-step sums for the first `fitted` components.
int diag_prepare(int K, int p, Matrix var, double* inv, double* logc);
int spherical_prepare(int K, int p, Matrix var, double* inv, double* logc);
// tied: U = R^-1 (p x p, upper, row-major) and the log constant, or 1.
int tied_prepare(int p, Matrix S, double* U, double* logc);
// z = x U for the n points of a chunk (layout of coordinates()), and for one
// mean; each z_j summed over l <= j in ascending l from +0.0.
void tied_whiten_chunk(int n, int p, const double* XT, const double* U, double* ZT);
void tied_whiten(int p, const double* x, const double* U, double* z);
void diag_covariances(int fitted, int p, const double* D, const double* tot, double lambda, Matrix var);
void spherical_covariances(int fitted, int p, const double* D, const double* tot, double lambda, Matrix var);
void tied_covariance(double n, int p, const double* T, double lambda, Matrix S);

// The M-step's first sums, gathered by the E-step while its points are in
// cache: tot[k] = sum over i of r[i][k], and the mean sums, sum over i of
// r[i][k] * x[i][j], over the points in order from +0.0 (the bits of
// add_totals_and_mean_sums): at msum[j K + k] (by_coordinate, as the mixture
// gathers them) or msum[k p + j]. tot holds K, msum K p.
struct MeanSums {
  double* tot;
  double* msum;
  bool by_coordinate;
};

// The family's M-step from the weights: totals into w (all K), means divided
// by their totals, then the family's covariance, with shrinkage toward the
// identity when lambda > 0 (every entry times 1 - lambda, lambda added on the
// diagonal). diag: v = D / w; spherical: v = (sum over j of D_j) / (p * w);
// tied: T / N. With stop_at_empty (the mixture), the first component whose
// total is exactly zero ends it with 3: earlier components re-estimated (their
// variances too, but for tied), it and later ones untouched; otherwise 0.
// With sums, the totals and mean sums are those the E-step gathered.
// With threads > 1 the components' sums (totals and means when not given,
// and the diagonal scatter) are split between up to that many workers, each
// component's sums still in point order: the same bits for any count.
// With a prior (learn/prior.hpp) the means and covariances are its MAP ones,
// from the same sums, before the shrinkage. hold (QV_HOLD_ bits): held means
// keep their values (the covariances are taken about them), held covariances
// are neither estimated nor shrunk.
struct MapPrior;
int family_m_step(const WeightedPoints& pts, int K, int p, double* w, Matrix mu,
                  const Covariances& cov, double lambda, bool stop_at_empty, const MeanSums* sums = nullptr,
                  int threads = 1, const MapPrior* map = nullptr, unsigned hold = 0);

// Points of one chunk of the family E-steps: by rows (diag, spherical) the
// chunk's points are read where they lie; otherwise (tied) their
// coordinates, transposed once, serve every component. A multiple of
// kFamilyTile.
constexpr int kFamilyChunk = 64;

// out[l] = exp(logc - q[l] * 0.5) * w for l < n (the call's math policy's exponential),
// eight at a time: q and out have room up to the next multiple of eight.
void densities_from_forms(int n, const double* q, double logc, double w, double* out);

// The chunk steps every family's E-step is made of. transpose_chunk:
// XT[j * kFamilyChunk + l] = X[i0 + l][j] for the n points from i0, the lanes
// up to the next tile repeating the last point. normalise_chunk: the n
// points' responsibilities from their weighted densities wd[k * kFamilyChunk
// + l] (each total in component order from +0.0, a division per entry, the
// flag of a zero total, the log of the total), 2 when some total is exactly
// zero, else 0; total holds kFamilyChunk doubles. add_chunk_mean_sums: the
// chunk's terms added to MeanSums' by-coordinate sums, point by point, from
// the chunk's rows x[0..n-1] (the points where they lie).
void transpose_chunk(Matrix X, int i0, int n, int p, double* XT);
int normalise_chunk(int n, int K, double* wd, double* total, Matrix resp, double* logdens, int* flags);
void add_chunk_mean_sums(int n, int K, int p, Matrix resp, const double* const* x, double* tot, double* msumT);
// normalise_chunk for the weighted densities of a chunk by rows,
// wd[l K + k] (FamilyDensity::weighted_rows), with the same operations.
int normalise_rows(int n, int K, const double* wd, double* total, Matrix resp, double* logdens, int* flags);

// Points of one block of the M-step passes: their rows stay in L1 while
// every component's sums take them.
constexpr int kPointBlock = 64;

// Vectors of the path's lanes that a tile of the family kernels keeps side by
// side, so that as many chains of additions overlap: a kFamilyTile of points
// where that fits, at most eight vectors.
template <class L>
constexpr int family_vectors() {
  return kFamilyTile / L::width < 8 ? kFamilyTile / L::width : 8;
}

// q for the points of a chunk, family_vectors<L>() vectors of points
// advancing together so that as many chains of additions overlap: each lane
// one point's sum over j in ascending order from +0.0 of (d_j * d_j) * w[j]
// (kWeighted) or of d_j * d_j, d = x - mean. The diagonal and the spherical
// forms.
template <class L, bool kWeighted>
inline __attribute__((always_inline)) void squared_forms(int n, int p, const double* XT, int ld,
                                                         const double* mean, const double* w, double* q) {
  typedef typename L::V V;
  constexpr int G = family_vectors<L>(), W = L::width;
  for (int l0 = 0; l0 < n; l0 += G * W) {
    V s[G];
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) s[g] = V{};
    for (int j = 0; j < p; ++j) {
      const double* x = XT + static_cast<long long>(j) * ld + l0;
      const double m = mean[j], wj = kWeighted ? w[j] : 0.0;
#pragma GCC unroll 8
      for (int g = 0; g < G; ++g) {
        const V d = QV_LOAD(V, x + W * g) - m;
        if constexpr (kWeighted) s[g] = s[g] + (d * d) * wj;
        else s[g] = s[g] + d * d;
      }
    }
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) store_vector(q + l0 + W * g, s[g]);
  }
}

// One tile of row_squared_forms: G vectors of W components from k0 for the
// P points x[0..P-1], their P * G sums side by side in registers while the
// coordinates go by in ascending order from +0.0: s = s + (d * d) * w[j][k]
// (kWeighted) or s = s + d * d, d = x[j] - m[j][k]; with kScaled the sums
// are then multiplied by c[k] (the spherical forms' reciprocal variance).
template <class V, int W, bool kWeighted, bool kScaled, int G, int P>
inline __attribute__((always_inline)) void row_form_tile(int K, int p, const double* const* x, const double* muT,
                                                         const double* cT, int k0, double* Q) {
  V s[P][G];
#pragma GCC unroll 8
  for (int u = 0; u < P; ++u)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) s[u][g] = V{};
  for (int j = 0; j < p; ++j) {
    const double* m = muT + static_cast<long long>(j) * K + k0;
    V mv[G], wv[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      mv[g] = QV_LOAD(V, m + W * g);
      if constexpr (kWeighted) wv[g] = QV_LOAD(V, cT + static_cast<long long>(j) * K + k0 + W * g);
    }
#pragma GCC unroll 8
    for (int u = 0; u < P; ++u) {
      const double xj = x[u][j];
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const V d = xj - mv[g];
        if constexpr (kWeighted) s[u][g] = s[u][g] + (d * d) * wv[g];
        else s[u][g] = s[u][g] + d * d;
      }
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < P; ++u)
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
      V v = s[u][g];
      if constexpr (kScaled) v = v * QV_LOAD(V, cT + k0 + W * g);
      store_vector(Q + static_cast<long long>(u) * K + k0 + W * g, v);
    }
}

// The components from k0 on in tiles of G vectors of L, then of one vector,
// then in the half-width lanes, down to single components; each tile takes
// the n points four at a time, then one at a time. Returns nothing: every
// component of the K is done.
template <class L, bool kWeighted, bool kScaled>
inline __attribute__((always_inline)) void row_form_lanes(int n, int K, int p, const double* const* x,
                                                          const double* muT, const double* cT, int k0, double* Q) {
  typedef typename L::V V;
  constexpr int W = L::width;
  constexpr int G = 2;
  for (; k0 + G * W <= K; k0 += G * W) {
    int l = 0;
    for (; l + 4 <= n; l += 4)
      row_form_tile<V, W, kWeighted, kScaled, G, 4>(K, p, x + l, muT, cT, k0, Q + static_cast<long long>(l) * K);
    for (; l < n; ++l)
      row_form_tile<V, W, kWeighted, kScaled, G, 1>(K, p, x + l, muT, cT, k0, Q + static_cast<long long>(l) * K);
  }
  for (; k0 + W <= K; k0 += W) {
    int l = 0;
    for (; l + 4 <= n; l += 4)
      row_form_tile<V, W, kWeighted, kScaled, 1, 4>(K, p, x + l, muT, cT, k0, Q + static_cast<long long>(l) * K);
    for (; l < n; ++l)
      row_form_tile<V, W, kWeighted, kScaled, 1, 1>(K, p, x + l, muT, cT, k0, Q + static_cast<long long>(l) * K);
  }
  if constexpr (W > 1) row_form_lanes<typename HalfOf<L>::type, kWeighted, kScaled>(n, K, p, x, muT, cT, k0, Q);
}

// Q[l K + k] for the n points x[l] (rows of p doubles, where they lie) under
// each of the K components: each entry one point's sum over j in ascending
// order from +0.0 of (d_j * d_j) * cT[j K + k] (kWeighted) or of d_j * d_j,
// then times cT[k] (kScaled), d = x[l][j] - muT[j K + k]. The components
// share the lanes, so no point is moved before its forms are taken.
template <class L, bool kWeighted, bool kScaled>
inline __attribute__((always_inline)) void row_squared_forms(int n, int K, int p, const double* const* x,
                                                             const double* muT, const double* cT, double* Q) {
  row_form_lanes<L, kWeighted, kScaled>(n, K, p, x, muT, cT, 0, Q);
}

// Adds W vectors (of V, L doubles each) of the column sums of KC components
// from k on (component k + c's at S + (k + c) p + j0), held in registers
// while the nb points of a block go by in order: r * x for the means,
// (r * c) * c with c = x - m for the diagonal scatter. KC * W sums advance
// side by side, so their chains of additions overlap.
template <class V, int L, bool kCentred, int KC, int W>
inline __attribute__((always_inline)) void add_column_tile(int nb, const double* const* X, const double* const* R,
                                                           int p, int k, int j0, Matrix mu, double* S) {
  V acc[KC][W];
#pragma GCC unroll 4
  for (int c = 0; c < KC; ++c)
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) acc[c][w] = QV_LOAD(V, S + static_cast<long long>(k + c) * p + j0 + L * w);
  for (int l = 0; l < nb; ++l) {
    const double* x = X[l] + j0;
    const double* r = R[l] + k;
    V xv[W];
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) xv[w] = QV_LOAD(V, x + L * w);
#pragma GCC unroll 4
    for (int c = 0; c < KC; ++c) {
      const double rk = r[c];
#pragma GCC unroll 4
      for (int w = 0; w < W; ++w) {
        if (kCentred) {
          const V d = xv[w] - QV_LOAD(V, mu[k + c] + j0 + L * w);
          acc[c][w] = acc[c][w] + (rk * d) * d;
        } else {
          acc[c][w] = acc[c][w] + rk * xv[w];
        }
      }
    }
  }
#pragma GCC unroll 4
  for (int c = 0; c < KC; ++c)
#pragma GCC unroll 4
    for (int w = 0; w < W; ++w) store_vector(S + static_cast<long long>(k + c) * p + j0 + L * w, acc[c][w]);
}

// The components of one coordinate tile of W vectors, KC at a time, then one
// at a time.
template <class V, int L, bool kCentred, int KC, int W>
inline __attribute__((always_inline)) void add_column_tiles(int nb, const double* const* X, const double* const* R,
                                                            int K, int p, int j0, Matrix mu, double* S) {
  int k = 0;
  for (; k + KC <= K; k += KC) add_column_tile<V, L, kCentred, KC, W>(nb, X, R, p, k, j0, mu, S);
  for (; k < K; ++k) add_column_tile<V, L, kCentred, 1, W>(nb, X, R, p, k, j0, mu, S);
}

// Coordinates j0 on of one block in tiles of W vectors of the path's lanes
// while they last (then of W / 2, down to one vector), family_vectors<L>()
// sums to a tile (four times as many on a path of 32 registers): one
// component's over W vectors, or up to four components'.
template <class LT, bool kCentred, int W>
inline __attribute__((always_inline)) int add_column_blocks(int nb, const double* const* X, const double* const* R,
                                                            int K, int p, int j0, Matrix mu, double* S) {
  constexpr int all = (LT::registers >= 32 ? 4 : 1) * family_vectors<LT>() / W,
                KC = all < 4 ? (all < 1 ? 1 : all) : 4;
  for (; j0 + W * LT::width <= p; j0 += W * LT::width)
    add_column_tiles<typename LT::V, LT::width, kCentred, KC, W>(nb, X, R, K, p, j0, mu, S);
  if constexpr (W > 1) return add_column_blocks<LT, kCentred, W / 2>(nb, X, R, K, p, j0, mu, S);
  return j0;
}

// S[k][j] = the sum over the N points in order, from +0.0, of r[i][k] * x[i][j]
// (kCentred false) or of (r[i][k] * c) * c with c = x[i][j] - mu[k][j]
// (kCentred true), for the first K components; S holds K x p. Blocks of
// points go by in order and, within one, every tile of sums (up to 32
// coordinates of one component, or fewer of several) takes the block's
// points in order in registers.
template <class L, bool kCentred>
inline __attribute__((always_inline)) void weighted_column_sums(int N, const double* const* X, const double* const* R,
                                                                int K, int p, Matrix mu, double* S,
                                                                bool from_zero = true) {
  if (from_zero)
    for (long long e = 0; e < static_cast<long long>(K) * p; ++e) S[e] = 0.0;
  for (int i0 = 0; i0 < N; i0 += kPointBlock) {
    const int nb = N - i0 < kPointBlock ? N - i0 : kPointBlock;
    const double* const* Xb = X + i0;
    const double* const* Rb = R + i0;
    int j0 = add_column_blocks<L, kCentred, family_vectors<L>()>(nb, Xb, Rb, K, p, 0, mu, S);
    for (; j0 < p; ++j0)
      for (int k = 0; k < K; ++k) {
        const double* m = kCentred ? mu[k] : nullptr;
        double* s = S + static_cast<long long>(k) * p;
        double a = s[j0];
        for (int l = 0; l < nb; ++l) {
          const double rk = Rb[l][k];
          if (kCentred) {
            const double c = Xb[l][j0] - m[j0];
            a = a + (rk * c) * c;
          } else {
            a = a + rk * Xb[l][j0];
          }
        }
        s[j0] = a;
      }
  }
}

}  // namespace quorvel

#endif  // QUORVEL_DENSITY_FAMILY_HPP
