// Fuzzes qv_learn_gmm_constrained: a few EM iterations of any family with any case weights and held
// groups, against its one-thread run, and without weights or held groups against qv_learn_gmm's bits.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes data, a starting mixture and constraints, then fits three ways from the same start. The
// one-worker run is the reference: the run with two to four workers must match it in every output,
// and when no constraint is drawn, qv_learn_gmm must reproduce its status, parameters and training
// trace.
const char kEntry[] = "qv_learn_gmm_constrained";
// No prior: the entry's last arguments, not read.
int no_map = 0;
// The same array is passed for all three trailing prior arguments.
double no_prior[4] = {0.0, 0.0, 0.0, 0.0};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int N = in.in(1, 24), Nval = in.in(0, 4), K = in.in(1, 3), p = in.in(1, 2), min_iter = 1, max_iter = in.in(1, 4);
  // The range 0..31 covers every combination of five hold bits, from nothing held to all five.
  int threads = in.in(2, 4), family = in.in(0, 3), has = in.in(0, 1), bits = in.in(0, 31);
  double lambda = in.byte() % 2 ? 0.0 : 0.1, tol = 1e-6, LLstop = INFINITY;
  Doubles X(N * p), Xv(Nval * p), mu(K * p), sigma(K * p * p), pi(K), w(N);
  X.fill(in);
  Xv.fill(in);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  fill_probabilities(in, K, pi.get());
  // Weights as the package passes them (non-negative, finite), or any bytes at all.
  const bool wild = in.byte() % 4 == 0;
  // The weights are filled even when has is 0, so the bytes consumed do not depend on that flag.
  // Tame ones go from 0 to 7.96875 in steps of 1/32.
  for (int i = 0; i < N; ++i) w[i] = wild ? in.value() : in.byte() / 32.0;
  // The trace buffers get two slots more than the iteration limit, so at most 4 + 2 = 6; the entry
  // is told this size through cap.
  int cap = max_iter + 2, progress = 0, debug = 0, rule = in.in(0, 1), one = 1;
  Doubles po(K), mo(K * p), so(K * p * p), po1(K), mo1(K * p), so1(K * p * p), tr(cap), vtr(cap), tr1(cap), vtr1(cap);
  // Reference and threaded buffers need the same fill before the calls, since they are compared
  // whole, including elements that no run writes.
  for (Doubles* d : {&po, &mo, &so, &tr, &vtr, &po1, &mo1, &so1, &tr1, &vtr1}) poison_all(*d);
  Ints st(1), it(1), why(1), nt(1), nvt(1), st1(1), it1(1), why1(1), nt1(1), nvt1(1);
  // Without validation rows the entry gets a null pointer together with Nval = 0.
  double* xv = Nval > 0 ? Xv.get() : nullptr;
  qv_learn_gmm_constrained(X.get(), xv, &N, &Nval, &K, &p, &family, mu.get(), sigma.get(), pi.get(), &lambda, &tol,
                           &LLstop, &min_iter, &max_iter, &debug, po1.get(), mo1.get(), so1.get(), st1.get(), &one,
                           it1.get(), why1.get(), tr1.get(), vtr1.get(), &cap, nt1.get(), nvt1.get(), &progress, &rule,
                           w.get(), &has, &bits, &no_map, no_prior, no_prior, no_prior);
  qv_learn_gmm_constrained(X.get(), xv, &N, &Nval, &K, &p, &family, mu.get(), sigma.get(), pi.get(), &lambda, &tol,
                           &LLstop, &min_iter, &max_iter, &debug, po.get(), mo.get(), so.get(), st.get(), &threads,
                           it.get(), why.get(), tr.get(), vtr.get(), &cap, nt.get(), nvt.get(), &progress, &rule,
                           w.get(), &has, &bits, &no_map, no_prior, no_prior, no_prior);
  trace("N=%d K=%d p=%d threads=%d weights=%d bits=%d: status %d\n", N, K, p, threads, has, bits, st[0]);
  expect(nt[0] >= 0 && nt[0] <= cap, kEntry, "a trace count outside its capacity");
  // The trace comparison covers all cap slots, not just the first nt, so a stray write past the
  // reported count in one run is caught as well.
  expect(st[0] == st1[0] && it[0] == it1[0] && why[0] == why1[0] && nt[0] == nt1[0] && nvt[0] == nvt1[0] &&
             po.same_as(po1) && mo.same_as(mo1) && so.same_as(so1) && tr.same_as(tr1) && vtr.same_as(vtr1),
         kEntry, "threads changed a result");
  // Equality with the plain learner can be asked for only when weights are off and nothing is
  // held, as either may change the fit.
  if (has == 0 && bits == 0) {
    Doubles po2(K), mo2(K * p), so2(K * p * p), tr2(cap), vtr2(cap);
    Ints st2(1), it2(1), why2(1), nt2(1), nvt2(1);
    for (Doubles* d : {&po2, &mo2, &so2, &tr2, &vtr2}) poison_all(*d);
    // This run also uses one worker, so a mismatch with the reference cannot come from threading.
    qv_learn_gmm(X.get(), xv, &N, &Nval, &K, &p, &family, mu.get(), sigma.get(), pi.get(), &lambda, &tol, &LLstop,
                 &min_iter, &max_iter, &debug, po2.get(), mo2.get(), so2.get(), st2.get(), &one, it2.get(), why2.get(),
                 tr2.get(), vtr2.get(), &cap, nt2.get(), nvt2.get(), &progress, &rule);
    expect(st2[0] == st1[0] && po2.same_as(po1) && mo2.same_as(mo1) && so2.same_as(so1) && tr2.same_as(tr1),
           kEntry, "no constraint changed a result");
  }
  return 0;
}
