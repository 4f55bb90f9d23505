// Fuzzes qv_learn_hmm_blocks_constrained: a few Baum-Welch iterations of product emissions (a Gaussian lead of
// any family, categorical columns, counts) with any sequence weights, held groups and priors (the factors' alone,
// or with the lead's normal-inverse-Wishart one), against its one-thread run, and with none of them against
// qv_learn_hmm_blocks' bits.
#include "blocks_input.hpp"
#include "../../src/package.h"

namespace {
// Decodes a block description, sequences, a starting model and constraints, then fits with one
// worker and again with two to four. A description marked broken has to be refused; otherwise the
// fitted parameters of both runs must match bit for bit. When weights, held groups and priors are
// all off, qv_learn_hmm_blocks is run from the same start and has to agree with the one-worker
// run.
const char kEntry[] = "qv_learn_hmm_blocks_constrained";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int nseq = in.in(1, 3), nval = in.in(0, 2), K = in.in(1, 3), min_iter = 1, max_iter = in.in(1, 4);
  // The model reads from the same byte stream, so it is built after K is known and before p and
  // the block count are taken from it.
  BlockModel mdl(in, K);
  // The range 0..127 covers every combination of seven hold bits, two more than the Gaussian
  // mixture harness draws.
  int p = mdl.p, nb = mdl.nblocks, threads = in.in(2, 4), has_w = in.in(0, 1), bits = in.in(0, 127),
      has_map = in.in(0, 2);
  double lambda = in.byte() % 2 ? 0.0 : 0.1, alpha = in.byte() % 2 ? 0.0 : 0.5, tol = 1e-6, LLstop = INFINITY;
  // Each value lies between 1 and 1 + 255 / 64 = 4.984375, so it never drops below 1.
  double map_par[2] = {1.0 + in.byte() / 64.0, 1.0 + in.byte() / 64.0};
  Ints len(nseq), vlen(nval > 0 ? nval : 1);
  int N = 0, Nv = 0;
  // The inner assignment stores each length while the sum builds the total: lengths 3, 8 and 2
  // give N = 13 rows.
  for (int s = 0; s < nseq; ++s) N += (len[s] = in.in(1, 8));
  for (int s = 0; s < nval; ++s) Nv += (vlen[s] = in.in(1, 6));
  // The weights are per sequence, not per time step, hence nseq elements. Xv keeps at least one
  // row, so its size is not zero when there is no validation data.
  Doubles X(N * p), Xv((Nv > 0 ? Nv : 1) * p), pi(K), A(K * K), w(nseq);
  mdl.fill_steps(in, N, X.get());
  if (Nv > 0) mdl.fill_steps(in, Nv, Xv.get());
  fill_probabilities(in, K, pi.get());
  // Row i starts at element i and advances by K, as A is stored by column.
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  const bool wild = in.byte() % 4 == 0;
  for (int s = 0; s < nseq; ++s) w[s] = wild ? in.value() : in.byte() / 32.0;
  const int P = static_cast<int>(mdl.par.size());
  // The model keeps its parameters and priors in vectors; they are copied into the harness's own
  // buffers before the calls. A model without parameters still gets a buffer of one element.
  Doubles par(P > 0 ? P : 1), bp(static_cast<long long>(mdl.prior.size()));
  for (int i = 0; i < P; ++i) par[i] = mdl.par[static_cast<std::size_t>(i)];
  for (long long i = 0; i < bp.size(); ++i) bp[i] = mdl.prior[static_cast<std::size_t>(i)];
  int cap = max_iter + 2, progress = 0, debug = 0, rule = in.in(0, 1), one = 1;
  Doubles po(K), Ao(K * K), pa(P > 0 ? P : 1), tr(cap), vtr(cap), po1(K), Ao1(K * K), pa1(P > 0 ? P : 1), tr1(cap),
      vtr1(cap);
  // The fill must come before both calls, because the buffers are compared over their full size
  // and untouched elements have to match.
  for (Doubles* d : {&po, &Ao, &pa, &tr, &vtr, &po1, &Ao1, &pa1, &tr1, &vtr1}) poison_all(*d);
  Ints st(1), it(1), why(1), nt(1), nvt(1), st1(1), it1(1), why1(1), nt1(1), nvt1(1);
  // Whether validation data is passed follows nval; a null pointer goes with a count of zero.
  double* xv = nval > 0 ? Xv.get() : nullptr;
  // The one-worker run goes first and fills the buffers ending in 1, which both later comparisons
  // use as the reference.
  qv_learn_hmm_blocks_constrained(X.get(), xv, &nseq, &nval, len.get(), vlen.get(), &K, &p, mdl.blocks.data(), &nb,
                                  pi.get(), A.get(), par.get(), &lambda, &alpha, &tol, &LLstop, &min_iter, &max_iter,
                                  &debug, po1.get(), Ao1.get(), pa1.get(), st1.get(), &one, it1.get(), why1.get(),
                                  tr1.get(), vtr1.get(), &cap, nt1.get(), nvt1.get(), &progress, &rule, w.get(), &has_w,
                                  &bits, &has_map, map_par, bp.get());
  qv_learn_hmm_blocks_constrained(X.get(), xv, &nseq, &nval, len.get(), vlen.get(), &K, &p, mdl.blocks.data(), &nb,
                                  pi.get(), A.get(), par.get(), &lambda, &alpha, &tol, &LLstop, &min_iter, &max_iter,
                                  &debug, po.get(), Ao.get(), pa.get(), st.get(), &threads, it.get(), why.get(),
                                  tr.get(), vtr.get(), &cap, nt.get(), nvt.get(), &progress, &rule, w.get(), &has_w,
                                  &bits, &has_map, map_par, bp.get());
  trace("nseq=%d K=%d p=%d pg=%d family=%d blocks=%d broken=%d weights=%d bits=%d map=%d: status %d, %d iterations\n",
        nseq, K, p, mdl.pg, mdl.family, nb, mdl.broken ? 1 : 0, has_w, bits, has_map, st[0], it[0]);
  expect(nt[0] >= 0 && nt[0] <= cap, kEntry, "a trace count outside its capacity");
  // The implication runs one way: a broken description must give this status, but an intact one is
  // not required to avoid it.
  expect(!mdl.broken || st[0] == QV_EMISSION_BAD_BLOCKS, kEntry, "a broken description was not refused");
  expect(st[0] == st1[0] && it[0] == it1[0] && why[0] == why1[0] && nt[0] == nt1[0] && nvt[0] == nvt1[0] &&
             tr.same_as(tr1) && vtr.same_as(vtr1),
         kEntry, "threads changed a status or a trace");
  // After a refusal the parameter outputs are not compared; status, counts and traces were already
  // checked above.
  if (!mdl.broken)
    expect(po.same_as(po1) && Ao.same_as(Ao1) && pa.same_as(pa1), kEntry, "threads changed a result");
  // All three switches must be off, since a weight, a held group or a prior can each change the
  // fit.
  if (has_w == 0 && bits == 0 && has_map == 0) {
    Doubles po2(K), Ao2(K * K), pa2(P > 0 ? P : 1), tr2(cap), vtr2(cap);
    Ints st2(1), it2(1), why2(1), nt2(1), nvt2(1);
    for (Doubles* d : {&po2, &Ao2, &pa2, &tr2, &vtr2}) poison_all(*d);
    qv_learn_hmm_blocks(X.get(), xv, &nseq, &nval, len.get(), vlen.get(), &K, &p, mdl.blocks.data(), &nb, pi.get(),
                        A.get(), par.get(), &lambda, &alpha, &tol, &LLstop, &min_iter, &max_iter, &debug, po2.get(),
                        Ao2.get(), pa2.get(), st2.get(), &one, it2.get(), why2.get(), tr2.get(), vtr2.get(), &cap,
                        nt2.get(), nvt2.get(), &progress, &rule);
    expect(st2[0] == st1[0] && it2[0] == it1[0] && po2.same_as(po1) && Ao2.same_as(Ao1) && pa2.same_as(pa1) &&
               tr2.same_as(tr1),
           kEntry, "no constraint and no prior changed a result");
  }
  return 0;
}
