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

}  // namespace quorvel
