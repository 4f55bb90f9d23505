// Shared by the fuzz harnesses: sizes, doubles and exactly sized host arrays from the fuzzer's bytes.
#ifndef QUORVEL_FUZZ_INPUT_HPP
#define QUORVEL_FUZZ_INPUT_HPP

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "quorvel.h"

namespace quorvel {
extern int package_math;  // the package entries' exp and log: 0 their own, 1 the C library's
}

namespace qvfuzz {

// A package entry compared bit for bit with an exported routine computes with
// the C library's exp and log, as the exported routine does (by default the
// package's entries use their own, correctly rounded ones).
inline void platform_math() { quorvel::package_math = 1; }

// A signalling NaN: arithmetic on it yields a quiet one, so only a copy of it can carry this pattern.
constexpr std::uint64_t kPoisonBits = 0x7ff4dead5eed0badULL;

// Reads the input front to back; once it is used up every byte is 0, so a
// short input still describes a whole call (with zeros for the rest).
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  // A size or count in [lo, hi].
  int in(int lo, int hi) { return lo + static_cast<int>(byte() % static_cast<unsigned>(hi - lo + 1)); }

  // Mostly ordinary data (multiples of 1/8 in [-16, 16), so that the models
  // fit and iterate), otherwise the values that break arithmetic: signed
  // zeros, NaN, infinities, the extremes, subnormals, values whose squares
  // overflow or underflow, and any bit pattern at all.
  double value() {
    const std::uint8_t kind = byte();
    if (kind < 160) return static_cast<std::int8_t>(byte()) / 8.0;
    switch (kind % 16) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return std::numeric_limits<double>::quiet_NaN();
      case 3: return INFINITY;
      case 4: return -INFINITY;
      case 5: return DBL_MAX;
      case 6: return -DBL_MAX;
      case 7: return DBL_MIN;
      case 8: return std::numeric_limits<double>::denorm_min();
      case 9: return 1e300;
      case 10: return -1e-300;
      case 11: return 1e154;
      case 12: return 1e-160;
      default: {
        std::uint64_t b = 0;
        for (int i = 0; i < 8; ++i) b = (b << 8) | byte();
        // Never the pattern that marks unwritten outputs: a copied input must not look unwritten.
        if (b == kPoisonBits) b ^= 1;
        double x;
        std::memcpy(&x, &b, 8);
        return x;
      }
    }
  }

  // A class label: mostly in 1..K, sometimes one outside it.
  int label(int K) {
    const std::uint8_t kind = byte();
    if (kind < 240 && K >= 1) return 1 + static_cast<int>(byte() % static_cast<unsigned>(K));
    switch (kind % 6) {
      case 0: return 0;
      case 1: return -1;
      case 2: return K + 1;
      case 3: return INT_MIN;
      case 4: return INT_MAX;
      default: return static_cast<int>(byte()) - 128;
    }
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// n elements in one malloc block of exactly that size (no slack: ASan sees
// the first element past the end; n = 0 gives a block that may not be read at
// all), like the vector R hands to .C.
template <typename T>
class Host {
 public:
  explicit Host(long long n)
      : n_(n > 0 ? n : 0), p_(static_cast<T*>(std::malloc(static_cast<std::size_t>(n_) * sizeof(T)))) {}
  ~Host() { std::free(p_); }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  T* get() const { return p_; }
  T& operator[](long long i) const { return p_[i]; }
  long long size() const { return n_; }

  void fill(Bytes& in) {
    for (long long i = 0; i < n_; ++i) p_[i] = in.value();
  }
  // A copy to compare with after the call.
  void copy_from(const Host& o) { std::memcpy(p_, o.p_, static_cast<std::size_t>(n_) * sizeof(T)); }
  bool same_as(const Host& o) const {
    return n_ == o.n_ && std::memcmp(p_, o.p_, static_cast<std::size_t>(n_) * sizeof(T)) == 0;
  }

 private:
  long long n_;
  T* p_;
};

using Doubles = Host<double>;
using Ints = Host<int>;

// An output slot that still holds this pattern was never written.
inline double poison() {
  double x;
  std::memcpy(&x, &kPoisonBits, 8);
  return x;
}
inline bool is_poison(double x) {
  const double p = poison();
  return std::memcmp(&x, &p, 8) == 0;
}
inline void poison_all(Doubles& d) {
  for (long long i = 0; i < d.size(); ++i) d[i] = poison();
}
inline bool none_poisoned(const Doubles& d) {
  for (long long i = 0; i < d.size(); ++i)
    if (is_poison(d[i])) return false;
  return true;
}

// K covariances of p x p in the host layout (k, a, b) at k + a*K + b*K*p,
// each of a kind the bytes choose: positive definite, singular, a multiple of
// the identity by any value, arbitrary and non-symmetric, nearly symmetric,
// or zero.
inline void fill_covariances(Bytes& in, int K, int p, Doubles& sigma) {
  auto at = [&](int k, int a, int b) -> double& {
    return sigma[k + static_cast<long long>(a) * K + static_cast<long long>(b) * K * p];
  };
  for (int k = 0; k < K; ++k) {
    const int kind = in.byte() % 6;
    // Diagonally dominant with a diagonal of at least 1: positive definite for p <= 8.
    for (int a = 0; a < p; ++a) {
      at(k, a, a) = 1.0 + in.byte() / 16.0;
      for (int b = 0; b < a; ++b) at(k, a, b) = at(k, b, a) = static_cast<std::int8_t>(in.byte()) / 1024.0;
    }
    switch (kind) {
      case 0: break;
      case 1:  // two equal rows and columns, or a zero variance
        if (p == 1) {
          at(k, 0, 0) = 0.0;  // p = 0 (QDAtest only) has no entry at all
        } else {
          for (int b = 0; b < p; ++b) at(k, 1, b) = at(k, 0, b);
          for (int a = 0; a < p; ++a) at(k, a, 1) = at(k, a, 0);
        }
        break;
      case 2:
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) at(k, a, b) = in.value();
        break;
      case 3: {
        const double s = in.value();
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) at(k, a, b) = a == b ? s : 0.0;
        break;
      }
      case 4:
        if (p >= 2) at(k, 0, 1) = in.value();
        else if (p == 1) at(k, 0, 0) = in.value();
        break;
      default:
        for (int a = 0; a < p; ++a)
          for (int b = 0; b < p; ++b) at(k, a, b) = 0.0;
    }
  }
}

// How many times a threaded harness repeats its rows: 1, or enough that the
// entry's workers split the points (a few thousand rows), which an input of
// at most a kilobyte could not describe one by one.
inline int repeats(Bytes& in) {
  static const int kRepeats[] = {1, 1, 64, 300};
  return kRepeats[in.byte() % 4];
}

// The N x p column-major X: its first nbase rows from the input, then those
// rows again, shifted by 1/8 more each time round, so the copies are points of
// their own.
inline void fill_grown_rows(Bytes& in, double* X, int nbase, int N, int p) {
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < nbase; ++i) X[i + static_cast<long long>(j) * N] = in.value();
  for (int j = 0; j < p; ++j)
    for (int i = nbase; i < N; ++i)
      X[i + static_cast<long long>(j) * N] = X[i % nbase + static_cast<long long>(j) * N] + (i / nbase) * 0.125;
}

// K probabilities: non-negative entries scaled to sum to 1, or any values.
inline void fill_probabilities(Bytes& in, long long K, double* v, long long stride = 1) {
  if (in.byte() % 4 == 0) {
    for (long long k = 0; k < K; ++k) v[k * stride] = in.value();
    return;
  }
  double s = 0.0;
  for (long long k = 0; k < K; ++k) {
    v[k * stride] = in.byte();
    s += v[k * stride];
  }
  for (long long k = 0; k < K; ++k) v[k * stride] = s > 0.0 ? v[k * stride] / s : 0.0;
}

// With QUORVEL_FUZZ_TRACE set, a replayed input tells what call it made and what came back.
inline void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void trace(const char* format, ...) {
  if (std::getenv("QUORVEL_FUZZ_TRACE") == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// Ends the run with a report: libFuzzer keeps the input that got here.
[[noreturn]] inline void fail(const char* entry, const char* what) {
  std::fprintf(stderr, "%s: %s\n", entry, what);
  std::abort();
}

inline void expect(bool ok, const char* entry, const char* what) {
  if (!ok) fail(entry, what);
}

}  // namespace qvfuzz

#endif  // QUORVEL_FUZZ_INPUT_HPP
