// The package's k-means starts in the plain order: one point, one centre, one column at a time.
#include "reference/kmeans.hpp"

#include <cmath>

namespace qvref {

namespace {

// Seeds K centres with points drawn from the uniforms in u, then alternates centre updates and
// relabelling. The loop stops when no label changes, when the centres' summed squared movement is
// within a limit, or after max_iter updates. Both entry points go through the same stages on the
// two helpers here; the weighted one scales the draws and the means by w. Points are read
// column-major and centres row-major, so a point's coordinates lie N apart while a centre's are
// adjacent.
double distance(const std::vector<double>& X, int N, int p, int i, const double* c) {
  double d = 0.0;
  for (int j = 0; j < p; ++j) {
    const double t = X[static_cast<std::size_t>(j) * N + i] - c[j];
    d = d + t * t;
  }
  return d;
}

// The strict comparison keeps the lowest index on a tie, so labels do not depend on anything but
// the centre order.
int nearest(const std::vector<double>& X, int N, int p, int K, int i, const std::vector<double>& centers) {
  int best = 0;
  double dbest = distance(X, N, p, i, &centers[0]);
  for (int k = 1; k < K; ++k) {
    const double d = distance(X, N, p, i, &centers[static_cast<std::size_t>(k) * p]);
    if (d < dbest) {
      dbest = d;
      best = k;
    }
  }
  return best;
}

}  // namespace

int kmeans(const std::vector<double>& X, int N, int p, int K, const std::vector<double>& u, double tol,
           int max_iter, std::vector<int>& labels, std::vector<double>& centers, int* iterations) {
  *iterations = 0;
  centers.assign(static_cast<std::size_t>(K) * p, 0.0);
  auto take = [&](int i, int k) {
    for (int j = 0; j < p; ++j) centers[static_cast<std::size_t>(k) * p + j] = X[static_cast<std::size_t>(j) * N + i];
  };
  // Truncation maps u[0] to a row: 0.37 with N = 10 gives row 3.
  int first = static_cast<int>(u[0] * N);
  // Needed when u[0] * N reaches N, as for u[0] = 1.
  if (first > N - 1) first = N - 1;
  take(first, 0);
  std::vector<double> D(N);
  // D[i] is the squared distance to the nearest centre chosen so far. A chosen point drops to 0
  // and cannot be drawn again.
  for (int i = 0; i < N; ++i) D[i] = distance(X, N, p, i, &centers[0]);
  for (int m = 1; m < K; ++m) {
    double total = 0.0;
    for (int i = 0; i < N; ++i) total = total + D[i];
    // Tested before the sign, so a NaN total returns 2 and not 1. Either early return leaves
    // labels unset and only the first m centres filled.
    if (!std::isfinite(total)) return 2;
    // A zero total means every point coincides with a chosen centre.
    if (!(total > 0.0)) return 1;
    const double target = u[m] * total;
    int pick = -1;
    double run = 0.0;
    for (int i = 0; i < N && pick < 0; ++i) {
      run = run + D[i];
      // Strict, so a point with D = 0 is not picked. For D = {0, 4, 1} and u[m] = 0.5 the target
      // is 2.5 and the running sums 0, 4 pick row 1.
      if (run > target) pick = i;
    }
    // Reached when the running sum never exceeds the target, as for u[m] = 1; the positive total
    // guarantees a hit.
    for (int i = N - 1; i >= 0 && pick < 0; --i)
      if (D[i] > 0.0) pick = i;
    take(pick, m);
    for (int i = 0; i < N; ++i) {
      const double d = distance(X, N, p, i, &centers[static_cast<std::size_t>(m) * p]);
      if (d < D[i]) D[i] = d;
    }
  }
  labels.assign(N, 0);
  for (int i = 0; i < N; ++i) labels[i] = nearest(X, N, p, K, i, centers);
  double limit = 0.0;
  // The limit is tol times the mean over columns of the variance with divisor N. With tol at 0 the
  // movement test passes only when no centre moved.
  if (tol > 0.0) {
    double v = 0.0;
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int i = 0; i < N; ++i) s = s + X[static_cast<std::size_t>(j) * N + i];
      const double mean = s / N;
      double q = 0.0;
      for (int i = 0; i < N; ++i) {
        const double t = X[static_cast<std::size_t>(j) * N + i] - mean;
        q = q + t * t;
      }
      v = v + q / N;
    }
    limit = tol * (v / p);
  }
  while (*iterations < max_iter) {
    double move = 0.0;
    for (int k = 0; k < K; ++k) {
      int count = 0;
      for (int i = 0; i < N; ++i) count += labels[i] == k;
      for (int j = 0; j < p; ++j) {
        double s = 0.0;
        for (int i = 0; i < N; ++i)
          if (labels[i] == k) s = s + X[static_cast<std::size_t>(j) * N + i];
        double& c = centers[static_cast<std::size_t>(k) * p + j];
        // An empty cluster keeps its old centre and adds nothing to move.
        const double next = count > 0 ? s / count : c;
        move = move + (next - c) * (next - c);
        c = next;
      }
    }
    ++*iterations;
    int changed = 0;
    for (int i = 0; i < N; ++i) {
      // Relabelling follows the centre update, so the returned labels belong to the returned
      // centres.
      const int l = nearest(X, N, p, K, i, centers);
      changed += l != labels[i];
      labels[i] = l;
    }
    if (changed == 0 || move <= limit) break;
  }
  return 0;
}

int kmeans_weighted(const std::vector<double>& X, int N, int p, int K, const std::vector<double>& u,
                    const std::vector<double>& w, double tol, int max_iter, std::vector<int>& labels,
                    std::vector<double>& centers, int* iterations) {
  *iterations = 0;
  centers.assign(static_cast<std::size_t>(K) * p, 0.0);
  auto take = [&](int i, int k) {
    for (int j = 0; j < p; ++j) centers[static_cast<std::size_t>(k) * p + j] = X[static_cast<std::size_t>(j) * N + i];
  };
  double wt = 0.0;
  for (int i = 0; i < N; ++i) wt = wt + w[i];
  int first = -1;
  double run0 = 0.0;
  for (int i = 0; i < N && first < 0; ++i) {
    run0 = run0 + w[i];
    // For w = {1, 0, 3} and u[0] = 0.25 the threshold is 1; the running sums 1, 1, 4 pick row 2,
    // and the zero-weight row is passed over.
    if (run0 > u[0] * wt) first = i;
  }
  // Falls back to the last row with positive weight, so at least one such row is required.
  for (int i = N - 1; i >= 0 && first < 0; --i)
    if (w[i] > 0.0) first = i;
  take(first, 0);
  std::vector<double> D(N);
  for (int i = 0; i < N; ++i) D[i] = w[i] * distance(X, N, p, i, &centers[0]);
  for (int m = 1; m < K; ++m) {
    double total = 0.0;
    for (int i = 0; i < N; ++i) total = total + D[i];
    if (!std::isfinite(total)) return 2;
    if (!(total > 0.0)) return 1;
    const double target = u[m] * total;
    int pick = -1;
    double run = 0.0;
    for (int i = 0; i < N && pick < 0; ++i) {
      run = run + D[i];
      if (run > target) pick = i;
    }
    for (int i = N - 1; i >= 0 && pick < 0; --i)
      if (D[i] > 0.0) pick = i;
    take(pick, m);
    for (int i = 0; i < N; ++i) {
      // D already holds weighted values, so both sides carry the same factor w[i] and the smaller
      // one still marks the nearer centre.
      const double d = w[i] * distance(X, N, p, i, &centers[static_cast<std::size_t>(m) * p]);
      if (d < D[i]) D[i] = d;
    }
  }
  labels.assign(N, 0);
  // Weights play no part in the assignment, since one factor per point cannot change which centre
  // is nearest.
  for (int i = 0; i < N; ++i) labels[i] = nearest(X, N, p, K, i, centers);
  double limit = 0.0;
  if (tol > 0.0) {
    double v = 0.0;
    for (int j = 0; j < p; ++j) {
      double s = 0.0;
      for (int i = 0; i < N; ++i) s = s + X[static_cast<std::size_t>(j) * N + i];
      // The movement limit uses unweighted column means and variances, as in kmeans.
      const double mean = s / N;
      double q = 0.0;
      for (int i = 0; i < N; ++i) {
        const double t = X[static_cast<std::size_t>(j) * N + i] - mean;
        q = q + t * t;
      }
      v = v + q / N;
    }
    limit = tol * (v / p);
  }
  while (*iterations < max_iter) {
    double move = 0.0;
    for (int k = 0; k < K; ++k) {
      double mass = 0.0;
      for (int i = 0; i < N; ++i)
        if (labels[i] == k) mass = mass + w[i];
      for (int j = 0; j < p; ++j) {
        double s = 0.0;
        for (int i = 0; i < N; ++i)
          if (labels[i] == k) s = s + w[i] * X[static_cast<std::size_t>(j) * N + i];
        double& c = centers[static_cast<std::size_t>(k) * p + j];
        // The mass is also zero when a cluster holds only zero-weight points; its centre then
        // stays put.
        const double next = mass > 0.0 ? s / mass : c;
        move = move + (next - c) * (next - c);
        c = next;
      }
    }
    ++*iterations;
    int changed = 0;
    for (int i = 0; i < N; ++i) {
      const int l = nearest(X, N, p, K, i, centers);
      changed += l != labels[i];
      labels[i] = l;
    }
    if (changed == 0 || move <= limit) break;
  }
  return 0;
}

}  // namespace qvref
