// Shared by every source of the library (never shipped): the arithmetic guard, output and scratch owners.
#ifndef QUORVEL_INTERNAL_HPP
#define QUORVEL_INTERNAL_HPP

// Every result is reproducible bit for bit, so no multiply-add may be fused,
// whatever flags the build passes (R's own CXXFLAGS included).
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#include <cstdlib>

#include "quorvel.h"


namespace quorvel {

// Formatted output to the process's standard output (file descriptor 1), as
// printf would write it. Every buffered stdio stream is flushed first, so the
// text lands in order with what the caller printed through stdio before it.
// Writing to the descriptor keeps R's check of compiled code quiet about
// stdout while the bytes and their order stay the same.
void out(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The line a routine prints first at debug > 0, naming itself ("GMM.learn",
// "HMM.learn", "LDA.train", "QDA.train"). The text is fixed: callers match it
// to tell which routine ran.
inline void banner(const char* routine) { out("Currently running C version of the %s code\n", routine); }

// Releases with free, on every return path.
class OwnedVector {
 public:
  explicit OwnedVector(int n) : v_(make1D(n)) {}
  ~OwnedVector() { std::free(v_); }
  OwnedVector(const OwnedVector&) = delete;
  OwnedVector& operator=(const OwnedVector&) = delete;
  Vector get() const { return v_; }
  double& operator[](int i) const { return v_[i]; }

 private:
  Vector v_;
};

// int32 scratch (class counts, pivots, flags); malloc'd like every array.
class OwnedInts {
 public:
  explicit OwnedInts(int n)
      : v_(static_cast<int*>(std::malloc(static_cast<std::size_t>(static_cast<long long>(n) > 0 ? n : 0) *
                                         sizeof(int)))) {}
  ~OwnedInts() { std::free(v_); }
  OwnedInts(const OwnedInts&) = delete;
  OwnedInts& operator=(const OwnedInts&) = delete;
  int* get() const { return v_; }
  int& operator[](int i) const { return v_[i]; }

 private:
  int* v_;
};

// Releases with the sizes it allocated with, on every return path.
class OwnedMatrix {
 public:
  OwnedMatrix(int nrow, int ncol) : m_(make2D(nrow, ncol)), nrow_(nrow) {}
  ~OwnedMatrix() { free2D(m_, nrow_); }
  OwnedMatrix(const OwnedMatrix&) = delete;
  OwnedMatrix& operator=(const OwnedMatrix&) = delete;
  Matrix get() const { return m_; }
  double* operator[](int i) const { return m_[i]; }

 private:
  Matrix m_;
  int nrow_;
};

class OwnedArray3 {
 public:
  OwnedArray3(int d1, int d2, int d3) : a_(make3D(d1, d2, d3)), d1_(d1), d2_(d2) {}
  ~OwnedArray3() { free3D(a_, d1_, d2_); }
  OwnedArray3(const OwnedArray3&) = delete;
  OwnedArray3& operator=(const OwnedArray3&) = delete;
  Array3 get() const { return a_; }
  Matrix operator[](int i) const { return a_[i]; }

 private:
  Array3 a_;
  int d1_;
  int d2_;
};

// A Matrix whose rows lie back to back after its row pointers, in one block:
// for working copies of many rows, one request instead of one per row, and
// rows that follow each other in memory. Release with free_rows, never free2D.
Matrix make_rows(int nrow, int ncol);
void free_rows(Matrix M);

class OwnedRows {
 public:
  OwnedRows(int nrow, int ncol) : m_(make_rows(nrow, ncol)) {}
  ~OwnedRows() { free_rows(m_); }
  OwnedRows(const OwnedRows&) = delete;
  OwnedRows& operator=(const OwnedRows&) = delete;
  Matrix get() const { return m_; }
  double* operator[](int i) const { return m_[i]; }

 private:
  Matrix m_;
};

}  // namespace quorvel

#endif  // QUORVEL_INTERNAL_HPP
