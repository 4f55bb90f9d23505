// The mixture-emission learner entry with the host's watch, as learn/learn.hpp declares the others.
#ifndef QUORVEL_HMM_MIXTURE_HPP
#define QUORVEL_HMM_MIXTURE_HPP

#include "learn/watch.hpp"

namespace quorvel {

// qv_learn_hmm_mixture (package.h) with the host's watch (null for none).
void learn_hmm_mixture_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val, int* seq_len,
                             int* seq_len_val, int* K, int* m, int* p, int* family, double* pi_init, double* A_init,
                             double* w_init, double* mu_init, double* cov_init, double* lambda, double* tol,
                             double* LLstop, int* min_iter, int* max_iter, int* debug, double* pi_out, double* A_out,
                             double* w_out, double* mu_out, double* cov_out, int* status, int* mix_status,
                             int* bad_state, int* bad_component, int* threads, int* iterations, int* stop_reason,
                             double* loglik_trace, double* val_trace, int* trace_cap, int* n_trace, int* n_val_trace,
                             int* progress, int* rule);

// qv_learn_hmm_mixture_constrained (package.h) with the host's watch.
void learn_hmm_mixture_constrained_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val,
                                         int* seq_len, int* seq_len_val, int* K, int* m, int* p, int* family,
                                         double* pi_init, double* A_init, double* w_init, double* mu_init,
                                         double* cov_init, double* lambda, double* tol, double* LLstop, int* min_iter,
                                         int* max_iter, int* debug, double* pi_out, double* A_out, double* w_out,
                                         double* mu_out, double* cov_out, int* status, int* mix_status,
                                         int* bad_state, int* bad_component, int* threads, int* iterations,
                                         int* stop_reason, double* loglik_trace, double* val_trace, int* trace_cap,
                                         int* n_trace, int* n_val_trace, int* progress, int* rule,
                                         double* case_weights, int* has_weights, int* fixed);

// qv_learn_hmm_mixture_map (package.h) with the host's watch.
void learn_hmm_mixture_map_entry(const HostWatch* host, double* X, double* Xval, int* nseq, int* nseq_val,
                                 int* seq_len, int* seq_len_val, int* K, int* m, int* p, int* family, double* pi_init,
                                 double* A_init, double* w_init, double* mu_init, double* cov_init, double* lambda,
                                 double* tol, double* LLstop, int* min_iter, int* max_iter, int* debug,
                                 double* pi_out, double* A_out, double* w_out, double* mu_out, double* cov_out,
                                 int* status, int* mix_status, int* bad_state, int* bad_component, int* threads,
                                 int* iterations, int* stop_reason, double* loglik_trace, double* val_trace,
                                 int* trace_cap, int* n_trace, int* n_val_trace, int* progress, int* rule,
                                 double* case_weights, int* has_weights, int* fixed, double* map_par,
                                 double* map_mean, double* map_scale);

}  // namespace quorvel

#endif  // QUORVEL_HMM_MIXTURE_HPP
