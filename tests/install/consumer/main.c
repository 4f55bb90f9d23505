/* Fits nothing: checks that an installed header and library work together,
 * with a density whose value is known in closed form. */
#include <math.h>
#include <stdio.h>
#include <quorvel.h>

int main(void) {
  Matrix S = make2D(2, 2);
  Matrix X = make2D(1, 2);
  double mean[2] = {0.0, 0.0}, dens = 0.0;
  S[0][0] = 2.0; S[0][1] = 0.0; S[1][0] = 0.0; S[1][1] = 2.0;
  X[0][0] = 0.0; X[0][1] = 0.0;
  int status = dmvnorm(1, 2, X, mean, S, &dens);
  free2D(X, 1);
  free2D(S, 2);
  /* At the mean of N(0, 2I) in two dimensions the density is 1 / (2 pi * 2). */
  double want = 1.0 / (4.0 * acos(-1.0));
  printf("status %d, density %.12f, expected %.12f\n", status, dens, want);
  return status == 0 && fabs(dens - want) < 1e-12 ? 0 : 1;
}
