// Fuzzes GMMrespR: any points, means, covariances and weights; only documented statuses and writes.
#include "fuzz_input.hpp"

namespace {
// Draws a small mixture and its points from the fuzz bytes, calls GMMrespR once and checks its
// writes against the status it returns. Copies and the -7 sentinels are set before the call, since
// the later checks tell written from unwritten memory by them. Status 1 must leave resp and
// logdens alone, while 0 and 2 must give each point a flag.
const char kEntry[] = "GMMrespR";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  // p >= 1: a zero dimension reaches LAPACK with a zero leading dimension,
  // which the library does not check and the R layer refuses first.
  int N = in.in(0, 12), p = in.in(1, 6), K = in.in(0, 4);
  Doubles X(N * p), mu(K * p), sigma(K * p * p), pi(K);
  X.fill(in);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  fill_probabilities(in, K, pi.get());
  Doubles resp(N * K), logdens(N);
  // At least one element even for N = 0, because status 1 reports the failing component through
  // flags[0].
  Ints flags(N > 1 ? N : 1), status(1);
  resp.fill(in);
  logdens.fill(in);
  for (long long i = 0; i < flags.size(); ++i) flags[i] = -7;
  status[0] = -7;
  Doubles X0(X.size()), mu0(mu.size()), sigma0(sigma.size()), resp0(resp.size()), logdens0(logdens.size());
  X0.copy_from(X);
  mu0.copy_from(mu);
  sigma0.copy_from(sigma);
  resp0.copy_from(resp);
  logdens0.copy_from(logdens);

  GMMrespR(X.get(), mu.get(), sigma.get(), pi.get(), &N, &p, &K, resp.get(), logdens.get(),
           status.get(), flags.get());

  const int s = status[0];
  trace("GMMrespR N=%d p=%d K=%d: status %d, flags[0] %d\n", N, p, K, s, flags[0]);
  expect(s == 0 || s == 1 || s == 2, kEntry, "status outside 0..2");
  expect(X.same_as(X0) && mu.same_as(mu0) && sigma.same_as(sigma0), kEntry, "an input was written");
  if (s == 1) {
    expect(flags[0] >= 1 && flags[0] <= K, kEntry, "status 1 names no component in 1..K");
    expect(resp.same_as(resp0) && logdens.same_as(logdens0), kEntry, "status 1 wrote resp or logdens");
    // Starts at 1 because flags[0] now holds the component number, not a point's flag.
    for (int i = 1; i < N; ++i) expect(flags[i] == -7, kEntry, "status 1 wrote a point's flag");
    return 0;
  }
  bool any_zero = false;
  for (int i = 0; i < N; ++i) {
    expect(flags[i] == 0 || flags[i] == 1, kEntry, "a flag is neither 0 nor 1");
    if (flags[i] == 1) {
      any_zero = true;
      expect(std::isinf(logdens[i]) && logdens[i] < 0, kEntry, "a zero-density point's logdens is not -Inf");
      // resp is stored by columns of N points: with N = 3, point 1 of component 2 sits at 1 + 2 *
      // 3 = 7.
      for (int k = 0; k < K; ++k)
        expect(resp[i + static_cast<long long>(k) * N] == 0.0, kEntry, "a zero-density point's resp is not 0");
    }
  }
  // Checked in both directions; with N = 0 nothing is flagged, so status 2 is refused too.
  expect(any_zero == (s == 2), kEntry, "status 2 without a flagged point, or a flagged point without it");
  if (N == 0) expect(flags[0] == -7, kEntry, "N = 0 wrote a flag");
  return 0;
}
