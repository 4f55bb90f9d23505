// Fuzzes LDAtrain: any data, labels mostly in 1..K and sometimes outside, any shrinkage.
#include "fuzz_input.hpp"

namespace {
// Draws points, labels and a shrinkage value from the fuzz bytes, calls LDAtrain once and checks
// which outputs each status may write. Labels are tested against 1..K while they are drawn, which
// predicts status 2 before the call.
const char kEntry[] = "LDAtrain";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  // p >= 1: the pooled covariance goes to LAPACK, which a zero order would abort.
  int N = in.in(0, 12), p = in.in(1, 5), K = in.in(-1, 4);  // K <= 0 writes nothing
  Doubles X(N * p);
  Ints labels(N);
  X.fill(in);
  bool in_range = true;
  for (int t = 0; t < N; ++t) {
    labels[t] = in.label(K);
    in_range = in_range && labels[t] >= 1 && labels[t] <= K;
  }
  double lambda = in.value();
  int debug = in.in(0, 1);
  Doubles prior(K), mu(K * p), sigma(p * p), coef(K * (p + 1));
  for (Doubles* d : {&prior, &mu, &sigma, &coef}) poison_all(*d);
  Ints status(1);
  status[0] = -7;
  Doubles X0(X.size());
  Ints labels0(labels.size());
  X0.copy_from(X);
  labels0.copy_from(labels);

  LDAtrain(X.get(), labels.get(), &N, &p, &K, &lambda, &debug, prior.get(), mu.get(), sigma.get(),
           coef.get(), status.get());

  const int s = status[0];
  trace("LDAtrain N=%d p=%d K=%d lambda=%g: status %d\n", N, p, K, lambda, s);
  expect(X.same_as(X0) && labels.same_as(labels0), kEntry, "an input was written");
  auto untouched = [](const Doubles& d) {
    for (long long i = 0; i < d.size(); ++i)
      if (!is_poison(d[i])) return false;
    return true;
  };
  // Has to come before the range check, since the status keeps its -7 here and would fail it.
  if (K <= 0) {
    expect(s == -7, kEntry, "K <= 0 wrote the status");
    return 0;
  }
  expect(s == 0 || s == 1 || s == 2, kEntry, "status outside 0..2");
  // With N = 0 no label can be outside, so in_range stays true and status 2 is an error.
  expect((s == 2) == !in_range, kEntry, "status 2 is not exactly a label outside 1..K");
  if (s == 2) {
    expect(untouched(prior) && untouched(mu) && untouched(sigma) && untouched(coef), kEntry,
           "status 2 wrote an output");
    return 0;
  }
  // Reached with status 0 or 1: both must write prior and sigma, but only status 0 may go on to mu
  // and coef.
  expect(none_poisoned(prior) && none_poisoned(sigma), kEntry, "prior or sigma left unwritten");
  if (s == 1) expect(untouched(mu) && untouched(coef), kEntry, "status 1 wrote mu or coef");
  else expect(none_poisoned(mu) && none_poisoned(coef), kEntry, "success left mu or coef unwritten");
  return 0;
}
