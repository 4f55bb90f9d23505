// Fuzzes qv_learn_hmm_mixture_map and qv_hmm_mixture_log_posterior: a few MAP Baum-Welch iterations of mixture
// emissions of any family under any prior, with any sequence weights and held bits (weights and held means or
// covariances refused), against its one-thread run;
// with one component per state and no constraints against qv_learn_hmm_map's bits; the log posterior of what
// it returns.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_learn_hmm_mixture_map";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int nseq = in.in(1, 3), nval = in.in(0, 2), K = in.in(1, 3), m = in.in(0, 3), p = in.in(1, 2), min_iter = 1,
      max_iter = in.in(1, 4);
  int threads = in.in(2, 4), family = in.in(0, 3);  // full, diag, spherical, tied; m = 0 is refused
  // Any held groups mostly; a bit of no group now and then, which is refused.
  int has = in.byte() % 4 == 0 ? 1 : 0, bits = in.byte() % 8 == 0 ? in.in(0, 127) : in.in(0, 31);
  double lambda = in.byte() % 2 ? 0.0 : 0.1, tol = 1e-6, LLstop = INFINITY;
  const int KM = K * (m > 0 ? m : 1);
  Ints len(nseq), vlen(nval > 0 ? nval : 1);
  int N = 0, Nv = 0;
  for (int s = 0; s < nseq; ++s) N += (len[s] = in.in(1, 8));
  for (int s = 0; s < nval; ++s) Nv += (vlen[s] = in.in(1, 6));
  Doubles X(N * p), Xv(Nv * p), pi(K), A(K * K), w(KM), mu(KM * p), sigma(KM * p * p);
  X.fill(in);
  Xv.fill(in);
  fill_probabilities(in, K, pi.get());
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  if (m > 0)
    for (int k = 0; k < K; ++k) fill_probabilities(in, m, w.get() + k, K);
  mu.fill(in);
  fill_covariances(in, KM, p, sigma);
  Doubles cw(nseq);
  for (int s = 0; s < nseq; ++s) cw[s] = in.byte() % 4 == 0 ? in.value() : in.byte() / 32.0;
  // The prior: mostly one R would pass (kappa >= 0, nu > p - 1, alphas >= 1, a
  // positive definite or positive scale), otherwise any values.
  const bool wild = in.byte() % 4 == 0;
  Doubles par(5), mean(p), scale(p * p);
  par[0] = wild ? in.value() : (in.byte() % 2 ? 0.0 : in.byte() / 64.0);
  par[1] = wild ? in.value() : p + in.byte() / 16.0;
  for (int i = 2; i < 5; ++i) par[i] = wild ? in.value() : 1.0 + in.byte() / 32.0;
  mean.fill(in);
  if (wild) {
    scale.fill(in);
  } else if (family == 0 || family == 3) {
    Doubles one(p * p);
    fill_covariances(in, 1, p, one);
    for (int e = 0; e < p * p; ++e) scale[e] = one[e];
  } else {
    for (int j = 0; j < p * p; ++j) scale[j] = 0.1 + in.byte() / 64.0;
  }
  int cap = max_iter + 2, progress = 0, debug = 0, rule = in.in(0, 1), one = 1;
  Doubles po(K), Ao(K * K), wo(KM), mo(KM * p), so(KM * p * p), po1(K), Ao1(K * K), wo1(KM), mo1(KM * p),
      so1(KM * p * p), tr(cap), vtr(cap), tr1(cap), vtr1(cap);
  for (Doubles* d : {&po, &Ao, &wo, &mo, &so, &tr, &vtr, &po1, &Ao1, &wo1, &mo1, &so1, &tr1, &vtr1}) poison_all(*d);
  Ints st(1), ms(1), bs(1), bc(1), it(1), why(1), nt(1), nvt(1), st1(1), ms1(1), bs1(1), bc1(1), it1(1), why1(1),
      nt1(1), nvt1(1);
  double* xv = nval > 0 ? Xv.get() : nullptr;
  qv_learn_hmm_mixture_map(X.get(), xv, &nseq, &nval, len.get(), vlen.get(), &K, &m, &p, &family, pi.get(), A.get(),
                           w.get(), mu.get(), sigma.get(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug,
                           po1.get(), Ao1.get(), wo1.get(), mo1.get(), so1.get(), st1.get(), ms1.get(), bs1.get(),
                           bc1.get(), &one, it1.get(), why1.get(), tr1.get(), vtr1.get(), &cap, nt1.get(), nvt1.get(),
                           &progress, &rule, cw.get(), &has, &bits, par.get(), mean.get(), scale.get());
  qv_learn_hmm_mixture_map(X.get(), xv, &nseq, &nval, len.get(), vlen.get(), &K, &m, &p, &family, pi.get(), A.get(),
                           w.get(), mu.get(), sigma.get(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug,
                           po.get(), Ao.get(), wo.get(), mo.get(), so.get(), st.get(), ms.get(), bs.get(), bc.get(),
                           &threads, it.get(), why.get(), tr.get(), vtr.get(), &cap, nt.get(), nvt.get(), &progress,
                           &rule, cw.get(), &has, &bits, par.get(), mean.get(), scale.get());
  trace("nseq=%d K=%d m=%d p=%d family=%d threads=%d weights=%d bits=%d wild=%d: status %d (%d), %d iterations\n",
        nseq, K, m, p, family, threads, has, bits, wild, st[0], ms[0], it[0]);
  expect(nt[0] >= 0 && nt[0] <= cap, kEntry, "a trace count outside its capacity");
  expect(st[0] == st1[0] && ms[0] == ms1[0] && bs[0] == bs1[0] && bc[0] == bc1[0] && it[0] == it1[0] &&
             why[0] == why1[0] && nt[0] == nt1[0] && nvt[0] == nvt1[0] && po.same_as(po1) && Ao.same_as(Ao1) &&
             wo.same_as(wo1) && mo.same_as(mo1) && so.same_as(so1) && tr.same_as(tr1) && vtr.same_as(vtr1),
         kEntry, "threads changed a result");
  if ((bits & ~31) != 0) expect(st[0] == QV_HMM_MIXTURE_BAD_SIZES, kEntry, "a bit of no group was not refused");
  if (has != 0 || (bits & (QV_HOLD_MEANS | QV_HOLD_COVARIANCES)) != 0)
    expect(st[0] == QV_HMM_MIXTURE_BAD_SIZES && it[0] == 0, kEntry, "weights or held Gaussian groups were not refused");
  bool unit_weights = m == 1;
  for (int k = 0; k < KM && unit_weights; ++k) unit_weights = w[k] == 1.0;
  // The Gaussian learner marginalises missing values (NaN), which mixture
  // emissions do not take: the two learners meet on complete data only.
  bool complete = true;
  for (int e = 0; e < N * p; ++e) complete = complete && !std::isnan(X[e]);
  for (int e = 0; e < Nv * p && nval > 0; ++e) complete = complete && !std::isnan(Xv[e]);
  // A wild Dirichlet parameter of the weights (infinite, NaN) makes even one weight's density NaN.
  if (unit_weights && complete && !wild && has == 0 && bits == 0) {
    Doubles po2(K), Ao2(K * K), mo2(K * p), so2(K * p * p), tr2(cap), vtr2(cap);
    Ints st2(1), it2(1), why2(1), nt2(1), nvt2(1);
    for (Doubles* d : {&po2, &Ao2, &mo2, &so2, &tr2, &vtr2}) poison_all(*d);
    qv_learn_hmm_map(X.get(), xv, &nseq, &nval, len.get(), vlen.get(), &K, &p, &family, pi.get(), A.get(), mu.get(),
                     sigma.get(), &lambda, &tol, &LLstop, &min_iter, &max_iter, &debug, po2.get(), Ao2.get(),
                     mo2.get(), so2.get(), st2.get(), &threads, it2.get(), why2.get(), tr2.get(), vtr2.get(), &cap,
                     nt2.get(), nvt2.get(), &progress, &rule, par.get(), mean.get(), scale.get());
    trace("Gaussian MAP learner: status %d, %d iterations, %d traced; mixture %d traced\n", st2[0], it2[0], nt2[0],
          nt[0]);
    for (int i = 0; i < nt[0] && i < nt2[0]; ++i) trace("  trace %d: %.17g %.17g\n", i, tr[i], tr2[i]);
    // A covariance the Gaussian learner rejects is a status 1 in both; the mixture's own detail is extra.
    expect(st[0] == st2[0] && it[0] == it2[0] && nt[0] == nt2[0] && po.same_as(po2) && Ao.same_as(Ao2) &&
               mo.same_as(mo2) && tr.same_as(tr2),
           kEntry, "one component per state is not the Gaussian MAP learner");
  }
  // The log posterior of the fitted parameters, from any of them.
  if (m > 0 && st[0] != QV_HMM_MIXTURE_BAD_SIZES) {
    double ll = nt[0] > 0 ? tr[nt[0] - 1] : 0.0, out = 0.0;
    qv_hmm_mixture_log_posterior(&K, &m, &p, &family, po.get(), Ao.get(), wo.get(), mo.get(), so.get(), par.get(),
                                 mean.get(), scale.get(), &ll, &out);
  }
  int zero = 0;
  double ll = 0.0, out = 0.0;
  qv_hmm_mixture_log_posterior(&K, &zero, &p, &family, pi.get(), A.get(), w.get(), mu.get(), sigma.get(), par.get(),
                               mean.get(), scale.get(), &ll, &out);
  expect(std::isnan(out), kEntry, "no components did not give NaN");
  return 0;
}
