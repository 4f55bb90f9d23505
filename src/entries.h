/* entries.h: the one list of the native routines the R package registers,
 * one QV_ENTRY(name, function) a line: the name R's .C calls, the function it
 * runs. init.cpp builds the registration table from it, with each entry's
 * argument count and types taken from the function's own declaration
 * (quorvel.h, package.h), so they cannot drift; a test checks that every entry
 * declared in package.h is listed here. */
QV_ENTRY("GMMrespR", GMMrespR)
QV_ENTRY("GMMlearnR", GMMlearnR)
QV_ENTRY("HMMobsR", HMMobsR)
QV_ENTRY("HMMfwbkR", HMMfwbkR)
QV_ENTRY("HMMlearnR", HMMlearnR)
QV_ENTRY("LDAtrain", LDAtrain)
QV_ENTRY("QDAtrain", QDAtrain)
QV_ENTRY("QDAtest", QDAtest)
QV_ENTRY("qv_gmm_resp_threads", qv_gmm_resp_threads)
QV_ENTRY("qv_lda_train_threads", qv_lda_train_threads)
QV_ENTRY("qv_qda_train_threads", qv_qda_train_threads)
QV_ENTRY("qv_qda_test_threads", qv_qda_test_threads)
QV_ENTRY("qv_hmm_fwbk_threads", qv_hmm_fwbk_threads)
QV_ENTRY("qv_vec_sum", qv_vec_sum)
QV_ENTRY("qv_covmat_inverse", qv_covmat_inverse)
QV_ENTRY("qv_usable_cpus", qv_usable_cpus)
QV_ENTRY("qv_viterbi", qv_viterbi)
QV_ENTRY("qv_viterbi_log", qv_viterbi_log)
QV_ENTRY("qv_gmm_resp_log", qv_gmm_resp_log)
QV_ENTRY("qv_hmm_logobs", qv_hmm_logobs)
QV_ENTRY("qv_hmm_posterior", qv_hmm_posterior)
QV_ENTRY("qv_hmm_fwbk_log", qv_hmm_fwbk_log)
QV_ENTRY("qv_lda_intercepts", qv_lda_intercepts)
QV_ENTRY("qv_qda_constants", qv_qda_constants)
QV_ENTRY("qv_log_posterior", qv_log_posterior)
QV_ENTRY("qv_gmm_family_resp", qv_gmm_family_resp)
QV_ENTRY("qv_gmm_family_resp_log", qv_gmm_family_resp_log)
QV_ENTRY("qv_hmm_family_obs", qv_hmm_family_obs)
QV_ENTRY("qv_hmm_family_posterior", qv_hmm_family_posterior)
QV_ENTRY("qv_hmm_family_fwbk", qv_hmm_family_fwbk)
/* The learners run under R's watch (learn/r_watch.cpp). */
QV_ENTRY("qv_learn_gmm", qv_learn_gmm_r)
QV_ENTRY("qv_learn_hmm", qv_learn_hmm_r)
