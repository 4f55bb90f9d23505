"""The HMM peer of the end-to-end run: the NumPy Baum-Welch of numpy_bw.py fitted as hmmlearn's
GaussianHMM(n_components=3).fit would be with its defaults (hmmlearn itself is not packaged in
Debian). Usage: python3 end_to_end.py DATA_DIR OUT_TSV REP (reads end_to_end.R's hmm_Y.bin)."""
import os
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import numpy_bw  # noqa: E402

data, out, rep = sys.argv[1], sys.argv[2], sys.argv[3]
S, T, p, K = 20, 1000, 4, 3
Xs = np.fromfile(os.path.join(data, "hmm_Y.bin")).reshape(S, T, p)
with threadpool_limits(1):
    t0 = time.perf_counter()
    *_, done = numpy_bw.fit_default(Xs, K)
    seconds = time.perf_counter() - t0
with open(out, "a") as f:
    f.write(f"hmm\tnumpy BW, hmmlearn's defaults\t1\t{rep}\t{seconds:.4f}\tNA\tNA\t{done}\t{K}\n")
print(f"  hmm  numpy BW, hmmlearn's defaults    threads=1 rep {rep}: {seconds:.3f} s ({done} updates)")
