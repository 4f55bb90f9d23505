// R's start-up routine for the package: registers the host entries with their exact types.
#include <new>

#include "toolkit/internal.hpp"

#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "da/entropy.h"
#include "da/log_posterior.h"
#include "quorvel.h"
#include "learn/kmeans.h"
#include "learn/learner.h"
#include "learn/r_watch.h"
#include "rhost.h"
#include "gmm/family_learner.h"

namespace {

// A failed allocation inside the library becomes the R condition
// quorvel_memory_error, raised by the package's qv_memory_error() with the
// bytes that were asked for. Called only once every native owner is gone.
[[noreturn]] void raise_memory_error(double bytes) {
  SEXP ns = PROTECT(R_FindNamespace(Rf_mkString("quorvel")));
  SEXP call = PROTECT(Rf_lang2(Rf_install("qv_memory_error"), Rf_ScalarReal(bytes)));
  Rf_eval(call, ns);
  UNPROTECT(2);
  Rf_error("not enough memory");
}

// What R calls for each entry: the entry inside a boundary that catches the
// library's failed allocations (so no exception reaches R's C code, and an
// exported routine inside passes its failure here rather than answering with
// a status), then, with nothing of the library left on the stack, the error.
// The package's own entries (qv_*) report through R what the exported
// routines print for their native callers.
template <auto F, bool Package>
struct Guarded;
template <typename... A, void (*F)(A...), bool Package>
struct Guarded<F, Package> {
  static void call(A... a) {
    bool failed = false, other = false;
    double bytes = 0.0;
    {
      const quorvel::Boundary boundary;
      const quorvel::QuietFailures quiet(Package);
      try {
        F(a...);
      } catch (const std::bad_alloc& e) {
        failed = true;
        bytes = quorvel::requested_bytes(e);
      } catch (...) {
        other = true;  // none is thrown on purpose; R must not see one all the same
      }
    }
    if (failed) raise_memory_error(bytes);
    if (other) Rf_error("quorvel: an internal error ended the call");
  }
};
constexpr bool package_entry(const char* name) { return name[0] == 'q' && name[1] == 'v' && name[2] == '_'; }
#define QV_GUARDED(f) ((DL_FUNC)&Guarded<&f, package_entry(#f)>::call)

const R_NativePrimitiveArgType GMMrespR_t[] = {REALSXP, REALSXP, REALSXP, REALSXP, INTSXP, INTSXP,
                                               INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP};
const R_NativePrimitiveArgType GMMlearnR_t[] = {REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,
                                                INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP,
                                                REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,
                                                REALSXP, REALSXP, REALSXP, INTSXP};
const R_NativePrimitiveArgType QDAtest_t[] = {REALSXP, REALSXP, REALSXP, REALSXP,
                                              INTSXP,  INTSXP,  INTSXP,  INTSXP};

const R_NativePrimitiveArgType qv_gmm_resp_threads_t[] = {REALSXP, REALSXP, REALSXP, REALSXP, INTSXP, INTSXP,
                                                  INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP, INTSXP};
const R_NativePrimitiveArgType qv_lda_train_threads_t[] = {REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,
                                                   REALSXP, INTSXP,  REALSXP, REALSXP, REALSXP,
                                                   REALSXP, INTSXP,  INTSXP};
const R_NativePrimitiveArgType qv_qda_train_threads_t[] = {REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,
                                                   REALSXP, INTSXP,  REALSXP, REALSXP, REALSXP,
                                                   REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP};
const R_NativePrimitiveArgType qv_qda_test_threads_t[] = {REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,
                                                  INTSXP,  INTSXP,  INTSXP,  INTSXP};
const R_NativePrimitiveArgType qv_hmm_fwbk_threads_t[] = {REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
                                                  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP,
                                                  REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP};
const R_NativePrimitiveArgType qv_vec_sum_t[] = {REALSXP, INTSXP, REALSXP};
const R_NativePrimitiveArgType qv_covmat_inverse_t[] = {REALSXP, INTSXP, REALSXP, INTSXP};
const R_NativePrimitiveArgType qv_usable_cpus_t[] = {INTSXP};
const R_NativePrimitiveArgType qv_viterbi_t[] = {REALSXP, REALSXP, REALSXP, INTSXP,
                                                 INTSXP,  INTSXP,  REALSXP};
const R_NativePrimitiveArgType qv_viterbi_log_t[] = {REALSXP, REALSXP, REALSXP, INTSXP,
                                                     INTSXP,  INTSXP,  REALSXP};
const R_NativePrimitiveArgType qv_gmm_resp_log_t[] = {REALSXP, REALSXP, REALSXP, REALSXP,
                                                      INTSXP,  INTSXP,  INTSXP,  REALSXP,
                                                      REALSXP, INTSXP,  INTSXP};
const R_NativePrimitiveArgType qv_hmm_logobs_t[] = {REALSXP, REALSXP, REALSXP, INTSXP, INTSXP,
                                                    INTSXP,  REALSXP, INTSXP,  INTSXP};
const R_NativePrimitiveArgType qv_hmm_posterior_t[] = {REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,
                                                       INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, INTSXP};
const R_NativePrimitiveArgType qv_hmm_fwbk_log_t[] = {REALSXP, REALSXP, REALSXP, INTSXP, INTSXP,
                                                      REALSXP, REALSXP, REALSXP, INTSXP, INTSXP};
const R_NativePrimitiveArgType qv_lda_intercepts_t[] = {REALSXP, REALSXP, REALSXP,
                                                        INTSXP,  INTSXP,  REALSXP};
const R_NativePrimitiveArgType qv_qda_constants_t[] = {REALSXP, REALSXP, INTSXP, INTSXP, REALSXP};
const R_NativePrimitiveArgType qv_classification_entropy_t[] = {REALSXP, INTSXP, INTSXP, REALSXP, INTSXP};
const R_NativePrimitiveArgType qv_log_posterior_t[] = {REALSXP, REALSXP, INTSXP, INTSXP,
                                                       REALSXP, REALSXP, INTSXP, INTSXP};
const R_NativePrimitiveArgType HMMobsR_t[] = {REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,
                                              INTSXP,  INTSXP,  REALSXP, INTSXP,  INTSXP};
const R_NativePrimitiveArgType HMMfwbkR_t[] = {REALSXP, REALSXP, REALSXP, REALSXP, REALSXP,
                                               INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP,
                                               REALSXP, REALSXP, REALSXP, INTSXP};
const R_NativePrimitiveArgType HMMlearnR_t[] = {REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,
                                                INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP,
                                                REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  REALSXP,
                                                REALSXP, REALSXP, REALSXP, INTSXP};
// The exported learners' arguments, then threads, iterations, stop_reason, the
// two traces, their capacity, their two counts, the progress level and the rule.
const R_NativePrimitiveArgType qv_learn_gmm_t[] = {REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP,
                                                   REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,
                                                   INTSXP,  REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,
                                                   INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,
                                                   INTSXP};
const R_NativePrimitiveArgType qv_learn_hmm_t[] = {REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,
                                                   INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP,
                                                   REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  REALSXP,
                                                   REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,
                                                   INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,
                                                   INTSXP};
const R_NativePrimitiveArgType LDAtrain_t[] = {REALSXP, INTSXP,  INTSXP,  INTSXP,
                                               INTSXP,  REALSXP, INTSXP,  REALSXP,
                                               REALSXP, REALSXP, REALSXP, INTSXP};
const R_NativePrimitiveArgType QDAtrain_t[] = {REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,
                                               REALSXP, INTSXP,  REALSXP, REALSXP, REALSXP,
                                               REALSXP, REALSXP, INTSXP,  INTSXP};
// The covariance families' entries (gmm/family_learner.h).
const R_NativePrimitiveArgType qv_gmm_family_learn_t[] = {
    REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP, INTSXP,  REALSXP, REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP, REALSXP, REALSXP, REALSXP, INTSXP,
    INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, INTSXP, INTSXP,  INTSXP,  INTSXP, INTSXP};
const R_NativePrimitiveArgType qv_hmm_family_learn_t[] = {
    REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP,
    REALSXP, REALSXP, REALSXP, REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, REALSXP,
    REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP, INTSXP};
const R_NativePrimitiveArgType qv_gmm_family_resp_t[] = {REALSXP, REALSXP, INTSXP,  REALSXP,
                                                         REALSXP, INTSXP,  INTSXP,  INTSXP,
                                                         REALSXP, REALSXP, INTSXP,  INTSXP};
const R_NativePrimitiveArgType qv_kmeans_t[] = {REALSXP, INTSXP, INTSXP, INTSXP, REALSXP, REALSXP,
                                                INTSXP,  INTSXP, INTSXP, REALSXP, INTSXP, INTSXP};

const R_CMethodDef c_methods[] = {
    {"GMMrespR", QV_GUARDED(GMMrespR), 11, const_cast<R_NativePrimitiveArgType*>(GMMrespR_t)},
    {"GMMlearnR", QV_GUARDED(GMMlearnR), 19, const_cast<R_NativePrimitiveArgType*>(GMMlearnR_t)},
    {"HMMobsR", QV_GUARDED(HMMobsR), 11, const_cast<R_NativePrimitiveArgType*>(HMMobsR_t)},
    {"HMMfwbkR", QV_GUARDED(HMMfwbkR), 14, const_cast<R_NativePrimitiveArgType*>(HMMfwbkR_t)},
    {"HMMlearnR", QV_GUARDED(HMMlearnR), 22, const_cast<R_NativePrimitiveArgType*>(HMMlearnR_t)},
    {"QDAtest", QV_GUARDED(QDAtest), 8, const_cast<R_NativePrimitiveArgType*>(QDAtest_t)},
    {"qv_gmm_resp_threads", QV_GUARDED(qv_gmm_resp_threads), 12, const_cast<R_NativePrimitiveArgType*>(qv_gmm_resp_threads_t)},
    {"qv_lda_train_threads", QV_GUARDED(qv_lda_train_threads), 13, const_cast<R_NativePrimitiveArgType*>(qv_lda_train_threads_t)},
    {"qv_qda_train_threads", QV_GUARDED(qv_qda_train_threads), 15, const_cast<R_NativePrimitiveArgType*>(qv_qda_train_threads_t)},
    {"qv_qda_test_threads", QV_GUARDED(qv_qda_test_threads), 9, const_cast<R_NativePrimitiveArgType*>(qv_qda_test_threads_t)},
    {"qv_hmm_fwbk_threads", QV_GUARDED(qv_hmm_fwbk_threads), 15, const_cast<R_NativePrimitiveArgType*>(qv_hmm_fwbk_threads_t)},
    {"qv_vec_sum", QV_GUARDED(qv_vec_sum), 3, const_cast<R_NativePrimitiveArgType*>(qv_vec_sum_t)},
    {"qv_covmat_inverse", QV_GUARDED(qv_covmat_inverse), 4,
     const_cast<R_NativePrimitiveArgType*>(qv_covmat_inverse_t)},
    {"qv_usable_cpus", QV_GUARDED(qv_usable_cpus), 1, const_cast<R_NativePrimitiveArgType*>(qv_usable_cpus_t)},
    {"qv_viterbi", QV_GUARDED(qv_viterbi), 7, const_cast<R_NativePrimitiveArgType*>(qv_viterbi_t)},
    {"qv_viterbi_log", QV_GUARDED(qv_viterbi_log), 7,
     const_cast<R_NativePrimitiveArgType*>(qv_viterbi_log_t)},
    {"qv_gmm_resp_log", QV_GUARDED(qv_gmm_resp_log), 11,
     const_cast<R_NativePrimitiveArgType*>(qv_gmm_resp_log_t)},
    {"qv_hmm_logobs", QV_GUARDED(qv_hmm_logobs), 9, const_cast<R_NativePrimitiveArgType*>(qv_hmm_logobs_t)},
    {"qv_hmm_posterior", QV_GUARDED(qv_hmm_posterior), 12,
     const_cast<R_NativePrimitiveArgType*>(qv_hmm_posterior_t)},
    {"qv_hmm_fwbk_log", QV_GUARDED(qv_hmm_fwbk_log), 10,
     const_cast<R_NativePrimitiveArgType*>(qv_hmm_fwbk_log_t)},
    {"qv_lda_intercepts", QV_GUARDED(qv_lda_intercepts), 6,
     const_cast<R_NativePrimitiveArgType*>(qv_lda_intercepts_t)},
    {"qv_qda_constants", QV_GUARDED(qv_qda_constants), 5,
     const_cast<R_NativePrimitiveArgType*>(qv_qda_constants_t)},
    {"qv_log_posterior", QV_GUARDED(qv_log_posterior), 8,
     const_cast<R_NativePrimitiveArgType*>(qv_log_posterior_t)},
    {"qv_classification_entropy", QV_GUARDED(qv_classification_entropy), 5,
     const_cast<R_NativePrimitiveArgType*>(qv_classification_entropy_t)},
    {"qv_learn_gmm", QV_GUARDED(qv_learn_gmm), 29, const_cast<R_NativePrimitiveArgType*>(qv_learn_gmm_t)},
    {"qv_learn_hmm", QV_GUARDED(qv_learn_hmm), 32, const_cast<R_NativePrimitiveArgType*>(qv_learn_hmm_t)},
    {"LDAtrain", QV_GUARDED(LDAtrain), 12, const_cast<R_NativePrimitiveArgType*>(LDAtrain_t)},
    {"QDAtrain", QV_GUARDED(QDAtrain), 14, const_cast<R_NativePrimitiveArgType*>(QDAtrain_t)},
    {"qv_gmm_family_learn", QV_GUARDED(qv_gmm_family_learn), 30,
     const_cast<R_NativePrimitiveArgType*>(qv_gmm_family_learn_t)},
    {"qv_hmm_family_learn", QV_GUARDED(qv_hmm_family_learn), 34,
     const_cast<R_NativePrimitiveArgType*>(qv_hmm_family_learn_t)},
    {"qv_gmm_family_resp", QV_GUARDED(qv_gmm_family_resp), 12,
     const_cast<R_NativePrimitiveArgType*>(qv_gmm_family_resp_t)},
    {"qv_kmeans", QV_GUARDED(qv_kmeans), 12, const_cast<R_NativePrimitiveArgType*>(qv_kmeans_t)},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

extern "C" attribute_visible void R_init_quorvel(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
  qv_watch_from_r();
}
