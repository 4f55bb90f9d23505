// Which exp and log a kernel computes with: the platform's C library or the package's own.
#ifndef QUORVEL_MATH_HPP
#define QUORVEL_MATH_HPP

#include <cmath>

#include "toolkit/crmath.hpp"

namespace quorvel {

// Every kernel that takes an exponential or a logarithm is written once,
// templated over a math policy M as well as over its lane type, and calls
// M::exp, M::log or their in-place forms over the lane types of
// toolkit/lanes.hpp (a plain double on the scalar path). Two policies exist:
//
//   PlatformMath  the C library's exp and log, lane by lane. The exported
//                 routines compute with it, as their contract states: their
//                 bits follow the platform's libm (glibc picks an
//                 implementation by CPU; macOS, Windows and musl have their own).
//   OwnMath       qv_exp and qv_log, correctly rounded (toolkit/crmath.hpp):
//                 one right answer, the same on every machine. The package's
//                 own entries compute with it unless told otherwise.
//
// Both give the same operations in the same order around the function, so
// a fit differs between them only where the C library's result is not the
// correctly rounded one (about once in 10^3 to 10^4 arguments for glibc's exp, by
// one unit in the last place), and in what that changes downstream.
//
// The choice is made once per call: an exported routine opens a
// PlatformScope on its thread (it starts no thread), and a package entry
// takes the package's setting, package_math, which the R package sets around
// each of its calls from the option quorvel.math, before any worker starts
// and back after all are joined (as quiet_failures). QV_MATH_PATHS (below)
// turns the run-time choice into the template argument at a kernel's entry.
enum class MathKind : int { own = 0, platform = 1 };

// The package entries' setting (a MathKind's value): own unless set.
extern int package_math;

// Depth of the exported routines' platform scopes on this thread.
int& platform_depth() noexcept;

class PlatformScope {
 public:
  PlatformScope() noexcept { ++platform_depth(); }
  ~PlatformScope() { --platform_depth(); }
  PlatformScope(const PlatformScope&) = delete;
  PlatformScope& operator=(const PlatformScope&) = delete;
};

// The math of the code running on this thread.
inline MathKind math_kind() noexcept {
  if (platform_depth() > 0) return MathKind::platform;
  return __atomic_load_n(&package_math, __ATOMIC_RELAXED) == static_cast<int>(MathKind::platform)
             ? MathKind::platform
             : MathKind::own;
}

// Sets the package's setting for as long as it lives (the R package's
// registration, around each entry; tests).
class PackageMathScope {
 public:
  explicit PackageMathScope(MathKind kind) noexcept : was_(package_math) {
    __atomic_store_n(&package_math, static_cast<int>(kind), __ATOMIC_RELAXED);
  }
  ~PackageMathScope() { __atomic_store_n(&package_math, was_, __ATOMIC_RELAXED); }
  PackageMathScope(const PackageMathScope&) = delete;
  PackageMathScope& operator=(const PackageMathScope&) = delete;

 private:
  int was_;
};

// log Gamma(x) for x > 0 from the package's own steps: the recurrence up to
// x >= 12, then Stirling's series through 1 / (156 x^13), with qv_log; within
// a few units of 2^-53 of |log Gamma(x)| + 20, the same bits everywhere (not
// correctly rounded). x <= 0 and NaN give the C library's lgamma.
double own_lgamma(double x);

// (2 pi)^(p / 2), the normal density's constant: the platform's pow, or the
// package's own, correctly rounded for every p up to 2^20 (a double-double
// product rounded once).
double own_two_pi_power(int p);

struct PlatformMath {
  static constexpr MathKind kind = MathKind::platform;
  static QV_INLINE double exp(double x) { return std::exp(x); }
  static QV_INLINE double log(double x) { return std::log(x); }
  static QV_INLINE void exp_in_place(double& v) { v = std::exp(v); }
  static QV_INLINE void log_in_place(double& v) { v = std::log(v); }
  template <class V, class = typename std::enable_if<crmath::IsDoubleVector<V>::value>::type>
  static QV_INLINE void exp_in_place(V& v) {
    // Through memory: every call clobbers the vector registers anyway.
    double a[sizeof(V) / sizeof(double)];
    __builtin_memcpy(a, &v, sizeof v);
    for (double& e : a) e = std::exp(e);
    __builtin_memcpy(&v, a, sizeof v);
  }
  template <class V, class = typename std::enable_if<crmath::IsDoubleVector<V>::value>::type>
  static QV_INLINE void log_in_place(V& v) {
    double a[sizeof(V) / sizeof(double)];
    __builtin_memcpy(a, &v, sizeof v);
    for (double& e : a) e = std::log(e);
    __builtin_memcpy(&v, a, sizeof v);
  }
  static QV_INLINE double two_pi_power(int p) { return std::pow(6.283185307179586, static_cast<double>(p) * 0.5); }
  static QV_INLINE double lgamma(double x) { return std::lgamma(x); }
  static QV_INLINE double pow(double x, double y) { return std::pow(x, y); }
  // v[l] = exp(v[l]) and log(v[l]) for l < n, one call at a time.
  template <class L>
  static QV_INLINE void exp_each(int n, double* v) {
    for (int l = 0; l < n; ++l) v[l] = std::exp(v[l]);
  }
  template <class L>
  static QV_INLINE void log_each(int n, double* v) {
    for (int l = 0; l < n; ++l) v[l] = std::log(v[l]);
  }
};

struct OwnMath {
  static constexpr MathKind kind = MathKind::own;
  static QV_INLINE double exp(double x) { return qv_exp(x); }
  static QV_INLINE double log(double x) { return qv_log(x); }
  static QV_INLINE void exp_in_place(double& v) { v = qv_exp(v); }
  static QV_INLINE void log_in_place(double& v) { v = qv_log(v); }
  template <class V, class = typename std::enable_if<crmath::IsDoubleVector<V>::value>::type>
  static QV_INLINE void exp_in_place(V& v) {
    qv_exp(v);
  }
  template <class V, class = typename std::enable_if<crmath::IsDoubleVector<V>::value>::type>
  static QV_INLINE void log_in_place(V& v) {
    qv_log(v);
  }
  static QV_INLINE double two_pi_power(int p) { return own_two_pi_power(p); }
  static QV_INLINE double lgamma(double x) { return own_lgamma(x); }
  // x^y = exp(y log x) for x > 0, within about |y log x| 2^-53 relative.
  static QV_INLINE double pow(double x, double y) { return qv_exp(y * qv_log(x)); }
  // v[l] = exp(v[l]) for l < n, a vector of L's lanes at a time: v holds
  // values (computed and then dropped) up to the next multiple of the width.
  // The plain path, whose kernels go one double at a time, takes the
  // two-lane form all the same, four values at a time while they fit and the
  // last odd one alone (v has only n values there): the scalar form's branches
  // on each value's range and rounding test cost more than its arithmetic
  // wherever underflowing densities mix with others, and the compiler makes
  // plain code of the two-lane vectors on a CPU without them.
  template <class L>
  static QV_INLINE void exp_each(int n, double* v) {
    typedef typename L::V V;
    if constexpr (L::width == 1) {
      typedef typename crmath::VectorTypes<16>::D D;
      int l = 0;
      for (; l + 4 <= n; l += 4) {
        D a, b;
        __builtin_memcpy(&a, v + l, sizeof a);
        __builtin_memcpy(&b, v + l + 2, sizeof b);
        crmath::exp_lanes2(a, b);
        __builtin_memcpy(v + l, &a, sizeof a);
        __builtin_memcpy(v + l + 2, &b, sizeof b);
      }
      for (; l + 2 <= n; l += 2) {
        D a;
        __builtin_memcpy(&a, v + l, sizeof a);
        crmath::exp_lanes(a);
        __builtin_memcpy(v + l, &a, sizeof a);
      }
      if (l < n) v[l] = qv_exp(v[l]);
    } else {
      typedef typename crmath::VectorTypes<sizeof(V)>::D D;
      int l = 0;
      for (; l + 2 * L::width <= n; l += 2 * L::width) {
        D a, b;
        __builtin_memcpy(&a, v + l, sizeof a);
        __builtin_memcpy(&b, v + l + L::width, sizeof b);
        crmath::exp_lanes2(a, b);
        __builtin_memcpy(v + l, &a, sizeof a);
        __builtin_memcpy(v + l + L::width, &b, sizeof b);
      }
      for (; l < n; l += L::width) {
        V t = QV_LOAD(V, v + l);
        exp_in_place(t);
        store_vector(v + l, t);
      }
    }
  }
  // v[l] = log(v[l]) for l < n: vectors while they fit, the rest one at a
  // time. The plain path takes four lanes while they fit, as the array form
  // does: its scalar form's branches cost more than the arithmetic.
  template <class L>
  static QV_INLINE void log_each(int n, double* v) {
    typedef typename L::V V;
    int l = 0;
    if constexpr (L::width == 1) {
      typedef typename crmath::VectorTypes<32>::D D;
      for (; l + 4 <= n; l += 4) {
        D a;
        __builtin_memcpy(&a, v + l, sizeof a);
        crmath::log_lanes(a);
        __builtin_memcpy(v + l, &a, sizeof a);
      }
    }
    for (; l + L::width <= n; l += L::width) {
      V t = QV_LOAD(V, v + l);
      log_in_place(t);
      store_vector(v + l, t);
    }
    for (; l < n; ++l) v[l] = qv_log(v[l]);
  }
};

// covmat_logdet with the logarithms of the code running on this thread (the
// package's entries call this; covmat_logdet itself is the platform's).
double log_determinant(int p, Matrix S);

// f(M()) with M the policy of the code running on this thread.
template <class F>
QV_INLINE decltype(auto) with_math(F&& f) {
  if (math_kind() == MathKind::platform) return f(PlatformMath());
  return f(OwnMath());
}

// One value, by the policy of the code running on this thread (for code
// outside the kernels: a prior's logarithm, a log-likelihood's sum).
inline double math_exp(double x) { return math_kind() == MathKind::platform ? std::exp(x) : qv_exp(x); }
inline double math_log(double x) { return math_kind() == MathKind::platform ? std::log(x) : qv_log(x); }
// The same, looked up once for a loop: const CallMath math = call_math();
// then math.exp(x), math.log(x).
struct CallMath {
  bool platform;
  double exp(double x) const { return platform ? std::exp(x) : qv_exp(x); }
  double log(double x) const { return platform ? std::log(x) : qv_log(x); }
};
inline CallMath call_math() { return CallMath{math_kind() == MathKind::platform}; }
inline double math_lgamma(double x) { return math_kind() == MathKind::platform ? std::lgamma(x) : own_lgamma(x); }
inline double math_pow(double x, double y) {
  return math_kind() == MathKind::platform ? PlatformMath::pow(x, y) : OwnMath::pow(x, y);
}
inline double math_two_pi_power(int p) {
  return math_kind() == MathKind::platform ? PlatformMath::two_pi_power(p) : OwnMath::two_pi_power(p);
}

}  // namespace quorvel

// QV_PATHS for a body templated over the lane type and the math policy,
// name##_body<L, M>: each path's copy calls the instance of the policy the
// call runs under.
#define QV_MATH_PATHS(ret, name, params, args)                                      \
  template <class L>                                                                \
  QV_INLINE ret name##_math_body params {                                           \
    if (quorvel::math_kind() == quorvel::MathKind::platform)                        \
      return name##_body<L, quorvel::PlatformMath> args;                            \
    return name##_body<L, quorvel::OwnMath> args;                                   \
  }                                                                                 \
  QV_PATHS_OF(ret, name, name##_math_body, params, args)

#endif  // QUORVEL_MATH_HPP
