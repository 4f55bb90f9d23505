// Fuzzes qv_qda_test_threads: QDAtest's labels with any worker count.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
// Labels the same rows with QDAtest and with the threaded entry on two to five workers, and
// requires identical labels.
const char kEntry[] = "qv_qda_test_threads";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  platform_math();
  Bytes in(data, size);

  const int nbase = in.in(0, 40);
  int N = nbase * repeats(in), p = in.in(0, 3), K = in.in(0, 3), threads = in.in(2, 5);
  Doubles X(N * p), mu(K * p), si(K * p * p), sc(K);
  fill_grown_rows(in, X.get(), nbase, N, p);
  mu.fill(in);
  fill_covariances(in, K, p, si);
  sc.fill(in);
  Ints l(N), l1(N);
  // The shared start value -7 is no valid label, so a row that one run skips differs from the
  // other's label.
  for (int t = 0; t < N; ++t) l[t] = l1[t] = -7;
  QDAtest(X.get(), mu.get(), si.get(), sc.get(), &N, &p, &K, l1.get());
  qv_qda_test_threads(X.get(), mu.get(), si.get(), sc.get(), &N, &p, &K, l.get(), &threads);
  expect(l.same_as(l1), kEntry, "threads changed a label");
  return 0;
}
