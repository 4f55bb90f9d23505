// Diagnostic printers (one formatted write per number, one per newline) and the output helper.
#include "toolkit/internal.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace quorvel {

namespace {

// Writes all n bytes to descriptor 1, resuming after a short write (a pipe
// may take fewer bytes than asked) or a signal; an error ends the line, as
// with printf.
void write_stdout(const char* text, int n) {
  while (n > 0) {
#if defined(_WIN32)
    const int written = _write(1, text, static_cast<unsigned>(n));
#else
    const int written = static_cast<int>(write(1, text, static_cast<size_t>(n)));
    if (written < 0 && errno == EINTR) continue;
#endif
    if (written <= 0) return;
    text += written;
    n -= written;
  }
}

}  // namespace

// Formats into a buffer and writes that to the descriptor: the bytes printf
// would give, in order, on every platform (vdprintf is POSIX only).
// Most lines fit the stack buffer; a longer one is formatted again into a
// buffer of its exact length.
void out(const char* format, ...) {
  std::fflush(nullptr);
  char line[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n >= 0 && n < static_cast<int>(sizeof line)) {
    write_stdout(line, n);
  } else if (n >= 0) {
    char* longer = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (longer != nullptr) {
      std::vsnprintf(longer, static_cast<size_t>(n) + 1, format, again);
      write_stdout(longer, n);
      std::free(longer);
    }
  }
  va_end(again);
}

}  // namespace quorvel

extern "C" {

void disp_vec(int n, Vector v) {
  for (int i = 0; i < n; ++i) quorvel::out("%f ", v[i]);
  quorvel::out("\n");
}

void disp_mat(int nrow, int ncol, Matrix M) {
  for (int i = 0; i < nrow; ++i) disp_vec(ncol, M[i]);
}

void disp_3D(int d1, int d2, int d3, Array3 cube) {
  for (int i = 0; i < d1; ++i) {
    quorvel::out("[%d,,] =\n", i);
    disp_mat(d2, d3, cube[i]);
  }
}

}  // extern "C"
