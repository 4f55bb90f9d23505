// Fuzzes qv_gmm_resp_threads: with 2..5 workers it must give GMMrespR's bits and status.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Uses GMMrespR as the reference for the threaded entry point: both get the same decoded points
// and mixture, and their status, responsibilities, densities and weights must agree. The flags are
// passed to both but not compared.
const char kEntry[] = "qv_gmm_resp_threads";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  platform_math();
  Bytes in(data, size);

  const int nbase = in.in(0, 40);
  int N = nbase * repeats(in), p = in.in(1, 3), K = in.in(1, 3), threads = in.in(2, 5);
  Doubles X(N * p), mu(K * p), sigma(K * p * p), pi(K), pi1(K);
  fill_grown_rows(in, X.get(), nbase, N, p);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  fill_probabilities(in, K, pi.get());
  // The copy is taken before either call, so a change that one of them makes to its weights is
  // seen in the last check.
  pi1.copy_from(pi);
  Doubles resp(N * K), resp1(N * K), ld(N), ld1(N);
  // Poisoning both sides alike means that an element written by one call and skipped by the other
  // cannot match by chance.
  poison_all(resp); poison_all(resp1); poison_all(ld); poison_all(ld1);
  Ints flags(N > 0 ? N : 1), flags1(N > 0 ? N : 1), st(1), st1(1);
  GMMrespR(X.get(), mu.get(), sigma.get(), pi1.get(), &N, &p, &K, resp1.get(), ld1.get(), st1.get(), flags1.get());
  qv_gmm_resp_threads(X.get(), mu.get(), sigma.get(), pi.get(), &N, &p, &K, resp.get(), ld.get(), st.get(),
                      flags.get(), &threads);
  trace("N=%d p=%d K=%d threads=%d: status %d\n", N, p, K, threads, st[0]);
  expect(st[0] == st1[0] && resp.same_as(resp1) && ld.same_as(ld1) && pi.same_as(pi1), kEntry,
         "threads changed a result");
  return 0;
}
