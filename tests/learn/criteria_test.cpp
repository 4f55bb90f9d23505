// The package's reported numbers and start statistics (package.h): each
// entry against its reference loop bit for bit, and the cases where the stated
// order or the NA handling shows. Linked with the static library only: the
// entries are hidden in the shared one.
#include <cmath>
#include <limits>
#include <vector>

#include "package.h"
#include "reference/criteria.hpp"
#include "support.hpp"
#include "toolkit/crmath.hpp"

namespace {

using qvtest::SameBits;

constexpr double kInf = std::numeric_limits<double>::infinity();
// The quiet bit is clear and the low word is 1954, the mark by which R knows its NA. A NaN never
// equals itself, and arithmetic on common hardware sets the quiet bit, so this value has to be
// compared by its bits.
const double kRNA = qvtest::from_bits(0x7FF00000000007A2ULL);  // R's NA_real_

// Handed to the reference loops so that both sides take the same logarithm; with std::log there, a
// last-bit difference could come from the log and not from the order of the sum.
double own_log(double x) { return quorvel::qv_log(x); }

::testing::AssertionResult SameVector(const std::vector<double>& got, const std::vector<double>& want) {
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "sizes differ";
  // A mismatch is compared a second time so that the returned failure carries the text of
  // SameBits, with the index added.
  for (size_t i = 0; i < got.size(); ++i)
    if (!SameBits(got[i], want[i])) return SameBits(got[i], want[i]) << " at " << i;
  return ::testing::AssertionSuccess();
}

TEST(Criteria, EveryFitAsItsReferenceWithNaAndInfinities) {
  qvtest::Lcg rng(3);
  std::vector<double> ll, df, ent;
  for (int i = 0; i < 200; ++i) {
    // The two draws in this product may be evaluated in either order, so the values can vary by
    // compiler; the entry and the reference read the same ll, so the comparison holds either way.
    ll.push_back((rng.uniform() - 0.7) * std::pow(10.0, 6 * rng.uniform()));
    df.push_back(std::floor(1 + 400 * rng.uniform()));
    ent.push_back(50 * rng.uniform());
  }
  // The special values sit at separate indices so that each is seen alone: the NA at 5 must reach
  // all three outputs, the one in ent at 7 is checked in the ICL.
  ll[5] = kRNA;
  ll[6] = -kInf;
  ent[7] = kRNA;
  for (double n : {1.0, 2.0, 150.0, 272.0, 299.0, 1e6 + 3}) {
    const int m = static_cast<int>(ll.size());
    std::vector<double> bic(m), aic(m), icl(m), rb, ra, ri;
    int with = 1;
    qv_criteria(ll.data(), df.data(), const_cast<int*>(&m), &n, ent.data(), &with, bic.data(), aic.data(),
                icl.data());
    qvref::criteria(ll, df, n, &ent, own_log, rb, ra, ri);
    EXPECT_TRUE(SameVector(bic, rb)) << n;
    EXPECT_TRUE(SameVector(aic, ra)) << n;
    EXPECT_TRUE(SameVector(icl, ri)) << n;
    // An NA stays R's NA, bit for bit; a -Inf log-likelihood gives +Inf.
    for (double v : {bic[5], aic[5], icl[5], icl[7]}) EXPECT_EQ(qvtest::bits(v), qvtest::bits(kRNA));
    EXPECT_EQ(bic[6], kInf);
    // Without entropies the ICL output is never written.
    std::vector<double> none(1, 12345.0);
    with = 0;
    qv_criteria(ll.data(), df.data(), const_cast<int*>(&m), &n, nullptr, &with, bic.data(), aic.data(),
                none.data());
    EXPECT_TRUE(SameVector(bic, rb));
    EXPECT_EQ(none[0], 12345.0);
  }
  // One observation: log(1) = 0, so BIC is -2 loglik; AIC adds 2 df exactly.
  double l = -10.25, d = 3, one = 1;
  int m = 1, with = 0;
  double b, a;
  qv_criteria(&l, &d, &m, &one, nullptr, &with, &b, &a, nullptr);
  // -2 * -10.25 = 20.5, and 20.5 + 2 * 3 = 26.5; each step is exact in binary, so plain equality
  // can be asked.
  EXPECT_EQ(b, 20.5);
  EXPECT_EQ(a, 26.5);
}

TEST(Criteria, ProportionsSumInOrderInDoublePrecision) {
  // Summed left to right in double, 1 + 2^-53 + 2^-53 is 1: the first
  // proportion is exactly 1. A long double accumulator (R's sum()) would make
  // the total 1 + 2^-52 and the proportion 1 - 2^-52.
  std::vector<double> w{1.0, 0x1p-53, 0x1p-53}, out(3);
  int n = 3;
  qv_proportions(w.data(), &n, out.data());
  EXPECT_EQ(out[0], 1.0);
  EXPECT_TRUE(SameVector(out, qvref::proportions(w)));
  qvtest::Lcg rng(5);
  std::vector<double> counts;
  // Whole counts of this size add without rounding, so the order of the sum cannot show here; the
  // bits compared are those of the division.
  for (int i = 0; i < 37; ++i) counts.push_back(std::floor(1000 * rng.uniform()));
  n = static_cast<int>(counts.size());
  out.resize(n);
  qv_proportions(counts.data(), &n, out.data());
  EXPECT_TRUE(SameVector(out, qvref::proportions(counts)));
}

TEST(Criteria, ColumnMeansSumRowsInOrder) {
  const int N = 3, p = 2;
  std::vector<double> X{1.0, 0x1p-53, 0x1p-53, 4.0, 5.0, 6.5}, out(p);
  qv_column_means(X.data(), const_cast<int*>(&N), const_cast<int*>(&p), out.data());
  // In row order 1 + 2^-53 is a tie that rounds to the even 1, twice, so the sum stays 1. Adding
  // the two small values first would give 1 + 2^-52 and a mean above 1/3.
  EXPECT_EQ(out[0], 1.0 / 3.0);
  EXPECT_EQ(out[1], 15.5 / 3.0);
  qvtest::Lcg rng(7);
  for (int rows : {1, 2, 17, 1000}) {
    const int q = 5;
    std::vector<double> Y(static_cast<size_t>(rows) * q), got(q);
    for (double& v : Y) v = 100 * rng.normal();
    qv_column_means(Y.data(), &rows, const_cast<int*>(&q), got.data());
    EXPECT_TRUE(SameVector(got, qvref::column_means(rows, q, Y))) << rows;
  }
}

TEST(Criteria, ProjectedCovariancesOfEachFamily) {
  qvtest::Lcg rng(9);
  for (int p : {1, 2, 5}) {
    for (int K : {1, 3}) {
      std::vector<double> S(static_cast<size_t>(p) * p * K), w(K);
      for (double& v : S) v = rng.normal();  // no symmetry needed: the tied result mirrors
      for (double& v : w) v = rng.uniform() + 0.1;
      int family = 2, status = -1;
      std::vector<double> sph(K);
      qv_project_covariances(S.data(), w.data(), &K, &p, &family, sph.data(), &status);
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(SameVector(sph, qvref::spherical(K, p, S)));
      family = 3;
      // Family 2 fills one number per component, K in all; family 3 fills a single p x p matrix
      // whatever K is.
      std::vector<double> tied(static_cast<size_t>(p) * p);
      qv_project_covariances(S.data(), w.data(), &K, &p, &family, tied.data(), &status);
      EXPECT_EQ(status, 0);
      EXPECT_TRUE(SameVector(tied, qvref::tied(K, p, S, w)));
      // Compared by bits because separately rounded sums for (a, b) and (b, a) could differ in the
      // last place.
      for (int a = 0; a < p; ++a)
        for (int b = 0; b < p; ++b) EXPECT_TRUE(SameBits(tied[a + b * p], tied[b + a * p]));
      for (int other : {0, 1, 4}) {
        // The 7.0 marks the output. Status is still 0 from the tied call when the first of these
        // codes is tried, so that call must write the 1 itself.
        std::vector<double> untouched(static_cast<size_t>(p) * p, 7.0);
        qv_project_covariances(S.data(), w.data(), &K, &p, &other, untouched.data(), &status);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(untouched[0], 7.0);
      }
    }
  }
}

TEST(Criteria, SequenceLogLikelihoodsAreOneFlatSum) {
  qvtest::Lcg rng(11);
  const std::vector<int> lengths{4, 1, 30, 2, 7};
  int S = static_cast<int>(lengths.size());
  std::vector<double> scale;
  // The factors of all sequences lie end to end, 44 in all, so a sequence starts at the sum of the
  // lengths before it.
  for (int T : lengths)
    for (int t = 0; t < T; ++t) scale.push_back(std::exp(20 * rng.normal()));
  // The nonzero values are at positions 1 and 4, the ones given kind 1 below; kind 2 is tried at
  // position 2, whose value is 0.
  const std::vector<double> given{0.0, -3.75, 0.0, 0.0, -1e5};
  for (std::vector<int> kind : {std::vector<int>{0, 0, 0, 0, 0}, std::vector<int>{0, 1, 0, 0, 1},
                                std::vector<int>{0, 1, 2, 0, 0}}) {
    std::vector<double> ll(S), want;
    double total = 0;
    qv_sequence_loglik(scale.data(), const_cast<int*>(lengths.data()), &S, const_cast<double*>(given.data()),
                       kind.data(), ll.data(), &total);
    const double want_total = qvref::sequence_loglik(scale, lengths, given, kind, own_log, want);
    EXPECT_TRUE(SameVector(ll, want));
    EXPECT_TRUE(SameBits(total, want_total));
  }
  // A scale factor of 1 adds -0: a sequence of such steps totals +0.
  std::vector<double> ones(3, 1.0), ll(1);
  int one = 1, three = 3, kind = 0;
  double total = -1;
  // The ones also serve as the given values: with kind 0 the result must be 0, not 1, so the given
  // value is not taken.
  qv_sequence_loglik(ones.data(), &three, &one, ones.data(), &kind, ll.data(), &total);
  // Compared by bits because -0 == +0 holds; a sum begun from its first term instead of +0 would
  // end at -0.
  EXPECT_TRUE(SameBits(ll[0], 0.0));
  EXPECT_TRUE(SameBits(total, 0.0));
}

TEST(Criteria, LogEachIsTheOwnLogarithm) {
  // 1e-310 is subnormal, below the smallest normal double of about 2.2e-308, and 0.999999 lies
  // just under 1, where the logarithm is close to 0.
  std::vector<double> x{1.0, 0.5, 1.0 / 3.0, 0.0, kInf, 1e-310, 0.999999}, out(x.size());
  int n = static_cast<int>(x.size());
  qv_log_each(x.data(), &n, out.data());
  for (size_t i = 0; i < x.size(); ++i) EXPECT_TRUE(SameBits(out[i], quorvel::qv_log(x[i]))) << i;
  EXPECT_TRUE(SameBits(out[0], 0.0));
  EXPECT_EQ(out[3], -kInf);
}

TEST(Criteria, AffineRowsSumOverColumnsInOrder) {
  qvtest::Lcg rng(13);
  // At p = 3 and 6 the columns can be added in different orders, which may round differently, so
  // equal bits hold the entry to the reference's order.
  for (int p : {1, 3, 6}) {
    for (int N : {1, 50}) {
      std::vector<double> Z(static_cast<size_t>(N) * p), R(static_cast<size_t>(p) * p), mu(p),
          out(static_cast<size_t>(N) * p);
      for (double& v : Z) v = rng.normal();
      for (double& v : R) v = rng.normal();
      for (double& v : mu) v = 10 * rng.normal();
      qv_affine_rows(Z.data(), &N, &p, R.data(), mu.data(), out.data());
      EXPECT_TRUE(SameVector(out, qvref::affine_rows(N, p, Z, R, mu))) << N << " x " << p;
    }
  }
}

}  // namespace
