// The same set of fits on any machine, through the package's entries (the R
// package's numbers): a k-means start, a mixture of each covariance family, HMMs
// of the full and the diagonal family with their posteriors, an HMM over
// Gaussian, categorical and count columns, a classifier of one
// mixture per class with its log-space posteriors, QDA and LDA, and the
// criteria. Every output double's bits go into a hash (FNV-1a over the 64-bit
// patterns, in output order), one line per fit: its name, whether it reaches
// LAPACK (an inverse or a determinant of a full covariance, which the package's
// entries take from LAPACK only on the C library's math: on their own they
// factorise with the package's own code, toolkit/factor.hpp), and the hash.
// tests/platforms/hashes.sh runs it natively on every kernel path, under
// qemu-x86_64 -cpu Nehalem, under qemu-aarch64 and under valgrind, and
// compares the lines.
//
// The data come from an integer generator and exact arithmetic (sums of
// uniforms, no libm), so they are the same bits everywhere.
//   quorvel_hash_fits [threads]
// QUORVEL_HASH_MATH=platform runs the entries on the C library's exp and log
// instead (what options(quorvel.math = "platform") does in R): to see what
// the package's own functions take away.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package.h"
#include "toolkit/math.hpp"

namespace {

struct Hash {
  std::uint64_t h = 1469598103934665603ull;
  void add(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    for (int i = 0; i < 8; ++i) {
      h ^= (u >> (8 * i)) & 0xFF;
      h *= 1099511628211ull;
    }
  }
  void add(const std::vector<double>& v) {
    for (double d : v) add(d);
  }
  void add(const std::vector<int>& v) {
    for (int i : v) add(static_cast<double>(i));
  }
};

int failures = 0;

void line(const char* name, bool full_covariance, const Hash& h, int status) {
  const bool lapack = full_covariance && quorvel::math_kind() == quorvel::MathKind::platform;
  std::printf("%-22s %-9s %016llx\n", name, lapack ? "lapack" : "own-code", static_cast<unsigned long long>(h.h));
  if (status != 0) {
    std::fprintf(stderr, "%s: status %d\n", name, status);
    ++failures;
  }
}

struct Rng {
  std::uint64_t s;
  double uniform() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) * 0x1p-53;
  }
  // Near-normal: the centred sum of four uniforms, exact arithmetic only.
  double bump() { return (uniform() + uniform() + uniform() + uniform() - 2.0) * 1.7; }
};

// N x p column-major points around K centres, point i from centre i % K.
std::vector<double> clusters(Rng& r, int N, int p, int K, double spread) {
  std::vector<double> X(static_cast<size_t>(N) * p);
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < p; ++j)
      X[i + static_cast<size_t>(j) * N] = 4.0 * ((i % K) * (j + 1) % 5) + spread * r.bump() * (1.0 + 0.3 * j);
  return X;
}

// The covariance array of a family for K components in p dimensions, each an identity times v.
std::vector<double> start_cov(int family, int K, int p, double v) {
  std::vector<double> c;
  if (family == 0) {
    c.assign(static_cast<size_t>(K) * p * p, 0.0);
    for (int k = 0; k < K; ++k)
      for (int a = 0; a < p; ++a) c[k + a * K + static_cast<size_t>(a) * K * p] = v;
  } else if (family == 1) {
    c.assign(static_cast<size_t>(K) * p, v);
  } else if (family == 2) {
    c.assign(K, v);
  } else {
    c.assign(static_cast<size_t>(p) * p, 0.0);
    for (int a = 0; a < p; ++a) c[a + static_cast<size_t>(a) * p] = v;
  }
  return c;
}

struct MixtureFit {
  std::vector<double> pi, mu, cov, trace;
  int status = 0, iterations = 0;
};

MixtureFit fit_mixture(std::vector<double>& X, int N, int p, int K, int family, const std::vector<double>& mu0,
                       int max_iter, int threads, Hash& h) {
  MixtureFit f;
  std::vector<double> mu = mu0, cov = start_cov(family, K, p, 2.0), pi(K, 1.0 / K);
  f.pi.resize(K);
  f.mu.resize(mu.size());
  f.cov.resize(cov.size());
  int cap = max_iter + 1, nt = 0, nv = 0, Nval = 0, stop = 0, progress = 0, rule = 1, min_iter = 0, debug = 0;
  std::vector<double> trace(cap), vtrace(cap);
  double lambda = 0.0, tol = 1e-10, ll_stop = 1e300;
  qv_learn_gmm(X.data(), nullptr, &N, &Nval, &K, &p, &family, mu.data(), cov.data(), pi.data(), &lambda, &tol,
               &ll_stop, &min_iter, &max_iter, &debug, f.pi.data(), f.mu.data(), f.cov.data(), &f.status, &threads,
               &f.iterations, &stop, trace.data(), vtrace.data(), &cap, &nt, &nv, &progress, &rule);
  trace.resize(nt);
  f.trace = trace;
  h.add(f.pi);
  h.add(f.mu);
  h.add(f.cov);
  h.add(f.trace);
  h.add(static_cast<double>(f.iterations));
  // The fitted mixture's responsibilities and log densities of the data.
  std::vector<double> resp(static_cast<size_t>(N) * K), logdens(N), w = f.pi;
  std::vector<int> flags(N);
  int status = 0;
  qv_gmm_family_resp(X.data(), f.mu.data(), &family, f.cov.data(), w.data(), &N, &p, &K, resp.data(), logdens.data(),
                     &status, flags.data(), &threads);
  h.add(resp);
  h.add(logdens);
  if (status > 2) f.status = status;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 1;
  const char* math = std::getenv("QUORVEL_HASH_MATH");
  if (math != nullptr && std::strcmp(math, "platform") == 0)
    quorvel::package_math = static_cast<int>(quorvel::MathKind::platform);
  const char* family_names[] = {"mixture-full", "mixture-diag", "mixture-spherical", "mixture-tied"};

  // Starts: k-means on the mixture data, from fixed uniforms.
  Rng r{2027};
  int N = 3000, p = 3, K = 4;
  std::vector<double> X = clusters(r, N, p, K, 1.0);
  std::vector<double> u(K);
  for (double& v : u) v = r.uniform();
  std::vector<int> labels(N);
  std::vector<double> centers(static_cast<size_t>(K) * p);
  int km_iter = 0, km_status = 0, km_max = 50;
  double km_tol = 1e-8;
  {
    Hash h;
    qv_kmeans(X.data(), &N, &p, &K, u.data(), &km_tol, &km_max, &threads, labels.data(), centers.data(), &km_iter,
              &km_status);
    h.add(labels);
    h.add(centers);
    line("kmeans-start", false, h, km_status);
  }

  // A mixture of each family from the k-means centres, and the criteria of the four.
  std::vector<double> loglik, df;
  for (int family = 0; family < 4; ++family) {
    Hash h;
    const MixtureFit f = fit_mixture(X, N, p, K, family, centers, 40, threads, h);
    line(family_names[family], family == 0, h, f.status);
    loglik.push_back(f.trace.empty() ? 0.0 : f.trace.back());
    df.push_back(10.0 + family);
  }
  {
    Hash h;
    int m = static_cast<int>(loglik.size()), has_entropy = 0;
    double n = N;
    std::vector<double> bic(m), aic(m), icl(m), entropy(m, 0.0);
    qv_criteria(loglik.data(), df.data(), &m, &n, entropy.data(), &has_entropy, bic.data(), aic.data(), icl.data());
    h.add(bic);
    h.add(aic);
    line("criteria", true, h, 0);
  }

  // HMMs: four sequences of 400 steps whose state persists, full and diagonal families.
  for (int family : {0, 1}) {
    Hash h;
    Rng q{77};
    int nseq = 4, T = 400, Kh = 3, ph = 2, nseq_val = 0;
    const int Ntot = nseq * T;
    std::vector<double> Y(static_cast<size_t>(Ntot) * ph);
    int state = 0;
    for (int t = 0; t < Ntot; ++t) {
      if (q.uniform() < 0.08) state = (state + 1 + static_cast<int>(q.uniform() * 2.0)) % Kh;
      for (int j = 0; j < ph; ++j) Y[t + static_cast<size_t>(j) * Ntot] = 3.0 * state * (j + 1) + q.bump();
    }
    std::vector<int> len(nseq, T);
    std::vector<double> pi0(Kh, 1.0 / Kh), A0(static_cast<size_t>(Kh) * Kh, 0.1 / (Kh - 1)), mu0(Kh * ph);
    for (int k = 0; k < Kh; ++k) {
      A0[k + k * Kh] = 0.9;
      for (int j = 0; j < ph; ++j) mu0[k + j * Kh] = 3.0 * k * (j + 1) + 0.5;
    }
    std::vector<double> cov0 = start_cov(family, Kh, ph, 1.5);
    std::vector<double> pi(Kh), A(Kh * Kh), mu(Kh * ph), cov(cov0.size());
    int max_iter = 30, cap = max_iter + 1, min_iter = 0, debug = 0, status = 0, iterations = 0, stop = 0, nt = 0,
        nv = 0, progress = 0, rule = 1;
    double lambda = 0.0, tol = 1e-10, ll_stop = 1e300;
    std::vector<double> trace(cap), vtrace(cap);
    qv_learn_hmm(Y.data(), nullptr, &nseq, &nseq_val, len.data(), nullptr, &Kh, &ph, &family, pi0.data(), A0.data(),
                 mu0.data(), cov0.data(), &lambda, &tol, &ll_stop, &min_iter, &max_iter, &debug, pi.data(), A.data(),
                 mu.data(), cov.data(), &status, &threads, &iterations, &stop, trace.data(), vtrace.data(), &cap, &nt,
                 &nv, &progress, &rule);
    trace.resize(nt);
    h.add(pi);
    h.add(A);
    h.add(mu);
    h.add(cov);
    h.add(trace);
    // The first sequence's posteriors under the fit.
    std::vector<double> scale(T), gamma(static_cast<size_t>(T) * Kh), xi(static_cast<size_t>(T - 1) * Kh * Kh);
    std::vector<double> Y0(static_cast<size_t>(T) * ph);
    for (int t = 0; t < T; ++t)
      for (int j = 0; j < ph; ++j) Y0[t + static_cast<size_t>(j) * T] = Y[t + static_cast<size_t>(j) * Ntot];
    int fb_status = 0;
    qv_hmm_family_fwbk(Y0.data(), pi.data(), A.data(), mu.data(), &family, cov.data(), &T, &Kh, &ph, scale.data(),
                       gamma.data(), xi.data(), &fb_status, &threads);
    h.add(scale);
    h.add(gamma);
    h.add(xi);
    line(family == 0 ? "hmm-full" : "hmm-diag", family == 0, h, status != 0 ? status : fb_status);
  }

  // An HMM over product emissions: a diagonal Gaussian column, a categorical
  // column of three levels and a column of counts, with its posteriors.
  {
    Hash h;
    Rng q{91};
    int nseq = 3, T = 300, Kh = 2, ph = 3, nseq_val = 0, nblocks = 3;
    const int Ntot = nseq * T;
    std::vector<double> Y(static_cast<size_t>(Ntot) * ph);
    int state = 0;
    for (int t = 0; t < Ntot; ++t) {
      if (q.uniform() < 0.05) state = 1 - state;
      Y[t] = 3.0 * state + q.bump();
      Y[t + static_cast<size_t>(Ntot)] = static_cast<double>((state + (q.uniform() < 0.25 ? 1 : 0)) % 3);
      Y[t + 2 * static_cast<size_t>(Ntot)] = static_cast<double>(2 * state + static_cast<int>(4.0 * q.uniform()));
    }
    std::vector<int> len(nseq, T), blocks = {0, 0, 1, 1, 1, 1, 1, 3, 2, 2, 1, 0};
    std::vector<double> pi0 = {0.5, 0.5}, A0 = {0.9, 0.1, 0.1, 0.9};
    // Means, variances, level probabilities (k + l K), rates.
    std::vector<double> par0 = {0.5, 2.5, 1.5, 1.5, 0.4, 0.3, 0.3, 0.3, 0.3, 0.4, 1.0, 3.0};
    std::vector<double> pi(Kh), A(Kh * Kh), par(par0.size());
    int max_iter = 30, cap = max_iter + 1, min_iter = 0, debug = 0, status = 0, iterations = 0, stop = 0, nt = 0,
        nv = 0, progress = 0, rule = 1;
    double lambda = 0.0, alpha = 0.5, tol = 1e-10, ll_stop = 1e300;
    std::vector<double> trace(cap), vtrace(cap);
    qv_learn_hmm_blocks(Y.data(), nullptr, &nseq, &nseq_val, len.data(), nullptr, &Kh, &ph, blocks.data(), &nblocks,
                        pi0.data(), A0.data(), par0.data(), &lambda, &alpha, &tol, &ll_stop, &min_iter, &max_iter,
                        &debug, pi.data(), A.data(), par.data(), &status, &threads, &iterations, &stop, trace.data(),
                        vtrace.data(), &cap, &nt, &nv, &progress, &rule);
    trace.resize(nt);
    h.add(pi);
    h.add(A);
    h.add(par);
    h.add(trace);
    std::vector<double> Y0(static_cast<size_t>(T) * ph), scale(T), gamma(static_cast<size_t>(T) * Kh),
        xi(static_cast<size_t>(Kh) * Kh);
    for (int t = 0; t < T; ++t)
      for (int j = 0; j < ph; ++j) Y0[t + static_cast<size_t>(j) * T] = Y[t + static_cast<size_t>(j) * Ntot];
    int mode = 0, pass_status = 0;
    qv_hmm_blocks_pass(Y0.data(), pi.data(), A.data(), &T, &Kh, &ph, blocks.data(), &nblocks, par.data(), &mode,
                       scale.data(), gamma.data(), xi.data(), &pass_status, &threads);
    h.add(scale);
    h.add(gamma);
    h.add(xi);
    line("hmm-gauss-cat-counts", false, h, status != 0 ? status : pass_status);
  }

  // A classifier of one diagonal mixture per class (two components each), its
  // log-space posteriors of every point: log prior + log density, normalised.
  {
    Hash h;
    Rng c{5};
    int Nc = 1200, pc = 2, C = 3, Kc = 2, fam = 1;
    std::vector<double> Xc = clusters(c, Nc, pc, C, 1.2);
    std::vector<double> L(static_cast<size_t>(Nc) * C), prior(C);
    int status = 0;
    for (int cls = 0; cls < C; ++cls) {
      int n = 0;
      for (int i = cls; i < Nc; i += C) ++n;
      std::vector<double> Xk(static_cast<size_t>(n) * pc);
      for (int i = cls, a = 0; i < Nc; i += C, ++a)
        for (int j = 0; j < pc; ++j) Xk[a + static_cast<size_t>(j) * n] = Xc[i + static_cast<size_t>(j) * Nc];
      std::vector<double> mu0(static_cast<size_t>(Kc) * pc);
      for (int k = 0; k < Kc; ++k)
        for (int j = 0; j < pc; ++j) mu0[k + j * Kc] = Xk[k * 7 + static_cast<size_t>(j) * n];
      Hash inner;
      const MixtureFit f = fit_mixture(Xk, n, pc, Kc, fam, mu0, 40, threads, inner);
      if (f.status != 0) status = f.status;
      h.add(inner.h * 0x1p-64);
      prior[cls] = static_cast<double>(n) / Nc;
      // Log densities of every point under the class's mixture.
      std::vector<double> resp(static_cast<size_t>(Nc) * Kc), logdens(Nc), w = f.pi, mu = f.mu, cov = f.cov;
      std::vector<int> flags(Nc);
      int st = 0;
      qv_gmm_family_resp(Xc.data(), mu.data(), &fam, cov.data(), w.data(), &Nc, &pc, &Kc, resp.data(), logdens.data(),
                         &st, flags.data(), &threads);
      for (int i = 0; i < Nc; ++i) L[i + static_cast<size_t>(cls) * Nc] = logdens[i];
    }
    std::vector<double> post(static_cast<size_t>(Nc) * C), lognorm(Nc);
    std::vector<int> cls(Nc), flags(Nc);
    qv_log_posterior(L.data(), prior.data(), &Nc, &C, post.data(), lognorm.data(), cls.data(), flags.data());
    h.add(post);
    h.add(lognorm);
    h.add(cls);
    double entropy = 0.0;
    int ent_status = 0;
    qv_classification_entropy(post.data(), &Nc, &C, &entropy, &ent_status);
    h.add(entropy);
    line("mixture-classifier", false, h, status);

    // QDA and LDA on the same data, labels from the generator's classes.
    Hash hq, hl;
    std::vector<int> y(Nc), out(Nc);
    for (int i = 0; i < Nc; ++i) y[i] = 1 + i % C;
    double lam = 0.0;
    int dbg = 0, st = 0, fail = 0;
    std::vector<double> pr(C), m(static_cast<size_t>(C) * pc), s(static_cast<size_t>(C) * pc * pc),
        si(static_cast<size_t>(C) * pc * pc), sc(C), coef(static_cast<size_t>(C) * (pc + 1)), pooled(pc * pc);
    qv_qda_train_threads(Xc.data(), y.data(), &Nc, &pc, &C, &lam, &dbg, pr.data(), m.data(), s.data(), si.data(),
                         sc.data(), &st, &fail, &threads);
    qv_qda_test_threads(Xc.data(), m.data(), si.data(), sc.data(), &Nc, &pc, &C, out.data(), &threads);
    hq.add(pr);
    hq.add(m);
    hq.add(si);
    hq.add(sc);
    hq.add(out);
    line("qda", true, hq, st);
    qv_lda_train_threads(Xc.data(), y.data(), &Nc, &pc, &C, &lam, &dbg, pr.data(), m.data(), pooled.data(),
                         coef.data(), &st, &threads);
    hl.add(coef);
    hl.add(pooled);
    line("lda", true, hl, st);
  }
  return failures == 0 ? 0 : 1;
}
