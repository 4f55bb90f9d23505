// Diagnostic printers (one formatted write per number, one per newline) and the output helper.
#include "toolkit/internal.hpp"

#include <cstdarg>
#include <cstdio>

namespace quorvel {

void out(const char* format, ...) {
  std::fflush(nullptr);
  va_list args;
  va_start(args, format);
  vdprintf(1, format, args);
  va_end(args);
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
