// Fuzzes qv_lda_train_threads: LDAtrain's bits and status with any worker count.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Trains twice on the same rows, with LDAtrain as the reference and then the threaded entry with
// two to five workers. The outputs are compared whatever the status, so a failed fit must also
// leave the same bits behind.
const char kEntry[] = "qv_lda_train_threads";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  platform_math();
  Bytes in(data, size);

  const int nbase = in.in(1, 30);
  int N = nbase * repeats(in), p = in.in(1, 3), K = in.in(1, 3), debug = 0, threads = in.in(2, 5);
  // The second byte is read just when the first is even, so this choice shifts the decoding of
  // what follows.
  double lambda = in.byte() % 2 ? 0.0 : in.byte() / 256.0;
  Doubles X(N * p);
  fill_grown_rows(in, X.get(), nbase, N, p);
  Ints labels(N);
  for (int i = 0; i < nbase; ++i) labels[i] = in.label(K);
  // Labels repeat with period nbase: for nbase = 3, row 7 takes label 7 % 3 = 1.
  for (int i = nbase; i < N; ++i) labels[i] = labels[i % nbase];
  Doubles prior(K), mu(K * p), sigma(p * p), out3(K * (p + 1)), prior1(K), mu1(K * p), sigma1(p * p), out31(K * (p + 1));
  for (Doubles* d : {&prior, &mu, &sigma, &out3, &prior1, &mu1, &sigma1, &out31}) poison_all(*d);
  Ints st(1), st1(1);
  LDAtrain(X.get(), labels.get(), &N, &p, &K, &lambda, &debug, prior1.get(), mu1.get(), sigma1.get(), out31.get(), st1.get());
  qv_lda_train_threads(X.get(), labels.get(), &N, &p, &K, &lambda, &debug, prior.get(), mu.get(), sigma.get(), out3.get(), st.get(), &threads);
  trace("N=%d p=%d K=%d threads=%d: status %d\n", N, p, K, threads, st[0]);
  expect(st[0] == st1[0] && prior.same_as(prior1) && mu.same_as(mu1) && sigma.same_as(sigma1) && out3.same_as(out31),
         kEntry, "threads changed a result");
  return 0;
}
