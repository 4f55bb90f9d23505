// R's start-up routine for the package: registers the host entries with their exact types.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "da/entropy.h"
#include "da/log_posterior.h"
#include "learn/criteria.h"
#include "quorvel.h"
#include "learn/kmeans.h"
#include "learn/learner.h"
#include "learn/r_watch.h"
#include "rhost.h"
#include "gmm/family_learner.h"

namespace {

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
// The reported numbers and start statistics (learn/criteria.h).
const R_NativePrimitiveArgType qv_criteria_t[] = {REALSXP, REALSXP, INTSXP,  REALSXP, REALSXP,
                                                  INTSXP,  REALSXP, REALSXP, REALSXP};
const R_NativePrimitiveArgType qv_proportions_t[] = {REALSXP, INTSXP, REALSXP};
const R_NativePrimitiveArgType qv_column_means_t[] = {REALSXP, INTSXP, INTSXP, REALSXP};
const R_NativePrimitiveArgType qv_project_covariances_t[] = {REALSXP, REALSXP, INTSXP, INTSXP,
                                                             INTSXP,  REALSXP, INTSXP};
const R_NativePrimitiveArgType qv_sequence_loglik_t[] = {REALSXP, INTSXP,  INTSXP, REALSXP,
                                                         INTSXP,  REALSXP, REALSXP};
const R_NativePrimitiveArgType qv_log_each_t[] = {REALSXP, INTSXP, REALSXP};
const R_NativePrimitiveArgType qv_affine_rows_t[] = {REALSXP, INTSXP, INTSXP, REALSXP, REALSXP, REALSXP};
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
    {"GMMrespR", (DL_FUNC)&GMMrespR, 11, const_cast<R_NativePrimitiveArgType*>(GMMrespR_t)},
    {"GMMlearnR", (DL_FUNC)&GMMlearnR, 19, const_cast<R_NativePrimitiveArgType*>(GMMlearnR_t)},
    {"HMMobsR", (DL_FUNC)&HMMobsR, 11, const_cast<R_NativePrimitiveArgType*>(HMMobsR_t)},
    {"HMMfwbkR", (DL_FUNC)&HMMfwbkR, 14, const_cast<R_NativePrimitiveArgType*>(HMMfwbkR_t)},
    {"HMMlearnR", (DL_FUNC)&HMMlearnR, 22, const_cast<R_NativePrimitiveArgType*>(HMMlearnR_t)},
    {"QDAtest", (DL_FUNC)&QDAtest, 8, const_cast<R_NativePrimitiveArgType*>(QDAtest_t)},
    {"qv_gmm_resp_threads", (DL_FUNC)&qv_gmm_resp_threads, 12, const_cast<R_NativePrimitiveArgType*>(qv_gmm_resp_threads_t)},
    {"qv_lda_train_threads", (DL_FUNC)&qv_lda_train_threads, 13, const_cast<R_NativePrimitiveArgType*>(qv_lda_train_threads_t)},
    {"qv_qda_train_threads", (DL_FUNC)&qv_qda_train_threads, 15, const_cast<R_NativePrimitiveArgType*>(qv_qda_train_threads_t)},
    {"qv_qda_test_threads", (DL_FUNC)&qv_qda_test_threads, 9, const_cast<R_NativePrimitiveArgType*>(qv_qda_test_threads_t)},
    {"qv_hmm_fwbk_threads", (DL_FUNC)&qv_hmm_fwbk_threads, 15, const_cast<R_NativePrimitiveArgType*>(qv_hmm_fwbk_threads_t)},
    {"qv_vec_sum", (DL_FUNC)&qv_vec_sum, 3, const_cast<R_NativePrimitiveArgType*>(qv_vec_sum_t)},
    {"qv_covmat_inverse", (DL_FUNC)&qv_covmat_inverse, 4,
     const_cast<R_NativePrimitiveArgType*>(qv_covmat_inverse_t)},
    {"qv_usable_cpus", (DL_FUNC)&qv_usable_cpus, 1, const_cast<R_NativePrimitiveArgType*>(qv_usable_cpus_t)},
    {"qv_viterbi", (DL_FUNC)&qv_viterbi, 7, const_cast<R_NativePrimitiveArgType*>(qv_viterbi_t)},
    {"qv_viterbi_log", (DL_FUNC)&qv_viterbi_log, 7,
     const_cast<R_NativePrimitiveArgType*>(qv_viterbi_log_t)},
    {"qv_gmm_resp_log", (DL_FUNC)&qv_gmm_resp_log, 11,
     const_cast<R_NativePrimitiveArgType*>(qv_gmm_resp_log_t)},
    {"qv_hmm_logobs", (DL_FUNC)&qv_hmm_logobs, 9, const_cast<R_NativePrimitiveArgType*>(qv_hmm_logobs_t)},
    {"qv_hmm_posterior", (DL_FUNC)&qv_hmm_posterior, 12,
     const_cast<R_NativePrimitiveArgType*>(qv_hmm_posterior_t)},
    {"qv_hmm_fwbk_log", (DL_FUNC)&qv_hmm_fwbk_log, 10,
     const_cast<R_NativePrimitiveArgType*>(qv_hmm_fwbk_log_t)},
    {"qv_lda_intercepts", (DL_FUNC)&qv_lda_intercepts, 6,
     const_cast<R_NativePrimitiveArgType*>(qv_lda_intercepts_t)},
    {"qv_qda_constants", (DL_FUNC)&qv_qda_constants, 5,
     const_cast<R_NativePrimitiveArgType*>(qv_qda_constants_t)},
    {"qv_log_posterior", (DL_FUNC)&qv_log_posterior, 8,
     const_cast<R_NativePrimitiveArgType*>(qv_log_posterior_t)},
    {"qv_criteria", (DL_FUNC)&qv_criteria, 9, const_cast<R_NativePrimitiveArgType*>(qv_criteria_t)},
    {"qv_proportions", (DL_FUNC)&qv_proportions, 3, const_cast<R_NativePrimitiveArgType*>(qv_proportions_t)},
    {"qv_column_means", (DL_FUNC)&qv_column_means, 4, const_cast<R_NativePrimitiveArgType*>(qv_column_means_t)},
    {"qv_project_covariances", (DL_FUNC)&qv_project_covariances, 7,
     const_cast<R_NativePrimitiveArgType*>(qv_project_covariances_t)},
    {"qv_sequence_loglik", (DL_FUNC)&qv_sequence_loglik, 7,
     const_cast<R_NativePrimitiveArgType*>(qv_sequence_loglik_t)},
    {"qv_log_each", (DL_FUNC)&qv_log_each, 3, const_cast<R_NativePrimitiveArgType*>(qv_log_each_t)},
    {"qv_affine_rows", (DL_FUNC)&qv_affine_rows, 6, const_cast<R_NativePrimitiveArgType*>(qv_affine_rows_t)},
    {"qv_classification_entropy", (DL_FUNC)&qv_classification_entropy, 5,
     const_cast<R_NativePrimitiveArgType*>(qv_classification_entropy_t)},
    {"qv_learn_gmm", (DL_FUNC)&qv_learn_gmm, 29, const_cast<R_NativePrimitiveArgType*>(qv_learn_gmm_t)},
    {"qv_learn_hmm", (DL_FUNC)&qv_learn_hmm, 32, const_cast<R_NativePrimitiveArgType*>(qv_learn_hmm_t)},
    {"LDAtrain", (DL_FUNC)&LDAtrain, 12, const_cast<R_NativePrimitiveArgType*>(LDAtrain_t)},
    {"QDAtrain", (DL_FUNC)&QDAtrain, 14, const_cast<R_NativePrimitiveArgType*>(QDAtrain_t)},
    {"qv_gmm_family_learn", (DL_FUNC)&qv_gmm_family_learn, 30,
     const_cast<R_NativePrimitiveArgType*>(qv_gmm_family_learn_t)},
    {"qv_hmm_family_learn", (DL_FUNC)&qv_hmm_family_learn, 34,
     const_cast<R_NativePrimitiveArgType*>(qv_hmm_family_learn_t)},
    {"qv_gmm_family_resp", (DL_FUNC)&qv_gmm_family_resp, 12,
     const_cast<R_NativePrimitiveArgType*>(qv_gmm_family_resp_t)},
    {"qv_kmeans", (DL_FUNC)&qv_kmeans, 12, const_cast<R_NativePrimitiveArgType*>(qv_kmeans_t)},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

extern "C" attribute_visible void R_init_quorvel(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
  qv_watch_from_r();
}
