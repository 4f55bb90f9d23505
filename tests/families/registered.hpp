// The registered covariance families as the tests iterate them, and each
// family's parameters picked by their shape among the three a test keeps.
#ifndef QUORVEL_TEST_REGISTERED_FAMILIES_HPP
#define QUORVEL_TEST_REGISTERED_FAMILIES_HPP

#include <vector>

#include "density/family.hpp"

namespace qvtest {

// Every registered family (not full), in ascending code.
inline std::vector<quorvel::Family> registered_families() {
  std::vector<quorvel::Family> fs;
  for (const quorvel::RegisteredFamily& f : quorvel::registered_families()) fs.push_back(static_cast<quorvel::Family>(f.code));
  return fs;
}

// Those whose parameters are per component (not shared by every component).
inline std::vector<quorvel::Family> per_component_families() {
  std::vector<quorvel::Family> fs;
  for (quorvel::Family f : registered_families())
    if (quorvel::covariance_family(f).rows(3, 2) == 3) fs.push_back(f);
  return fs;
}

inline const char* family_name(quorvel::Family f) {
  for (const quorvel::RegisteredFamily& r : quorvel::registered_families())
    if (r.code == static_cast<int>(f)) return r.name;
  return "?";
}

// What a family's parameters are, by their shape: one p x p matrix shared by
// every component (a covariance), K x p (variances), or K x 1 (one variance
// per component).
enum class ParShape { shared, per_dimension, per_component };
inline ParShape par_shape(quorvel::Family f) {
  const quorvel::CovarianceFamily& s = quorvel::covariance_family(f);
  if (s.rows(3, 2) != 3) return ParShape::shared;
  return s.columns(3, 2) == 2 ? ParShape::per_dimension : ParShape::per_component;
}

// The rows of family f's parameters among the three shapes a test keeps.
template <class T>
T family_par(quorvel::Family f, T var, T sph, T tied) {
  const ParShape s = par_shape(f);
  return s == ParShape::per_dimension ? var : (s == ParShape::per_component ? sph : tied);
}

}  // namespace qvtest

#endif  // QUORVEL_TEST_REGISTERED_FAMILIES_HPP
