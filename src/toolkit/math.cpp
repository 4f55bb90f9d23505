// The package's math setting, the exported routines' platform scopes, and the density constant's own power.
#include "toolkit/math.hpp"

namespace quorvel {

int package_math = static_cast<int>(MathKind::own);

int& platform_depth() noexcept {
  static thread_local int depth = 0;
  return depth;
}

namespace {

// a * b = h + l exactly (Dekker, through Veltkamp's split: no fused
// multiply-add), for products within the normal range.
void two_product(double a, double b, double& h, double& l) {
  double a1, a2, b1, b2;
  crmath::split(a, a1, a2);
  crmath::split(b, b1, b2);
  h = a * b;
  l = (((a1 * b1 - h) + a1 * b2) + a2 * b1) + a2 * b2;
}

// (h + l) (bh + bl) as a double-double, to about 2^-104 relative.
void times(double& h, double& l, double bh, double bl) {
  double ph, pl;
  two_product(h, bh, ph, pl);
  pl = pl + (h * bl + l * bh);
  h = ph + pl;
  l = pl - (h - ph);
}

}  // namespace

// (2 pi)^(p/2) = 2^(3n) (pi/4)^n, n = floor(p/2), times sqrt(2 pi) for odd
// p: (pi/4)^n as a double-double product of the constants (each to 2^-106),
// one factor after another, within p 2^-104 relative of the true value,
// rounded once, then scaled by the exact power of two (the products stay in
// [2^-350, 4), far from over- and underflow). Beyond p = 772 the result
// overflows to +Inf, as pow's does; below 1 it is 1.
double own_two_pi_power(int p) {
  if (p <= 0) return 1.0;
  if (p > 1000) return HUGE_VAL;
  double h = 1.0, l = 0.0;
  if (p % 2 == 1) {
    h = 0x1.40d931ff62706p+1;
    l = -0x1.a6a0d6f814637p-53;
  }
  const int n = p / 2;
  for (int i = 0; i < n; ++i) times(h, l, 0x1.921fb54442d18p-1, 0x1.1a62633145c07p-55);
  return std::ldexp(h + l, 3 * n);
}

// log Gamma(x) = log Gamma(x + n) - log(x (x + 1) ... (x + n - 1)) with n the
// fewest steps to x + n >= 12 (the product rounded at each step, at most 12
// factors below 13: within 12 units of 2^-53 relative), then Stirling:
// (y - 1/2) log y - y + log(2 pi) / 2 + 1/(12 y) - 1/(360 y^3) + 1/(1260 y^5)
// - 1/(1680 y^7) + 1/(1188 y^9) - 691/(360360 y^11) + 1/(156 y^13), whose
// truncation is below 2^-58 for y >= 12.
double own_lgamma(double x) {
  if (!(x > 0.0) || x > 1e305) return std::lgamma(x);
  double y = x, prod = 1.0;
  while (y < 12.0) {
    prod = prod * y;
    y = y + 1.0;
  }
  const double r = 1.0 / y, r2 = r * r;
  const double series =
      r * (1.0 / 12.0 +
           r2 * (-1.0 / 360.0 +
                 r2 * (1.0 / 1260.0 +
                       r2 * (-1.0 / 1680.0 + r2 * (1.0 / 1188.0 + r2 * (-691.0 / 360360.0 + r2 * (1.0 / 156.0)))))));
  const double stirling = ((y - 0.5) * qv_log(y) - y) + (0.9189385332046728 + series);
  return prod == 1.0 ? stirling : stirling - qv_log(prod);
}

}  // namespace quorvel
