// Helpers shared by the native tests: bit comparisons, owned arrays, captured stdout.
#ifndef QUORVEL_TEST_SUPPORT_HPP
#define QUORVEL_TEST_SUPPORT_HPP

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "quorvel.h"

#ifdef QUORVEL_TEST_INTERNALS
#include "toolkit/math.hpp"
#endif

namespace qvtest {

// For as long as it lives, the code on this thread computes as the exported
// routines do (the C library's exp and log, LAPACK's factorisations): a
// reference loop that states an exported routine's order opens one, and so
// does a test that a package entry keeps an exported routine's bits, which
// holds under quorvel.math = "platform".
struct ExportedMath {
  ExportedMath() {}  // user-provided: an unused-variable warning would call it idle
#ifdef QUORVEL_TEST_INTERNALS
  quorvel::PlatformScope scope;
#endif
};

// The thread counts a bit test compares. QUORVEL_TEST_ONE_THREAD set keeps
// one: an emulator whose user mode cannot create threads (qemu-aarch64 here
// hangs in clone) still runs the test's one-thread checks.
inline std::vector<int> thread_counts(std::initializer_list<int> counts) {
  if (std::getenv("QUORVEL_TEST_ONE_THREAD") != nullptr) return {1};
  return std::vector<int>(counts);
}

inline std::uint64_t bits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, 8);
  return b;
}

inline double from_bits(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, 8);
  return x;
}

inline ::testing::AssertionResult SameBits(double got, double want) {
  if (bits(got) == bits(want)) return ::testing::AssertionSuccess();
  std::ostringstream os;  // each << into AssertionResult starts a fresh stream
  os << std::hexfloat << got << " vs " << want;
  return ::testing::AssertionFailure() << os.str();
}

// Relative closeness for comparisons with independent computations.
inline ::testing::AssertionResult Near(double got, double want, double rel_tol) {
  double scale = std::abs(want) > 1.0 ? std::abs(want) : 1.0;
  if (std::abs(got - want) <= rel_tol * scale) return ::testing::AssertionSuccess();
  std::ostringstream os;
  os.precision(17);
  os << got << " vs " << want << " (tolerance " << rel_tol << ")";
  return ::testing::AssertionFailure() << os.str();
}

// A Matrix from the library's allocator, released on scope exit.
class Mat {
 public:
  Mat(int nrow, int ncol) : m_(make2D(nrow, ncol)), nrow_(nrow), ncol_(ncol) {}
  Mat(int nrow, int ncol, double fill) : Mat(nrow, ncol) {
    for (int i = 0; i < nrow; ++i)
      for (int j = 0; j < ncol; ++j) m_[i][j] = fill;
  }
  // Rows given in order, e.g. Mat({{1, 2}, {3, 4}}).
  Mat(std::initializer_list<std::initializer_list<double>> rows)
      : Mat(static_cast<int>(rows.size()), static_cast<int>(rows.begin()->size())) {
    int i = 0;
    for (const auto& r : rows) {
      int j = 0;
      for (double x : r) m_[i][j++] = x;
      ++i;
    }
  }
  ~Mat() { free2D(m_, nrow_); }
  Mat(const Mat&) = delete;
  Mat& operator=(const Mat&) = delete;
  Matrix get() const { return m_; }
  operator Matrix() const { return m_; }
  double* operator[](int i) const { return m_[i]; }
  int nrow() const { return nrow_; }
  int ncol() const { return ncol_; }

 private:
  Matrix m_;
  int nrow_, ncol_;
};

class Cube {
 public:
  Cube(int d1, int d2, int d3) : c_(make3D(d1, d2, d3)), d1_(d1), d2_(d2) {}
  ~Cube() { free3D(c_, d1_, d2_); }
  Cube(const Cube&) = delete;
  Cube& operator=(const Cube&) = delete;
  Array3 get() const { return c_; }
  operator Array3() const { return c_; }
  Matrix operator[](int i) const { return c_[i]; }

 private:
  Array3 c_;
  int d1_, d2_;
};

// Runs fn with file descriptor 1 pointed at a temporary file and returns what it printed.
template <typename Fn>
std::string capture_stdout(Fn fn) {
  std::fflush(stdout);
  char path[] = "/tmp/quorvel_stdout_XXXXXX";
  int fd = mkstemp(path);
  int saved = dup(1);
  dup2(fd, 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);
  return out;
}

// A deterministic stream of doubles for tests that need many values.
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : s_(seed) {}
  double uniform() {  // in [0, 1)
    s_ = s_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(s_ >> 11) * 0x1p-53;
  }
  double normal() {  // Box-Muller; fine for fixtures
    double u1 = uniform(), u2 = uniform();
    if (u1 < 1e-300) u1 = 1e-300;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  }

 private:
  std::uint64_t s_;
};

// A well-conditioned symmetric positive-definite p x p matrix: G G' / p plus
// the identity, entries nudged off symmetry in the last bits, so a routine that
// mirrors one triangle or reads (b, a) for (a, b) gives different bits.
inline void random_spd(Lcg& rng, int p, Matrix S) {
  std::vector<double> G(static_cast<std::size_t>(p) * p);
  for (double& g : G) g = rng.normal();
  for (int a = 0; a < p; ++a)
    for (int b = 0; b < p; ++b) {
      double s = a == b ? 1.0 : 0.0;
      for (int l = 0; l < p; ++l) s += G[a * p + l] * G[b * p + l] / p;
      S[a][b] = a < b ? s * (1.0 + 0x1p-40) : s;
    }
}

// Shapes of the bit-identity tables: points (or steps), dimension, components
// (or states or classes).
struct Shape {
  std::string name;
  int N, p, K;
};
inline void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

// A vector of K variances seen as the K x 1 rows in which the spherical
// family keeps them: row k points at v[k], so writes land in v.
struct Column {
  explicit Column(std::vector<double>& v) : rows(v.size()) {
    for (std::size_t k = 0; k < v.size(); ++k) rows[k] = &v[k];
  }
  Matrix get() { return rows.data(); }
  std::vector<double*> rows;
};

}  // namespace qvtest

#endif  // QUORVEL_TEST_SUPPORT_HPP
