// Fuzzes qv_hmm_blocks_log_posterior: the log prior of any product-emission model (the factors' priors, with or
// without the Gaussian lead's normal-inverse-Wishart one) added to a log-likelihood, the same bits on every call,
// NaN for a broken description.
#include <cmath>

#include "blocks_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_hmm_blocks_log_posterior";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  int K = in.in(1, 3);
  BlockModel mdl(in, K);
  int p = mdl.p, nb = mdl.nblocks;
  double alpha = in.byte() % 2 ? 0.0 : 0.5, loglik = in.value(), zero = 0.0;
  double map_par[3] = {1.0 + in.byte() / 64.0, 1.0 + in.byte() / 64.0, static_cast<double>(in.in(0, 1))};
  Doubles pi(K), A(K * K);
  fill_probabilities(in, K, pi.get());
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  const int P = static_cast<int>(mdl.par.size());
  Doubles par(P > 0 ? P : 1), bp(static_cast<long long>(mdl.prior.size())), out(1), again(1), prior(1);
  for (int i = 0; i < P; ++i) par[i] = mdl.par[static_cast<std::size_t>(i)];
  for (long long i = 0; i < bp.size(); ++i) bp[i] = mdl.prior[static_cast<std::size_t>(i)];
  for (Doubles* d : {&out, &again, &prior}) poison_all(*d);
  qv_hmm_blocks_log_posterior(&K, &p, mdl.blocks.data(), &nb, par.get(), pi.get(), A.get(), &alpha, map_par, bp.get(),
                              &loglik, out.get());
  qv_hmm_blocks_log_posterior(&K, &p, mdl.blocks.data(), &nb, par.get(), pi.get(), A.get(), &alpha, map_par, bp.get(),
                              &loglik, again.get());
  qv_hmm_blocks_log_posterior(&K, &p, mdl.blocks.data(), &nb, par.get(), pi.get(), A.get(), &alpha, map_par, bp.get(),
                              &zero, prior.get());
  trace("K=%d p=%d pg=%d family=%d blocks=%d broken=%d gaussian=%g: %g\n", K, p, mdl.pg, mdl.family, nb,
        mdl.broken ? 1 : 0, map_par[2], out[0]);
  expect(!is_poison(out[0]) && !is_poison(prior[0]), kEntry, "no log posterior written");
  expect(out.same_as(again), kEntry, "two calls gave different bits");
  expect(!mdl.broken || std::isnan(out[0]), kEntry, "a broken description gave a number");
  // The log-likelihood is added last to the prior's one sum.
  const double sum = loglik + prior[0];
  expect(mdl.broken || sum == out[0] || (std::isnan(sum) && std::isnan(out[0])), kEntry,
         "the log-likelihood is not added to the log prior");
  return 0;
}
