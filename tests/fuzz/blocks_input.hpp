// Product-emission models for the harnesses of the blocks' entries: a
// description (an optional Gaussian lead of any family, categorical columns,
// Poisson counts; now and then a broken one), steps with codes and counts that
// are mostly levels and whole numbers, flat parameters in the host's layout,
// and a prior laid out as the constrained learner takes it.
#ifndef QUORVEL_FUZZ_BLOCKS_INPUT_HPP
#define QUORVEL_FUZZ_BLOCKS_INPUT_HPP

#include <vector>

#include "fuzz_input.hpp"

namespace qvfuzz {

struct BlockModel {
  int K = 1, p = 0, pg = 0, family = 0, nblocks = 0, levels = 0;
  std::vector<int> blocks, kinds;     // kinds: each column's block kind
  std::vector<int> column_levels;     // each column's levels (categorical), else 0
  std::vector<double> par, prior;     // flat parameters; concentrations, shape, rate, then the Gaussian prior

  BlockModel(Bytes& in, int K_) : K(K_) {
    pg = in.in(0, 2);
    family = in.in(0, 3);
    if (pg > 0) add(0, pg, family);
    const int ncat = in.in(pg > 0 ? 0 : 1, 2), npois = in.in(0, 1);
    for (int c = 0; c < ncat; ++c) add(1, 1, in.in(1, 3));
    if (npois > 0) add(2, in.in(1, 2), 0);
    // Parameters: the Gaussian block's K x pg means and covariances (full K pg pg,
    // diag K pg, spherical K, tied pg pg), each level table K x L, the rates K x m.
    if (pg > 0) {
      for (int i = 0; i < K * pg; ++i) par.push_back(in.value());
      const int n = family == 0 ? K * pg * pg : family == 1 ? K * pg : family == 2 ? K : pg * pg;
      const bool square = family == 0 || family == 3;
      const int mats = family == 0 ? K : 1;
      const std::size_t at = par.size();
      par.resize(at + static_cast<std::size_t>(n), 0.0);
      if (square)
        for (int k = 0; k < mats; ++k)
          for (int a = 0; a < pg; ++a)
            for (int b = 0; b < pg; ++b) {
              double& v = par[at + static_cast<std::size_t>(k + a * mats + b * mats * pg)];
              v = a == b ? 0.5 + in.byte() / 16.0 : 0.0;
            }
      else
        for (int i = 0; i < n; ++i) par[at + static_cast<std::size_t>(i)] = 0.25 + in.byte() / 16.0;
      if (in.byte() % 8 == 0) par[at + static_cast<std::size_t>(in.in(0, n - 1))] = in.value();
    }
    for (int b = pg > 0 ? 1 : 0; b < nblocks; ++b) {
      const int* d = &blocks[static_cast<std::size_t>(4 * b)];
      if (d[0] == 1) {
        const std::size_t at = par.size();
        par.resize(at + static_cast<std::size_t>(K * d[3]), 0.0);
        for (int k = 0; k < K; ++k) fill_probabilities(in, d[3], par.data() + at + k, K);
      } else {
        for (int i = 0; i < K * d[2]; ++i) par.push_back(in.byte() % 8 == 0 ? in.value() : in.byte() / 16.0);
      }
    }
    // The prior: concentrations >= 1, shape >= 1, rate >= 0 (now and then any
    // value), then kappa, nu > pg - 1, the mean and a positive definite scale.
    for (int l = 0; l < levels; ++l) prior.push_back(1.0 + in.byte() / 32.0);
    prior.push_back(1.0 + in.byte() / 32.0);
    prior.push_back(in.byte() / 32.0);
    if (!prior.empty() && in.byte() % 8 == 0) prior[static_cast<std::size_t>(in.in(0, static_cast<int>(prior.size()) - 1))] = in.value();
    prior.push_back(in.byte() % 4 == 0 ? 0.0 : in.byte() / 64.0);
    prior.push_back(pg + 1.0 + in.byte() / 32.0);
    for (int j = 0; j < pg; ++j) prior.push_back(in.value());
    const int sz = family == 0 || family == 3 ? pg * pg : family == 1 ? pg : 1;
    for (int i = 0; i < sz; ++i) prior.push_back(0.0);
    double* S = prior.data() + prior.size() - sz;
    if (sz == pg * pg)
      for (int a = 0; a < pg; ++a) S[a * pg + a] = 0.5 + in.byte() / 32.0;
    else
      for (int i = 0; i < sz; ++i) S[i] = 0.5 + in.byte() / 32.0;
    if (pg > 0 && in.byte() % 8 == 0) S[0] = in.value();
    // Now and then a description the entries must refuse: an unknown kind, a
    // block that does not start where the one before it ends, no columns.
    if (in.byte() % 16 == 0) {
      int* d = &blocks[static_cast<std::size_t>(4 * in.in(0, nblocks - 1))];
      const int field = in.in(0, 2);
      if (field == 0) d[0] = 5;
      else if (field == 1) d[1] = d[1] + 1;
      else d[2] = 0;
      broken = true;
    }
  }
  bool broken = false;

  // Step t's values, column by column: Gaussian values, level codes, counts.
  void fill_steps(Bytes& in, int T, double* X) const {
    for (int j = 0; j < p; ++j)
      for (int t = 0; t < T; ++t) {
        double& x = X[t + static_cast<long long>(j) * T];
        if (kinds[static_cast<std::size_t>(j)] == 0 || in.byte() % 16 == 0) x = in.value();
        else if (kinds[static_cast<std::size_t>(j)] == 1) x = in.in(0, column_levels[static_cast<std::size_t>(j)] - 1);
        else x = in.in(0, 9);
      }
  }

 private:
  void add(int kind, int cols, int setting) {
    blocks.insert(blocks.end(), {kind, p, cols, setting});
    for (int c = 0; c < cols; ++c) {
      kinds.push_back(kind);
      column_levels.push_back(kind == 1 ? setting : 0);
    }
    if (kind == 1) levels += setting;
    p += cols;
    ++nblocks;
  }
};

}  // namespace qvfuzz

#endif  // QUORVEL_FUZZ_BLOCKS_INPUT_HPP
