// Native helpers of the R package only: registered with R, never exported.
#include "toolkit/internal.hpp"
#include "toolkit/factor.hpp"

#include "package.h"

#ifdef __linux__
#include <sched.h>

#include <cerrno>
#endif

extern "C" {

// The library's own sum of x, so R-side totals (log-likelihoods) carry the
// same bits as the library's: R's sum() accumulates in long double.
void qv_vec_sum(double* x, int* pn, double* out) { *out = vec_sum(*pn, x); }

// The library's inverse of one p x p matrix (column-major), with its status:
// the same inversion the trainers use internally (toolkit/factor.hpp).
void qv_covmat_inverse(double* S, int* pp, double* S_inv, int* status) {
  const int p = *pp;
  quorvel::OwnedMatrix Sm(p, p);
  cp_vec_mat(p, p, S, Sm.get());
  *status = quorvel::cov_inverse(p, Sm.get(), Sm.get());
  if (*status == 0) cp_mat_vec(p, p, Sm.get(), S_inv);
}

// The package's own Cholesky factor of one p x p matrix (column-major), with
// its status: R written only when S is positive definite.
void qv_cholesky(double* S, int* pp, double* R, int* status) {
  const int p = *pp;
  quorvel::OwnedVector F(p * p);
  *status = quorvel::cholesky_upper(p, S, F.get()) == 0 ? 0 : 1;
  if (*status == 0) cp_vec_vec(p * p, F.get(), R);
}

// The number of CPUs this process may run on (its affinity mask, which
// taskset, cgroups' cpusets and batch schedulers narrow), or 0 where the
// system has no such mask or does not say. The mask is sized up until it
// holds every CPU the kernel knows of.
void qv_usable_cpus(int* n) {
  *n = 0;
#ifdef __linux__
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      *n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return;
    }
    CPU_FREE(set);
    if (errno != EINVAL) return;
  }
#endif
}

}  // extern "C"
