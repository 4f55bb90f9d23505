// Fuzzes HMMlearnR: any training and validation sequences, starts and settings with a cap.
#include "fuzz_input.hpp"

namespace {
// Draws training and validation sequences, a starting model and stop settings from the fuzz bytes,
// runs HMMlearnR once and checks the status, the inputs and the outputs. The harness works out
// from the lengths alone whether the call has to refuse, and compares that with status 3. Unlike
// the inputs, which must stay as copied, the model outputs must be written whatever the status.
const char kEntry[] = "HMMlearnR";

// True for an empty set, so the caller has to test for no sequences separately.
bool all_at_least_one(const qvfuzz::Ints& len) {
  for (long long s = 0; s < len.size(); ++s)
    if (len[s] < 1) return false;
  return true;
}

// Rows needed for the sequences laid end to end. A length below 1 adds nothing: lengths 3, -1 and
// 2 need 5 rows, where a plain sum would give 4 and leave the buffer short.
long long stacked_rows(const qvfuzz::Ints& len) {
  long long n = 0;
  for (long long s = 0; s < len.size(); ++s) n += len[s] > 0 ? len[s] : 0;
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvfuzz;
  Bytes in(data, size);
  // No sequences is in the contract (status 3), and so is no validation set.
  int nseq = in.in(-1, 3), nseq_val = in.in(-1, 2), K = in.in(0, 3), p = in.in(1, 3);
  // Decides only whether Xval is passed; nseq_val and its lengths go to the call either way, so a
  // positive count can come with a null Xval.
  const bool with_val = in.byte() & 1;
  // Lengths below 1 are in the contract too: the call refuses them with status 3.
  Ints seq_len(nseq), seq_len_val(nseq_val);
  for (int s = 0; s < nseq; ++s) seq_len[s] = in.in(-1, 5);
  for (int v = 0; v < nseq_val; ++v) seq_len_val[v] = in.in(-1, 4);
  double tol = in.value(), LLstop = in.value();
  // A cap of at least 1, as the R layer requires: without one a run may never end.
  int min_iter = in.in(-2, 4), max_iter = in.in(1, 5), debug = in.in(0, 3);

  const long long N = stacked_rows(seq_len), Nval = stacked_rows(seq_len_val);
  Doubles X(N * p), Xval(with_val ? Nval * p : 0), pi(K), A(K * K), mu(K * p), sigma(K * p * p);
  X.fill(in);
  Xval.fill(in);
  fill_probabilities(in, K, pi.get());
  for (int i = 0; i < K; ++i) fill_probabilities(in, K, A.get() + i, K);
  mu.fill(in);
  fill_covariances(in, K, p, sigma);
  Doubles pi_out(K), A_out(K * K), mu_out(K * p), sigma_out(K * p * p);
  for (Doubles* d : {&pi_out, &A_out, &mu_out, &sigma_out}) poison_all(*d);
  Ints status(1);
  status[0] = -7;
  Doubles X0(X.size()), Xval0(Xval.size()), pi0(pi.size()), A0(A.size()), mu0(mu.size()),
      sigma0(sigma.size());
  X0.copy_from(X);
  Xval0.copy_from(Xval);
  pi0.copy_from(pi);
  A0.copy_from(A);
  mu0.copy_from(mu);
  sigma0.copy_from(sigma);

  HMMlearnR(X.get(), with_val ? Xval.get() : nullptr, &nseq, &nseq_val, seq_len.get(),
            seq_len_val.get(), &K, &p, pi.get(), A.get(), mu.get(), sigma.get(), &tol, &LLstop,
            &min_iter, &max_iter, &debug, pi_out.get(), A_out.get(), mu_out.get(), sigma_out.get(),
            status.get());

  const int s = status[0];
  trace("HMMlearnR nseq=%d N=%lld nseq_val=%d Nval=%lld%s K=%d p=%d: status %d\n", nseq, N, nseq_val,
        Nval, with_val ? "" : " (no Xval)", K, p, s);
  expect(s >= 0 && s <= 3, kEntry, "status outside 0..3");
  // A bad validation length counts only when Xval is passed and nseq_val is positive. Training
  // lengths 2 and 0 are refused in every case.
  const bool refused = nseq < 1 || !all_at_least_one(seq_len) ||
                       (with_val && nseq_val > 0 && !all_at_least_one(seq_len_val));
  expect((s == 3) == refused, kEntry, "status 3 is not exactly an empty set or a length below 1");
  expect(X.same_as(X0) && Xval.same_as(Xval0) && pi.same_as(pi0) && A.same_as(A0) &&
             mu.same_as(mu0) && sigma.same_as(sigma0),
         kEntry, "an input was written");
  for (Doubles* d : {&pi_out, &A_out, &mu_out, &sigma_out})
    expect(none_poisoned(*d), kEntry, "an output was left unwritten");
  // A refusal must hand the starting model back through the outputs. Comparing with pi, A, mu and
  // sigma is enough, as they were just shown to equal their copies.
  if (s == 3)
    expect(pi_out.same_as(pi) && A_out.same_as(A) && mu_out.same_as(mu) && sigma_out.same_as(sigma),
           kEntry, "status 3 changed the model");
  return 0;
}
