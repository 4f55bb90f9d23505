// Diagnostic printers: one formatted write per number, one per newline.
#include "toolkit/internal.hpp"

#include <cstdio>

extern "C" {

void disp_vec(int n, Vector v) {
  for (int i = 0; i < n; ++i) std::printf("%f ", v[i]);
  std::putchar(10);
}

void disp_mat(int nrow, int ncol, Matrix M) {
  for (int i = 0; i < nrow; ++i) disp_vec(ncol, M[i]);
}

void disp_3D(int d1, int d2, int d3, Array3 cube) {
  for (int i = 0; i < d1; ++i) {
    std::printf("[%d,,] =\n", i);
    disp_mat(d2, d3, cube[i]);
  }
}

}  // extern "C"
