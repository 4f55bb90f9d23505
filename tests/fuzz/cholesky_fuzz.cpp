// Fuzzes qv_cholesky: any matrix; a failure leaves the output, a success is upper triangular.
#include "fuzz_input.hpp"
#include "../../src/package.h"

namespace {
const char kEntry[] = "qv_cholesky";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);

  int p = in.in(1, 5), K = 1;
  Doubles S(p * p), R(p * p);
  // With K = 1 the host layout k + a*K + b*K*p reduces to a + b*p, the plain column-major matrix;
  // for p = 3, row 1 of column 2 is slot 7.
  fill_covariances(in, K, p, S);
  // Every slot is marked before the call, so a failure that writes even one entry shows in the
  // loop below.
  poison_all(R);
  Ints st(1);
  qv_cholesky(S.get(), &p, R.get(), st.get());
  expect(st[0] == 0 || st[0] == 1, kEntry, "an undocumented status");
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < p; ++i) {
      const double r = R[i + static_cast<long long>(j) * p];
      if (st[0] != 0) expect(is_poison(r), kEntry, "a failure wrote the factor");
      else if (i > j) expect(r == 0.0, kEntry, "the factor is not upper triangular");
      else if (i == j) expect(r > 0.0, kEntry, "a factor's diagonal entry is not positive");
    }
  return 0;
}
