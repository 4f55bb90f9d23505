/* quorvel.h: every routine the library exports, under its plain name.
 *
 * Arrays are plain pointers and carry no sizes: every routine takes its sizes
 * first. A Vector is one block of doubles; a Matrix is a block of row
 * pointers, each row its own block; an Array3 is a block of slice pointers,
 * each slice a Matrix. A row view (the address of an element, a row slot or a
 * slice slot inside another array) is accepted wherever its type is, and owns
 * nothing. Host entries (the routines whose every argument is a pointer) take
 * the column-major flat arrays of R's .C interface. Statuses are int32: 0 is
 * success. No routine keeps state between calls. */
#ifndef QUORVEL_H
#define QUORVEL_H

#if defined(QUORVEL_BUILDING)
#define QV_API __attribute__((visibility("default")))
#else
#define QV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef double *Vector;   /* n doubles in one block */
typedef double **Matrix;  /* nrow row pointers, each row its own block */
typedef double ***Array3; /* d1 slice pointers, each slice a d2 x d3 Matrix */

/* ---- Statuses ----------------------------------------------------------------
 * The values each family of routines returns (or writes into *status), by
 * name; the numbers are fixed. Each routine's comment below says which it uses. */

/* covmat_inverse, covmat_inverse_inplace; covmat_eigenvals returns LAPACK's
 * INFO or QV_COV_NOT_FINITE. */
enum qv_cov_status { QV_COV_OK = 0, QV_COV_SINGULAR = 1, QV_COV_NOT_FINITE = -4 };
/* dmvnorm, GMM_resp, GMMrespR, GMM_learn, GMMlearnR. */
enum qv_gmm_status {
  QV_GMM_OK = 0,
  QV_GMM_REJECTED_COVARIANCE = 1, /* zero or infinite determinant, or no inverse; in GMM_learn also a non-finite log-likelihood */
  QV_GMM_ZERO_DENSITY = 2,        /* a point of zero density under every component */
  QV_GMM_EMPTY_COMPONENT = 3      /* a component with zero total responsibility, or no training points */
};
/* HMM_obs, HMMobsR, HMM_fwbk, HMMfwbkR, HMM_LL, HMM_learn, HMMlearnR. */
enum qv_hmm_status {
  QV_HMM_OK = 0,
  QV_HMM_REJECTED_COVARIANCE = 1, /* a state's covariance dmvnorm rejects */
  QV_HMM_ZERO_DENSITY = 2,        /* an observation of zero density under every state */
  QV_HMM_NO_STEPS = 3             /* a sequence shorter than 1 step, or no training sequence */
};
/* LDAtrain, QDAtrain. */
enum qv_da_status { QV_DA_OK = 0, QV_DA_SINGULAR = 1, QV_DA_BAD_LABEL = 2 };
/* Every routine below that takes memory of its own checks it (the allocators
 * make1D, make2D and make3D alone do not). When a request cannot be met, the
 * routine releases what it took and returns (or writes into *status)
 * QV_NO_MEMORY: the statuses of every family, and covmat_eigenvals (eig
 * untouched). covmat_det and covmat_logdet answer it as an eigenvalue failure
 * (the line and 0.0), cov_mat by leaving S, QDAtest by leaving labels. What a
 * routine writes in place as it works (GMM_resp's pi, logdens and flags,
 * HMMfwbkR's scale, the model GMM_learn and HMM_learn update, LDAtrain's and
 * QDAtrain's prior and score_const) may then hold part of its values; every
 * output a host entry copies back (resp, B, alpha, beta, gamma, xi, the *_out
 * arrays, mu, sigma, sigma_inv, coef) comes back as the caller passed it. */
enum qv_memory_status { QV_NO_MEMORY = -12 };

/* ---- Arrays and host layout conversion ----------------------------------
 * Allocators do not initialise elements and do not check malloc. Sizes of 0
 * or less allocate no row or slice; a negative size gives a null top block.
 * Release a Vector with free, a Matrix with free2D(nrow), an Array3 with
 * free3D(d1, d2). Copies move each element's 8 bytes unchanged (-0.0 and NaN
 * payloads survive); source and destination are distinct. Flat arrays are
 * column-major: (i, j) at i + j*nrow, (i, j, k) at i + j*d1 + k*d1*d2. */

/* A new block of n doubles. */
QV_API Vector make1D(int n);
/* A new nrow x ncol Matrix: the row-pointer block, then one block per row. */
QV_API Matrix make2D(int nrow, int ncol);
/* A new d1 x d2 x d3 Array3: the slice-pointer block, then each slice as make2D. */
QV_API Array3 make3D(int d1, int d2, int d3);
/* Releases rows 0..nrow-1 in order, then the row-pointer block; null does nothing. */
QV_API void free2D(Matrix M, int nrow);
/* Releases each slice's d2 rows and row block, then the slice block; null does nothing. */
QV_API void free3D(Array3 cube, int d1, int d2);
/* v[i] = value for i < n. */
QV_API void cp_const_vec(int n, double value, Vector v);
/* dst[i] = src[i]. */
QV_API void cp_vec_vec(int n, Vector src, Vector dst);
/* dst[i][j] = src[i][j]. */
QV_API void cp_mat_mat(int nrow, int ncol, Matrix src, Matrix dst);
/* dst[i][j][k] = src[i][j][k]. */
QV_API void cp_3D_3D(int d1, int d2, int d3, Array3 src, Array3 dst);
/* Writes the whole n x n M: value (as a double) on the diagonal, 0.0 elsewhere; reserved is not read. */
QV_API void cp_diag_mat(int n, int reserved, int value, Matrix M);
/* M[i][j] = flat[i + j*nrow]. */
QV_API void cp_vec_mat(int nrow, int ncol, Vector flat, Matrix M);
/* flat[i + j*nrow] = M[i][j]. */
QV_API void cp_mat_vec(int nrow, int ncol, Matrix M, Vector flat);
/* cube[i][j][k] = flat[i + j*d1 + k*d1*d2]. */
QV_API void cp_vec_3D(int d1, int d2, int d3, Vector flat, Array3 cube);
/* flat[i + j*d1 + k*d1*d2] = cube[i][j][k]. */
QV_API void cp_3D_vec(int d1, int d2, int d3, Array3 cube, Vector flat);

/* ---- Kernels and printers ------------------------------------------------
 * Every sum starts at +0.0 and adds its terms in ascending index order; no
 * multiply-add is fused. Element-wise routines read an index before writing
 * it, so their result may be an input. Sizes of 0 or less write nothing,
 * except the 0.0 results of mult_mat_mat and mult_mat_vec. */

/* Returns the sum of v[i]. */
QV_API double vec_sum(int n, Vector v);
/* Returns the sum of x[i]*y[i]. */
QV_API double dot_vec_vec(int n, Vector x, Vector y);
/* v[i] = v[i]*c. */
QV_API void mult_const_vec(int n, double c, Vector v);
/* M[i][j] = M[i][j]*c. */
QV_API void mult_const_mat(int nrow, int ncol, double c, Matrix M);
/* z[i] = x[i]*y[i]. */
QV_API void mult_vec_vec(int n, Vector x, Vector y, Vector z);
/* M3[i][j] = M1[i][j]*M2[i][j], the element-wise product. */
QV_API void mult_mat_mat_ntr(int nrow, int ncol, Matrix M1, Matrix M2, Matrix M3);
/* z[i] = x[i]*c1 + y[i]*c2. */
QV_API void add_vec_vec(int n, double c1, double c2, Vector x, Vector y, Vector z);
/* M3[i][j] = M1[i][j]*c1 + M2[i][j]*c2. */
QV_API void add_mat_mat(int nrow, int ncol, double c1, double c2, Matrix M1, Matrix M2, Matrix M3);
/* M3 (nrow x ncol) = M1 (nrow x ninner) times M2 (ninner x ncol); M3 must not share storage with M1 or M2. */
QV_API void mult_mat_mat(int nrow, int ninner, int ncol, Matrix M1, Matrix M2, Matrix M3);
/* z[i] = sum over j of M[i][j]*x[j]; z must not share storage with x or M. */
QV_API void mult_mat_vec(int nrow, int ncol, Matrix M, Vector x, Vector z);
/* M[i][j] = x[i]*y[j]. */
QV_API void outer_vec_vec(int nrow, int ncol, Vector x, Vector y, Matrix M);
/* Mt[j][i] = M[i][j]; Mt is ncol x nrow. */
QV_API void mat_transpose(int nrow, int ncol, Matrix M, Matrix Mt);
/* Prints each v[i] as "%f " and then a newline. */
QV_API void disp_vec(int n, Vector v);
/* Prints each row as disp_vec does. */
QV_API void disp_mat(int nrow, int ncol, Matrix M);
/* Prints "[i,,] =" and then slice i as disp_mat does, for each slice i from 0. */
QV_API void disp_3D(int d1, int d2, int d3, Array3 cube);

/* ---- Covariance services (LAPACK) ------------------------------------------
 * S is a p x p Matrix and is only read; LAPACK works on a private copy. p must
 * be at least 1. */

/* Writes the inverse of S into S_inv (which may be S): 0; or 1 when the LU
 * factorisation or inversion fails, with S_inv untouched. */
QV_API int covmat_inverse(int p, Matrix S, Matrix S_inv);
/* covmat_inverse(p, S, S): S is unchanged on failure. */
QV_API int covmat_inverse_inplace(int p, Matrix S);
/* Writes the real parts of S's eigenvalues, unsorted, into eig[p]; returns
 * LAPACK's INFO (0 on success), or -4 without calling LAPACK (eig untouched)
 * when an entry of S is NaN or infinite. */
QV_API int covmat_eigenvals(int p, Matrix S, double *eig);
/* The product of the eigenvalues' real parts in index order; on an eigenvalue
 * failure prints "Failed to compute determinant" and returns 0.0. */
QV_API double covmat_det(int p, Matrix S);
/* The sum of the logs of the eigenvalues' real parts in index order; on an
 * eigenvalue failure prints "Failed to compute log determinant" and returns 0.0. */
QV_API double covmat_logdet(int p, Matrix S);
/* Writes the sample covariance of the N x p X (divisor N - 1) into S, the data
 * centred on mean[p] when it is not null, else on their own column means. */
QV_API void cov_mat(int N, int p, Matrix X, Matrix S, double *mean);

/* ---- Gaussian mixtures ------------------------------------------------------ */

/* Writes dens[i], the normal density of row i of the N x p X under mean[p] and
 * the p x p covariance S: 0; or 1 when S has a zero or infinite determinant or
 * cannot be inverted, with dens untouched. X, mean and S are only read. */
QV_API int dmvnorm(int N, int p, Matrix X, Vector mean, Matrix S, double *dens);

/* Responsibilities of K components for the N x p X: rescales pi[K] in place to
 * sum to 1, writes resp[i][k] (N x K), logdens[i] = log of point i's mixture
 * density and flags[i] = 1 for a point of zero total density (flags holds at
 * least one int). 0; 1 when component flags[0] (from 1) has a rejected
 * covariance, with resp, logdens and the other flags untouched; 2 when some
 * point has a total density of exactly zero (its resp row 0, logdens -inf). */
QV_API int GMM_resp(Matrix X, Matrix mu, Array3 sigma, Vector pi, int N, int p, int K, Matrix resp,
                    double *logdens, int *flags);
/* Host entry of GMM_resp: flat X (N x p), mu (K x p), sigma (K x p x p) and
 * resp (N x K, (i, k) at i + k*N); pi, logdens and flags are passed through.
 * After status 1 resp holds what the caller passed in. */
QV_API void GMMrespR(double *X, double *mu, double *sigma, double *pi, int *N, int *p, int *K,
                     double *resp, double *logdens, int *status, int *flags);
/* Fits pi[K], mu (K x p) and sigma (K x p x p) in place to the N x p X by EM,
 * with early stopping on the Nval x p Xval when Nval > 0 (Xval then must hold
 * Nval rows; it is not tested for null). 0 when a stop rule ends training (a
 * fallen validation log-likelihood restores the previous iteration's
 * parameters); 1 for a rejected covariance or a non-finite log-likelihood; 2
 * for a training point of zero density; 3 for a component with zero total
 * responsibility or no training points. Prints by debug (0 silent .. 3 every
 * iteration). A call in which no stop rule can hold (max_iter <= 0,
 * min_iter <= 0, no validation, LLstop never exceeded, K > 1) never returns. */
QV_API int GMM_learn(Matrix X, Matrix Xval, int N, int Nval, int K, int p, Vector pi, Matrix mu,
                     Array3 sigma, double lambda, double tol, double LLstop, int min_iter,
                     int max_iter, int debug);
/* Host entry of GMM_learn: flat X, Xval (null for none; Nval is then not
 * read), mu_init and sigma_init, which are only read, like pi_init; writes the
 * fitted parameters to pi_out, mu_out and sigma_out whatever the status. */
QV_API void GMMlearnR(double *X, double *Xval, int *N, int *Nval, int *K, int *p, double *mu_init,
                      double *sigma_init, double *pi_init, double *lambda, double *tol,
                      double *LLstop, int *min_iter, int *max_iter, int *debug, double *pi_out,
                      double *mu_out, double *sigma_out, int *status);

/* ---- Hidden Markov models ---------------------------------------------------
 * The core routines share one leading list: the T x p observations X, the K
 * initial-state probabilities pi, the K x K transitions A (row i the next-state
 * distribution after state i), the K x p means mu, the K x p x p covariances
 * sigma, then T, K and p. Inputs are only read, except the model of HMM_learn.
 * A state named after a failure is numbered from 1. */

/* Writes B[t][k], the density of observation t under state k, column by column:
 * 0; or 1 at the first state whose covariance dmvnorm rejects, with its number
 * in *bad_state and only the columns before it written. pi and A are not read. */
QV_API int HMM_obs(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K, int p,
                   Matrix B, int *bad_state);
/* HMM_obs from the host: B is T x K; a failure hands the columns HMM_obs did not write back as given. */
QV_API void HMMobsR(double *X, double *pi, double *A, double *mu, double *sigma, int *T, int *K,
                    int *p, double *B, int *status, int *bad_state);
/* Scaled forward-backward: writes alpha, beta, gamma (T x K), scale[T] (the
 * reciprocal of each forward row's sum) and the unnormalised pairwise posteriors
 * xi ((T-1) x K x K): 0; or, writing nothing, 1 when a covariance is rejected,
 * 2 when some observation has density 0 under every state, 3 when T < 1. */
QV_API int HMM_fwbk(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K, int p,
                    Matrix alpha, Matrix beta, double *scale, Matrix gamma, Array3 xi);
/* HMM_fwbk from the host: xi's (t, i, j) at t + i*(T-1) + j*(T-1)*K; after a
 * non-zero status every output comes back as the caller passed it. */
QV_API void HMMfwbkR(double *X, double *pi, double *A, double *mu, double *sigma, int *T, int *K,
                     int *p, double *alpha, double *beta, double *scale, double *gamma, double *xi,
                     int *status);
/* The log-likelihood of one sequence, 0.0 minus the logs of the forward scale
 * factors, into *loglik: 0 (T <= 0 gives 0.0; a zero-density step gives -Inf
 * or NaN); or 1 when a covariance is rejected, with *loglik untouched. */
QV_API int HMM_LL(Matrix X, Vector pi, Matrix A, Matrix mu, Array3 sigma, int T, int K, int p,
                  double *loglik);
/* Baum-Welch over nseq training sequences (X_seq[s] is seq_len[s] x p), with early
 * stopping on the validation sequences when Xval_seq is not null; updates pi, A,
 * mu and sigma in place: 0 when a stop rule (or a non-finite log-likelihood)
 * ends it; 1 when a covariance is rejected; 2 when a training observation has
 * density 0 under every state; 3, touching nothing, when nseq < 1 or a training
 * or validation length is below 1. Prints progress lines by debug. */
QV_API int HMM_learn(Matrix *X_seq, Matrix *Xval_seq, int nseq, int nseq_val, int *seq_len,
                     int *seq_len_val, int K, int p, Vector pi, Matrix A, Matrix mu, Array3 sigma,
                     double tol, double LLstop, int min_iter, int max_iter, int debug);
/* HMM_learn from the host on stacked column-major X (and Xval, used only when
 * not null and nseq_val > 0); writes the fitted model into the *_out arrays
 * on every exit and the status into *status. */
QV_API void HMMlearnR(double *X, double *Xval, int *nseq, int *nseq_val, int *seq_len,
                      int *seq_len_val, int *K, int *p, double *pi_init, double *A_init,
                      double *mu_init, double *sigma_init, double *tol, double *LLstop,
                      int *min_iter, int *max_iter, int *debug, double *pi_out, double *A_out,
                      double *mu_out, double *sigma_out, int *status);

/* ---- Discriminant analysis (host entries) ------------------------------------ */

/* Trains LDA on the N x p X with labels 1..K: writes prior[K], the p x p pooled
 * covariance sigma (divisor N - K, shrunk toward the identity when lambda > 0)
 * and status; on status 0 also the K x p means mu and the K x (p+1) coef, row k
 * the weights sigma^-1 mu_k and the constant -0.5 mu_k' sigma^-1 mu_k + log prior[k].
 * Status 1: sigma cannot be inverted (mu, coef untouched); 2: a label outside
 * 1..K (nothing else written). K <= 0 writes nothing. debug > 0 prints a banner. */
QV_API void LDAtrain(double *X, int *labels, int *N, int *p, int *K, double *lambda, int *debug,
                     double *prior, double *mu, double *sigma, double *coef, int *status);
/* Trains QDA on the N x p X with labels 1..K: writes prior[K] and score_const[k]
 * = log prior[k] - 0.5 log det sigma_k, then inverts each class covariance in
 * order; on status 0 also the K x p means mu and the K x p x p covariances sigma
 * (divisor count - 1, shrunk toward the identity when lambda > 0) and sigma_inv.
 * Status 1: class fail_class (0-based) cannot be inverted (mu, sigma, sigma_inv
 * untouched); 2: a label outside 1..K (nothing else written). fail_class is
 * written only with status 1; K <= 0 writes nothing. debug > 0 prints a banner. */
QV_API void QDAtrain(double *X, int *labels, int *N, int *p, int *K, double *lambda, int *debug,
                     double *prior, double *mu, double *sigma, double *sigma_inv,
                     double *score_const, int *status, int *fail_class);

/* Classifies the N x p X with the model QDAtrain writes: the K x p means mu,
 * the K x p x p inverse covariances sigma_inv and the K score constants.
 * labels[t] (1..K) is the class of the highest score
 * -0.5 (x - mu_k)' sigma_inv_k (x - mu_k) + score_const[k]; ties and NaN
 * scores keep the lower class. Writes only labels; N <= 0 writes nothing. */
QV_API void QDAtest(double *X, double *mu, double *sigma_inv, double *score_const, int *N, int *p,
                    int *K, int *labels);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
