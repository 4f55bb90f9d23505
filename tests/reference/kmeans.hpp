// The arithmetic order of the package's k-means starts, as plain loops.
#ifndef QUORVEL_TEST_REFERENCE_KMEANS_HPP
#define QUORVEL_TEST_REFERENCE_KMEANS_HPP

#include <vector>

namespace qvref {

// k-means++ seeding from the uniforms u, then Lloyd iterations, one value at a
// time (the order learn/kmeans.hpp states). X is N x p column-major; centers
// K x p row-major, labels 0..K-1. Returns the status (0, 1 nothing left to draw
// a centre from, 2 a distance not finite) and the Lloyd updates in *iterations.
int kmeans(const std::vector<double>& X, int N, int p, int K, const std::vector<double>& u, double tol,
           int max_iter, std::vector<int>& labels, std::vector<double>& centers, int* iterations);

// kmeans with case weights w (learn/kmeans.hpp): the first centre the first
// point whose running weight exceeds u[0] times the total, the draws from w D,
// the centres weighted means; the rest as kmeans.
int kmeans_weighted(const std::vector<double>& X, int N, int p, int K, const std::vector<double>& u,
                    const std::vector<double>& w, double tol, int max_iter, std::vector<int>& labels,
                    std::vector<double>& centers, int* iterations);

}  // namespace qvref

#endif  // QUORVEL_TEST_REFERENCE_KMEANS_HPP
