// The marginal Gaussians of incomplete rows: patterns in the order of their first row, one factor of each
// pattern's observed block per component, the log-space E-step of a mixture over them.
#include "density/marginal.hpp"

#include "toolkit/lanes.hpp"
#include "toolkit/math.hpp"
#include "toolkit/paths.hpp"
#include "toolkit/threads.hpp"

#include <cmath>
#include <utility>
#include <string>
#include <unordered_map>

namespace quorvel {

// Evaluates Gaussian mixture components on rows with missing values, marked by NaN, from the
// observed coordinates alone. Rows are first grouped by the columns they lack, so a covariance
// block is factored once per pattern and component, not once per row. The factors are kept in two
// layouts: one block per component for single densities and conditional terms, and one interleaved
// by lane for the E-step. Factors must be prepared before densities are read, and again when the
// covariances change. The E-step normalises the weights, splits the rows among workers and writes
// responsibilities, log densities and flags row by row.
bool any_missing(long long n, const double* x) {
  for (long long i = 0; i < n; ++i)
    if (std::isnan(x[i])) return true;
  return false;
}

namespace {

// A row's mask as text ('1' observed, '0' missing), on the library's allocator.
using MaskKey = std::basic_string<char, std::char_traits<char>, CheckedAllocator<char>>;

// The standard string hash is not guaranteed for strings on another allocator, hence this one. A
// collision costs only time, since the map still compares whole keys.
struct MaskHash {
  size_t operator()(const MaskKey& key) const noexcept {
    size_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
  }
};

}  // namespace

// Patterns are numbered from 0, and index_ gains p columns for each: the observed ones, then the
// missing ones, both ascending. With p = 3, a first row (1, NaN, 5) has key 101, appends 0, 2, 1
// to index_ and 2 to n_obs_.
MissingPatterns::MissingPatterns(Matrix X, int n, int p) : p_(p), row_(static_cast<size_t>(n > 0 ? n : 0)) {
  std::unordered_map<MaskKey, int, MaskHash, std::equal_to<MaskKey>, CheckedAllocator<std::pair<const MaskKey, int>>>
      seen;
  MaskKey key(static_cast<size_t>(p), '1');
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < p; ++j) key[static_cast<size_t>(j)] = std::isnan(X[i][j]) ? '0' : '1';
    auto found = seen.find(key);
    if (found == seen.end()) {
      const int t = static_cast<int>(n_obs_.size());
      found = seen.emplace(key, t).first;
      int o = 0;
      for (int j = 0; j < p; ++j)
        if (key[static_cast<size_t>(j)] == '1') index_.push_back(j), ++o;
      for (int j = 0; j < p; ++j)
        if (key[static_cast<size_t>(j)] == '0') index_.push_back(j);
      n_obs_.push_back(o);
    }
    row_[static_cast<size_t>(i)] = found->second;
    // Stored before the row's own gaps are added, so before_[i] counts the missing values in rows
    // 0..i-1. Masks 101, 111, 001 give 0, 1, 1 and leave missing_ at 3.
    before_.push_back(missing_);
    missing_ += p - n_obs_[static_cast<size_t>(found->second)];
  }
}

// Expands whatever the family stores into one dense row-major block, so that prepare can pick out
// observed and missing parts the same way for each family. The last branch reads a single shared
// matrix and ignores k.
void full_covariance(const Covariances& cov, int k, int p, double* S) {
  const int f = static_cast<int>(cov.family);
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double v;
      if (f == 0) v = cov.full[k][a][b];
      else if (f == 1) v = a == b ? cov.par[k][a] : 0.0;
      else if (f == 2) v = a == b ? cov.par[k][0] : 0.0;
      else v = cov.par[a][b];
      S[static_cast<long long>(a) * p + b] = v;
    }
}

// Sizes the storage from the pattern shapes; the factors come from prepare. With o observed and m
// missing columns a slot takes o*o doubles of U, m*o of W and m*m of C: for p = 3 and o = 2 that
// is 4, 2 and 1.
MarginalGaussians::MarginalGaussians(const MissingPatterns& pat, int K)
    : pat_(pat), K_(K), G_(lane_groups(K)) {
  const size_t slots = static_cast<size_t>(pat.count()) * K;
  off_U_.resize(slots);
  off_W_.resize(slots);
  off_C_.resize(slots);
  logc_.resize(slots);
  size_t u = 0, w = 0, c = 0;
  for (int t = 0; t < pat.count(); ++t) {
    const size_t o = static_cast<size_t>(pat.n_obs(t)), m = static_cast<size_t>(pat.p()) - o;
    for (int k = 0; k < K; ++k) {
      off_U_[slot(t, k)] = u;
      off_W_[slot(t, k)] = w;
      off_C_[slot(t, k)] = c;
      u += o * o;
      w += m * o;
      c += m * m;
    }
  }
  U_.resize(u);
  W_.resize(w);
  C_.resize(c);
  off_Ug_.resize(static_cast<size_t>(pat.count()) * G_);
  off_Wg_.resize(static_cast<size_t>(pat.count()) * G_);
  size_t ug = 0, wg = 0;
  for (int t = 0; t < pat.count(); ++t) {
    const size_t o = static_cast<size_t>(pat.n_obs(t)), m = static_cast<size_t>(pat.p()) - o;
    for (int q = 0; q < G_; ++q) {
      off_Ug_[static_cast<size_t>(t) * G_ + q] = ug;
      off_Wg_[static_cast<size_t>(t) * G_ + q] = wg;
      ug += o * o * kLanes;
      wg += m * o * kLanes;
    }
  }
  // When K does not fill its last lane group, prepare never writes the spare lanes. These zeros
  // keep them defined for the lane kernel, whose results past K are not read.
  Ug_.assign(ug, 0.0);
  Wg_.assign(wg, 0.0);
  logcg_.assign(static_cast<size_t>(pat.count()) * G_ * kLanes, 0.0);
}

// Factors each pattern's observed block for each component; returns 0, or k + 1 at the first
// component whose block is rejected, leaving later slots as they were. W and C are filled only
// when conditionals is true.
int MarginalGaussians::prepare(const Covariances& cov, int p, bool conditionals) {
  diagonal_ = cov.family != Family::full && static_cast<int>(cov.family) != 3;
  Buffer<double> S(static_cast<size_t>(p) * p);
  OwnedMatrix Soo(p, p);
  for (int k = 0; k < K_; ++k) {
    full_covariance(cov, k, p, S.data());
    for (int t = 0; t < pat_.count(); ++t) {
      const int o = pat_.n_obs(t), m = p - o;
      const int* ob = pat_.obs(t);
      const int* mi = pat_.mis(t);
      const size_t s = slot(t, k);
      if (o == 0) {
        // An empty set of observations has density 1, so its log constant is 0 and there is
        // nothing to factor.
        logc_[s] = 0.0;
      } else {
        for (int a = 0; a < o; ++a)
          for (int b = 0; b < o; ++b) Soo[a][b] = S[static_cast<size_t>(ob[a]) * p + ob[b]];
        double* U = &U_[off_U_[s]];
        if (tied_prepare(o, Soo.get(), U, &logc_[s]) != 0) return k + 1;
        // Kept transposed, U[l][j] at j o + l, so that each z_j reads a row.
        for (int a = 0; a < o; ++a)
          for (int b = 0; b < a; ++b) std::swap(U[static_cast<size_t>(a) * o + b], U[static_cast<size_t>(b) * o + a]);
        // The same factor goes into the component's lane of its group, after the transpose, so
        // both layouts index U alike.
        const LaneGroup q(k);
        double* Ug = &Ug_[off_Ug_[static_cast<size_t>(t) * G_ + q.group]];
        for (long long e = 0; e < static_cast<long long>(o) * o; ++e) Ug[q.at(e)] = U[e];
        logcg_[(static_cast<size_t>(t) * G_ + q.group) * kLanes + q.lane] = logc_[s];
      }
      if (!conditionals || m == 0) continue;
      // Blocks may be empty (nothing observed, or every W when p is 1):
      // pointers from data(), never a reference to an element past the end.
      const double* U = U_.data() + off_U_[s];
      double* W = W_.data() + off_W_[s];
      double* C = C_.data() + off_C_[s];
      // W = S_mo U, the missing-by-observed covariances times the factor. As the inverse of S_oo
      // is U U', W z is the shift of the missing coordinates' conditional mean.
      for (int a = 0; a < m; ++a)
        for (int b = 0; b < o; ++b) {
          double v = 0.0;
          for (int l = 0; l < o; ++l) v += S[static_cast<size_t>(mi[a]) * p + ob[l]] * U[static_cast<size_t>(b) * o + l];
          W[static_cast<size_t>(a) * o + b] = v;
        }
      {
        const LaneGroup q(k);
        double* Wg = Wg_.data() + off_Wg_[static_cast<size_t>(t) * G_ + q.group];
        for (long long e = 0; e < static_cast<long long>(m) * o; ++e) Wg[q.at(e)] = W[e];
      }
      // C = S_mm - W W', the conditional covariance of the missing coordinates. For S = [4 2; 2 3]
      // with the first observed, U = 0.5, W = 2 * 0.5 = 1 and C = 3 - 1 = 2.
      for (int a = 0; a < m; ++a)
        for (int b = 0; b < m; ++b) {
          double v = 0.0;
          for (int l = 0; l < o; ++l) v += W[static_cast<size_t>(a) * o + l] * W[static_cast<size_t>(b) * o + l];
          C[static_cast<size_t>(a) * m + b] = S[static_cast<size_t>(mi[a]) * p + mi[b]] - v;
        }
    }
  }
  return 0;
}

// Needs a prepared slot. z receives the o whitened residuals and must have room for p + o doubles,
// because the general branch keeps the raw residuals from z + p on.
double MarginalGaussians::log_density(int t, int k, const double* x, const double* mu, double* z) const {
  const int o = pat_.n_obs(t);
  if (o == 0) return 0.0;
  const int* ob = pat_.obs(t);
  const double* U = &U_[off_U_[slot(t, k)]];
  double q = 0.0;
  // A diagonal covariance has a diagonal factor, so each coordinate needs one product instead of a
  // sum over l.
  if (diagonal_) {
    for (int j = 0; j < o; ++j) {
      const double s = (x[ob[j]] - mu[ob[j]]) * U[static_cast<size_t>(j) * o + j];
      z[j] = s;
      q += s * s;
    }
    return logc_[slot(t, k)] - q * 0.5;
  }
  // z = U'd, d the observed residuals: z_j = sum over l <= j of d_l U[l][j] (U upper triangular), as tied_whiten.
  double* d = z + pat_.p();
  for (int l = 0; l < o; ++l) d[l] = x[ob[l]] - mu[ob[l]];
  for (int j = 0; j < o; ++j) {
    const double* Uj = U + static_cast<size_t>(j) * o;
    double s = 0.0;
    for (int l = 0; l <= j; ++l) s += d[l] * Uj[l];
    z[j] = s;
    q += s * s;
  }
  return logc_[slot(t, k)] - q * 0.5;
}

namespace {

// log(pi_k) plus the log density of row x (pattern t, o coordinates observed
// at ob) under the components of every lane group, a lane per component,
// into out[k] (Kp of them): log_density's operations and order in each lane,
// the means mu_t[(j G + q) kLanes + lane], logpi padded to Kp. d holds
// o * kLanes doubles of scratch.
// Reference twin: the log density of qvref::missing_resp_reference.
template <class L>
QV_INLINE void marginal_lanes_body(const MarginalGaussians& g, int t, int o, const int* ob, bool diagonal,
                                   const double* x, const double* mu_t, const double* logpi, double* d,
                                   double* out) {
  const int G = g.groups();
  for (int q = 0; q < G; ++q) {
    const double* U = g.group_factor(t, q);
    Lanes qf{};
    if (diagonal) {
      for (int j = 0; j < o; ++j) {
        const Lanes s = (x[ob[j]] - QV_LANES(mu_t + (static_cast<long long>(ob[j]) * G + q) * kLanes)) *
                        QV_LANES(U + (static_cast<long long>(j) * o + j) * kLanes);
        qf += s * s;
      }
      store_lanes(out + q * kLanes, QV_LANES(logpi + q * kLanes) + (QV_LANES(g.group_constant(t, q)) - qf * 0.5));
      continue;
    }
    // Residuals are stored once per group, since the triangular loop below rereads d_l for each j
    // >= l.
    for (int l = 0; l < o; ++l)
      store_lanes(d + l * kLanes, x[ob[l]] - QV_LANES(mu_t + (static_cast<long long>(ob[l]) * G + q) * kLanes));
    for (int j = 0; j < o; ++j) {
      const double* Uj = U + static_cast<long long>(j) * o * kLanes;
      Lanes s;
      if (diagonal) {
        s = QV_LANES(d + j * kLanes) * QV_LANES(Uj + j * kLanes);
      } else {
        s = Lanes{};
        for (int l = 0; l <= j; ++l) s += QV_LANES(d + l * kLanes) * QV_LANES(Uj + l * kLanes);
      }
      qf += s * s;
    }
    store_lanes(out + q * kLanes, QV_LANES(logpi + q * kLanes) + (QV_LANES(g.group_constant(t, q)) - qf * 0.5));
  }
}
// Rows r0..r1-1 of the marginal E-step; 2 when some row has zero density.
// The exponentials exp(l_k - M) and the logarithm are the call's math
// policy's (toolkit/math.hpp), as every family's E-step takes them.
// Reference twin: qvref::missing_resp_reference.
template <class L, class Math>
QV_INLINE int marginal_rows_body(const MissingPatterns& pat, const MarginalGaussians& g, int row0, long long r0,
                                 long long r1, Matrix X, int p, int K, Matrix mu, const double* logpi, Vector pi,
                                 Matrix resp, double* logdens, int* flags) {
  typedef typename L::V V;
  const int G = g.groups(), Kp = G * kLanes;
  Buffer<double> d(static_cast<size_t>(p > 0 ? p : 1) * kLanes), l(static_cast<size_t>(Kp)),
      mu_t(static_cast<size_t>(p) * Kp, 0.0), lp(static_cast<size_t>(Kp), 0.0);
  for (int k = 0; k < K; ++k) lp[static_cast<size_t>(k)] = logpi[k];
  // The means are rearranged once per call, coordinate by coordinate with components side by side,
  // so the kernel loads a whole group's means for one coordinate at once.
  for (int k = 0; k < K; ++k) {
    const LaneGroup q(k);
    for (int j = 0; j < p; ++j) mu_t[static_cast<size_t>(q.at(static_cast<long long>(j) * G + q.group))] = mu[k][j];
  }
  int status = 0;
  for (long long i = r0; i < r1; ++i) {
    // row0 is where this X begins within the rows pat was built from; only the pattern lookup uses
    // it, while X, resp, logdens and flags count from 0.
    const int t = pat.of_row(static_cast<int>(i + row0));
    const double* x = X[i];
    double* r = resp[i];
    flags[i] = 0;
    // With nothing observed the row says nothing about its component: the responsibilities are the
    // weights themselves and the log density is log 1 = 0.
    if (pat.n_obs(t) == 0) {
      for (int k = 0; k < K; ++k) r[k] = pi[k];
      logdens[i] = 0.0;
      continue;
    }
    marginal_lanes_body<L>(g, t, pat.n_obs(t), pat.obs(t), g.diagonal(), x, mu_t.data(), lp.data(), d.data(),
                           l.data());
    int k = 0;
    double M = -INFINITY;
    for (k = 0; k < K; ++k)
      if (l[static_cast<size_t>(k)] > M) M = l[static_cast<size_t>(k)];
    // No component gives the row a usable density. It is flagged and zeroed, and the loop goes on
    // so that the remaining rows still get their results.
    if (!(M > -INFINITY) || std::isnan(M)) {
      for (int k = 0; k < K; ++k) r[k] = 0.0;
      logdens[i] = -INFINITY;
      flags[i] = 1;
      status = 2;
      continue;
    }
    // Shifting by the largest makes its exponential 1, so the sum cannot vanish. Scores -1000 and
    // -1001 become 1 and 0.368, the responsibilities 0.731 and 0.269, and the log density -1000 +
    // log(1.368) = -999.687.
    for (int k = 0; k < K; ++k) l[static_cast<size_t>(k)] = l[static_cast<size_t>(k)] - M;
    // Whole vectors of the components, the rest one at a time (l holds no more than K rounded to kLanes).
    k = 0;
    if constexpr (L::width > 1) {
      for (; k + L::width <= K; k += L::width) {
        V v = QV_LOAD(V, l.data() + k);
        Math::exp_in_place(v);
        store_vector(l.data() + k, v);
      }
    }
    for (; k < K; ++k) l[static_cast<size_t>(k)] = Math::exp(l[static_cast<size_t>(k)]);
    double s = 0.0;
    for (int k = 0; k < K; ++k) s = s + l[static_cast<size_t>(k)];
    // These stores go straight into the caller's row, so a whole vector is written only while it
    // fits within K entries.
    for (k = 0; k + L::width <= K; k += L::width) store_vector(r + k, QV_LOAD(V, l.data() + k) / s);
    for (; k < K; ++k) r[k] = l[static_cast<size_t>(k)] / s;
    logdens[i] = M + Math::log(s);
  }
  return status;
}
QV_MATH_PATHS(int, marginal_rows, (const MissingPatterns& pat, const MarginalGaussians& g, int row0, long long r0,
         long long r1, Matrix X, int p, int K, Matrix mu, const double* logpi, Vector pi, Matrix resp,
         double* logdens, int* flags), (pat, g, row0, r0, r1, X, p, K, mu, logpi, pi, resp, logdens, flags))

}  // namespace

// Builds the patterns and factor storage for this one call. A caller that repeats E-steps on the
// same rows can keep both and use marginal_resp_of, avoiding the rescan. Results and return codes
// are those of marginal_resp_of.
int marginal_resp(Matrix X, int n, int p, int K, Matrix mu, const Covariances& cov, Vector pi, Matrix resp,
                  double* logdens, int* flags, int threads) {
  const MissingPatterns pat(X, n, p);
  MarginalGaussians g(pat, K);
  return marginal_resp_of(pat, g, 0, X, n, p, K, mu, cov, pi, resp, logdens, flags, threads);
}

// Returns 0, 1 when a covariance is rejected, with the component's number from 1 in flags[0], or 2
// when some row has zero density. pi is rescaled in place, even on failure. Passing prepare as
// false reuses the factors in g, which must already match cov.
int marginal_resp_of(const MissingPatterns& pat, MarginalGaussians& g, int row0, Matrix X, int n, int p, int K,
                     Matrix mu, const Covariances& cov, Vector pi, Matrix resp, double* logdens, int* flags,
                     int threads, bool prepare) {
  // Keep the reciprocal: every E-step normalises the weights so.
  mult_const_vec(K, 1.0 / vec_sum(K, pi), pi);
  const int bad = prepare ? g.prepare(cov, p, false) : 0;
  if (bad != 0) {
    flags[0] = bad;
    return 1;
  }
  if (n <= 0) return 0;
  Buffer<double> logpi(static_cast<size_t>(K));
  for (int k = 0; k < K; ++k) logpi[static_cast<size_t>(k)] = math_log(pi[k]);
  const int workers = worker_count(threads, n, 1024);
  int status[kMaxWorkers] = {};
  // Each worker writes only its own rows and its own status entry, so no locking is needed. The |=
  // keeps an earlier 2 if a worker is handed more than one range.
  split_tasks(workers, n, [&](long long r0, long long r1, int w) {
    status[w] |= marginal_rows(pat, g, row0, r0, r1, X, p, K, mu, logpi.data(), pi, resp, logdens, flags);
  });
  for (int w = 0; w < workers; ++w)
    if (status[w] != 0) return 2;
  return 0;
}

}  // namespace quorvel
