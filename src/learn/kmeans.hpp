// The k-means behind the package's starts (kmeans.h is its host entry).
#ifndef QUORVEL_KMEANS_HPP
#define QUORVEL_KMEANS_HPP

namespace quorvel {

// What one k-means run gives back.
struct KmeansResult {
  int status = 0;      // as qv_kmeans's
  int iterations = 0;  // Lloyd updates made
};

// qv_kmeans on plain pointers: X is N x p column-major (column j at X + j * N),
// centers K x p row-major (centre k at centers + k * p), labels 0..K-1.
//
// The arithmetic, in this order (tests/reference/kmeans.cpp has it as plain loops):
//  - the squared distance of point i and centre c: the sum over j ascending,
//    from +0.0, of t * t with t = X[i, j] - c[j];
//  - seeding: centre 0 is point floor(u[0] * N) (N - 1 at most); D[i] its
//    squared distance from point i. For centre m = 1..K-1: total = the sum of
//    D over i ascending from +0.0; target = u[m] * total; centre m is the
//    first point whose running sum (the same additions) exceeds target, else
//    the last point with D > 0; then D[i] = min(D[i], its distance from the
//    new centre) (kept when not smaller);
//  - labels: each point's nearest centre, the first of equal ones;
//  - a Lloyd update: each centre's coordinate j is the sum over its points, i
//    ascending from +0.0, of X[i, j], divided by its count (an empty cluster
//    keeps its centre); the move is the sum over k, then j, ascending from
//    +0.0, of (new - old)^2; then the labels of the new centres;
//  - the stop: no label changed, or move <= tol * v with v the mean column
//    variance (for each column the mean m = sum / N, then the sum of (x - m)^2
//    over i ascending divided by N; v = their sum over j divided by p).
// Threads split the points (distances, labels) and the columns (sums), so
// every value is computed by the same operations for any count.
// With case weights w (package.h's qv_kmeans_weighted), the first centre,
// the draws and the centres are weighted; w null is the arithmetic above.
KmeansResult kmeans(const double* X, int N, int p, int K, const double* u, double tol, int max_iter, int threads,
                    int* labels, double* centers, const double* w = nullptr);

}  // namespace quorvel

#endif  // QUORVEL_KMEANS_HPP
