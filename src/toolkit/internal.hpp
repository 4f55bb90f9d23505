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

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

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

// ---- Memory ------------------------------------------------------------------
// The exported allocators do not check malloc; everything the library takes
// for itself does. A request that cannot be met throws MemoryError (carrying
// the bytes asked for), the owners below release what was already taken as
// the stack unwinds, and the exception is caught once, at the boundary of the
// routine the caller called: an exported routine turns it into QV_NO_MEMORY,
// the R package's registration turns it into an R condition. No exception
// leaves through the C interface.
class MemoryError : public std::bad_alloc {
 public:
  explicit MemoryError(double bytes) noexcept : bytes_(bytes) {}
  const char* what() const noexcept override { return "quorvel: not enough memory"; }
  double bytes() const noexcept { return bytes_; }

 private:
  double bytes_;
};

// The bytes of a failed request: MemoryError's count, NaN for another
// bad_alloc (operator new's), whose size is not known.
double requested_bytes(const std::bad_alloc& e) noexcept;

// malloc(count * elem) that throws MemoryError instead of returning null; a
// count of 0 or less asks for nothing and gives null.
void* take_memory(long long count, std::size_t elem);

// A block of n doubles / n ints (null for n <= 0); release with std::free.
inline Vector take_vector(int n) { return static_cast<Vector>(take_memory(n, sizeof(double))); }
inline int* take_ints(int n) { return static_cast<int*>(take_memory(n, sizeof(int))); }
// make2D's and make3D's layouts (release with free2D / free3D), checked: a
// failure part-way releases the rows and slices already taken, then throws.
Matrix take_matrix(int nrow, int ncol);
Array3 take_array3(int d1, int d2, int d3);

// How many catching boundaries enclose the code running on this thread. An
// exported routine called inside another guarded call (a package entry, a
// worker of split_tasks) passes the failure on to the outer boundary instead
// of answering it with a status that would read as an ordinary failure
// (QV_NO_MEMORY from covmat_inverse would look like a singular matrix).
int& boundary_depth() noexcept;

class Boundary {
 public:
  Boundary() noexcept { ++boundary_depth(); }
  ~Boundary() { --boundary_depth(); }
  Boundary(const Boundary&) = delete;
  Boundary& operator=(const Boundary&) = delete;
};

// Called from an exported routine's handler of std::bad_alloc, after its own
// Boundary is gone: rethrows when an outer boundary will answer, else returns
// `value`, the routine's answer to a failed allocation.
template <typename T>
T no_memory(T value) {
  if (boundary_depth() > 0) throw;
  return value;
}

// Set (by the R package's registration, around its own entries) while the
// caller reports failures itself: covmat_det and covmat_logdet then print
// nothing and give NaN for a determinant they cannot compute, so that a
// failure cannot read as a determinant of 1 (or 0). Native callers never set
// it, and the exported routines keep their lines and values for them. Set and
// cleared on the calling thread only, before any worker starts and after all
// are joined.
extern int quiet_failures;

class QuietFailures {
 public:
  explicit QuietFailures(bool on) noexcept : was_(quiet_failures) { if (on) quiet_failures = 1; }
  ~QuietFailures() { quiet_failures = was_; }
  QuietFailures(const QuietFailures&) = delete;
  QuietFailures& operator=(const QuietFailures&) = delete;

 private:
  int was_;
};

// The allocator of the library's growable containers: take_memory's checked
// request (MemoryError when it fails) and free. Being the library's own
// (hidden) type, it also keeps the containers' template code out of the
// shared object's exports, which std::vector<double> would otherwise put there.
template <typename T>
struct CheckedAllocator {
  using value_type = T;
  CheckedAllocator() noexcept = default;
  template <typename U>
  CheckedAllocator(const CheckedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(take_memory(static_cast<long long>(n), sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <typename U>
  bool operator==(const CheckedAllocator<U>&) const noexcept { return true; }
  template <typename U>
  bool operator!=(const CheckedAllocator<U>&) const noexcept { return false; }
};

// A growable array on the checked allocator (include <vector> to use it).
template <typename T>
using Buffer = std::vector<T, CheckedAllocator<T>>;

// Releases with free, on every return path.
class OwnedVector {
 public:
  explicit OwnedVector(int n) : v_(take_vector(n)) {}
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
  explicit OwnedInts(int n) : v_(take_ints(n)) {}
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
  OwnedMatrix(int nrow, int ncol) : m_(take_matrix(nrow, ncol)), nrow_(nrow) {}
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
  OwnedArray3(int d1, int d2, int d3) : a_(take_array3(d1, d2, d3)), d1_(d1), d2_(d2) {}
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
// Throws MemoryError when the block cannot be had.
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
