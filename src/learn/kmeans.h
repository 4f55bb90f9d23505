/* kmeans.h: the package-only k-means that starts mixtures and HMMs. Registered in
 * init.cpp, hidden, never exported.
 *
 * qv_kmeans clusters the N x p X (column-major, as R stores it) into K clusters:
 * k-means++ seeding from the K uniforms u[0..K-1] in [0, 1), drawn by the caller
 * (R's own generator, so a seed gives the same start everywhere), then Lloyd
 * iterations until no label changes, the squared move of the centres falls to
 * *tol times the mean column variance, or *max_iter iterations (0: the seeding's
 * labels). Out: labels 1..K, centers (K x p, column-major), *iterations (Lloyd
 * updates made) and *status: 0; 1 when fewer than K distinct points leave nothing
 * to draw a centre from (labels and centers unwritten); 2 when a distance is not
 * finite; 3 for sizes outside 1 <= K <= N, p >= 1 or a negative *max_iter. Up to
 * *threads worker threads; the same bits for any count. */
#ifndef QUORVEL_KMEANS_H
#define QUORVEL_KMEANS_H
#ifdef __cplusplus
extern "C" {
#endif

void qv_kmeans(double *X, int *N, int *p, int *K, double *u, double *tol, int *max_iter, int *threads,
               int *labels, double *centers, int *iterations, int *status);

#ifdef __cplusplus
}
#endif
#endif
