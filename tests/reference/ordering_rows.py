"""Rows for checking anything that sorts a cross-section, in the shapes and lengths that stress
the ordering kernel behind every rank."""
import numpy as np

# Lengths on both sides of the kernel's changes of digit size and pass count.
ROW_LENGTHS = [0, 1, 2, 3, 17, 300, 301, 2500, 2501, 4500]


def ordering_rows(n, seed=0):
    """Rows of n values in the shapes that stress a sort: special values mixed, normal values
    with NaN and an outlier, many ties, one value repeated, all NaN, values that differ only in
    their last bits, values over every exponent of both signs, and a wide positive spread."""
    rng = np.random.default_rng(seed)
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, -1e-300, 1e300, 1.0, -1.0])
    spread = np.where(rng.random(n) < 0.1, np.nan, rng.normal(size=n))
    spread[:1] = 1e300
    near = 1.0 + rng.integers(0, 40, n) * np.finfo(float).eps
    near[::3] *= -1
    rows = [rng.choice(specials, n), spread, np.round(rng.normal(size=n) * 2) / 2, np.full(n, 7.0),
            np.full(n, np.nan), near, rng.choice([-1.0, 1.0], n) * np.ldexp(1.0, rng.integers(-1000, 1000, n)),
            rng.lognormal(0.0, 3.0, n)]
    return np.array(rows).reshape(len(rows), n)
