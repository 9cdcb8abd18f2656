"""The moment kernels' worst error against the exact statistic, over millions of windows.

Run as a script (not part of the test suite; a few minutes on 4 processes):

    PYTHONPATH=src python tests/reference/accuracy_sweep.py [windows_per_case] [processes]

Each data kind of a market's vectors (4-decimal returns, full-precision returns, 2-decimal prices,
volumes, magnitudes far apart, near-flat values at 2^-459) in windows of 3 to 5000 values. The
exact statistics come from exact integer prefix sums on each vector's finest grid; the error is
counted in ulps of max(|value|, scale) as in the test table (exact_windows.scale). Prints, per
kernel, the worst error, the window it came from and the bound in its header.
"""
import math
import os
import sys
from fractions import Fraction
from multiprocessing import Pool

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from reference.exact_windows import _sqrt, grid, ulps  # noqa: E402

KERNELS = ["var", "std", "zscore", "skew", "kurt", "covariance", "correlation", "regression"]
KINDS = ["returns4", "returns", "prices", "volumes", "mixed", "tiny_flat"]
WINDOWS = [3, 4, 5, 7, 10, 20, 60, 120, 250, 513, 1000, 2000, 5000]


def series(kind, rng, n):
    if kind == "returns4":
        return np.round(rng.standard_t(4, n) * 0.012, 4)
    if kind == "returns":
        return rng.standard_t(4, n) * 0.012
    if kind == "prices":
        return np.maximum(np.round(20.0 + np.cumsum(rng.normal(0.0, 0.2, n)), 2), 0.01)
    if kind == "volumes":
        return np.round(np.exp(rng.normal(13.0, 1.5, n))) * 100.0
    if kind == "mixed":
        return rng.normal(0.0, 1.0, n) * 10.0 ** rng.integers(-8, 8, n)
    return 2.0 ** -459 * (1.0 + rng.integers(0, 64, n) * 2.0 ** -52)  # tiny_flat


def _prefix(q, power):
    out, acc = [0], 0
    for t in q:
        acc += t ** power
        out.append(acc)
    return out


def _prefix_prod(p, q):
    out, acc = [0], 0
    for a, b in zip(p, q):
        acc += a * b
        out.append(acc)
    return out


def _case(args):
    import zelvanto.rolling as R
    kind, w, count, seed = args
    rng = np.random.default_rng(seed)
    n = count + w - 1
    x = series(kind, rng, n)
    y = 0.6 * x + series(kind, rng, n)
    if kind == "tiny_flat":
        y = series(kind, rng, n)
    qx, gx = grid(x)
    qy, gy = grid(y)
    P = [_prefix(qx, k) for k in range(5)]
    Q = [_prefix(qy, k) for k in range(3)]
    PQ = _prefix_prod(qx, qy)
    got = {name: (getattr(R, name)(w, x, y) if name in ("covariance", "correlation", "regression")
                  else getattr(R, name)(x, w)) for name in KERNELS}
    worst = {name: (0.0, -1) for name in KERNELS}
    sx, sy, sxy = Fraction(2) ** gx, Fraction(2) ** gy, Fraction(2) ** (gx + gy)
    for i in range(count):
        j = i + w
        s = [P[k][j] - P[k][i] for k in range(5)]
        t = [Q[k][j] - Q[k][i] for k in range(3)]
        m2 = w * s[2] - s[1] ** 2  # w^2 times the population variance, in units of the grid
        res = {}
        res["var"] = (Fraction(m2, w * w) * sx * sx, 0)
        res["std"] = (_sqrt(Fraction(m2, w * w)) * sx, 0)
        if m2:
            d_new = w * qx[j - 1] - s[1]
            res["zscore"] = (Fraction(d_new) / _sqrt(Fraction(m2)), 1)
            # central sums of d = w q - s1: sum d^2 = w m2, sum d^3, sum d^4
            c2 = w * m2
            c3 = w * w * w * s[3] - 3 * w * w * s[1] * s[2] + 2 * w * s[1] ** 3
            c4 = (w ** 4 * s[4] - 4 * w ** 3 * s[1] * s[3] + 6 * w * w * s[1] ** 2 * s[2]
                  - 3 * w * s[1] ** 4)
            if w >= 3:
                r = _sqrt(Fraction(w * (w - 1) * w * c3 * c3, c2 ** 3)) / (w - 2)
                res["skew"] = (r if c3 >= 0 else -r, 1)
            if w >= 4:
                ratio = Fraction(w * c4, c2 * c2)
                den = (w - 2) * (w - 3)
                res["kurt"] = (Fraction((w + 1) * (w - 1), den) * ratio - Fraction(3 * (w - 1) ** 2, den), 1)
        else:
            res["zscore"] = res["skew"] = res["kurt"] = (math.nan, 1)
        na, nb = m2, w * t[2] - t[1] ** 2
        nab = w * (PQ[j] - PQ[i]) - s[1] * t[1]
        cov_scale = _sqrt(Fraction(na * nb)) / (w * w) * sxy
        res["covariance"] = (Fraction(nab, w * w) * sxy, cov_scale)
        res["correlation"] = (Fraction(nab) / _sqrt(Fraction(na * nb)) if na and nb else math.nan, 1)
        res["regression"] = ((Fraction(nab, na) * sy / sx, _sqrt(Fraction(nb, na)) * sy / sx) if na
                             else (math.nan, 0))
        for name, (want, floor) in res.items():
            e = ulps(float(got[name][i]), want, floor)
            if e > worst[name][0]:
                worst[name] = (e, i)
    out = {}
    for name, (e, i) in worst.items():
        if i >= 0:
            a = x[i:i + w].tolist()
            b = y[i:i + w].tolist() if name in ("covariance", "correlation", "regression") else None
            out[name] = (e, kind, w, a if w <= 5 else None, b if w <= 5 else None)
        else:
            out[name] = (e, kind, w, None, None)
    return out


def main():
    per_case = int(sys.argv[1]) if len(sys.argv) > 1 else 60_000
    procs = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    # several seeds per case, so the work spreads over the processes
    cases = [(kind, w, per_case // 4, 1000 * s + 17 * w + KINDS.index(kind))
             for kind in KINDS for w in WINDOWS for s in range(4)]
    worst, total = {}, 0
    by_kind = {}
    with Pool(procs) as pool:
        for res in pool.imap_unordered(_case, cases):
            for name, row in res.items():
                if name not in worst or row[0] > worst[name][0]:
                    worst[name] = row
                key = (name, row[1])
                by_kind[key] = max(by_kind.get(key, 0.0), row[0])
    total = sum(c[2] for c in cases)
    print("{} windows per kernel ({} kinds x windows {})".format(total, len(KINDS), WINDOWS))
    print("{:12s} {:>8s}  {}".format("kernel", "worst", "  ".join("{:>9s}".format(k) for k in KINDS)))
    for name in KERNELS:
        print("{:12s} {:8.3f}  {}".format(name, worst[name][0], "  ".join(
            "{:9.3f}".format(by_kind.get((name, k), 0.0)) for k in KINDS)))
    for name in KERNELS:
        e, kind, w, a, b = worst[name]
        print(name, "worst at", kind, "w =", w, a if a else "", b if b else "")


if __name__ == "__main__":
    main()
