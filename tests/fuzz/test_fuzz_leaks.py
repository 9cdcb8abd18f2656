"""No entry point loses arrays: calling a kernel or frame function many times must not grow
the memory the interpreter traces (numpy's array buffers included). A reference kept too
many in C++ leaves every result, or a converted copy of the input, behind."""
import gc
import tracemalloc
import warnings

import numpy as np
import pandas as pd
import pytest

import zelvanto.cross_sectional as cs
import zelvanto.rolling as R
from zelvanto._gluvet import dma, dma_array
from zelvanto.func import as_float, cross, fillna_forward, fillna_mean, fillna_value

N = 20_000  # 160 kB a vector: a leak of one per call stands out against any noise
rng = np.random.default_rng(3)
X = rng.normal(size=N)
X[::7] = np.nan
I32 = rng.integers(-5, 5, N).astype(np.int32)  # converted inside the call: a leaked copy shows
FRAME = pd.DataFrame(rng.normal(size=(200, 100)))

CALLS = {
    **{name: (lambda name: lambda: getattr(R, name)(I32, 5))(name)
       for name in ["count", "ts_rank", "product", "zscore", "skew", "kurt", "avedev", "ts_argmax", "ts_argmin",
                    "ma", "ema", "wma", "std", "var", "slope", "sum", "ts_min", "ts_max"]},
    "correlation": lambda: R.correlation(5, X, I32),
    "dma": lambda: dma(X, 0.3), "dma_array": lambda: dma_array(X, X),
    "as_float": lambda: as_float(I32), "cross": lambda: cross(I32, X),
    "fillna_forward": lambda: fillna_forward(X, 2), "fillna_mean": lambda: fillna_mean(X, 3),
    "fillna_value": lambda: fillna_value(X, 0.0),
    "rank": lambda: cs.rank(FRAME), "zscore_frame": lambda: cs.zscore(FRAME), "quantile": lambda: cs.quantile(FRAME),
    "top": lambda: cs.top(FRAME, 10), "regression": lambda: cs.regression(FRAME, FRAME * 2.0),
    "refused": lambda: _refused(),
}


def _refused():
    # the error path must release what it converted, too
    try:
        R.correlation(5, X, I32[:-1])
    except ValueError:
        pass


@pytest.mark.parametrize("name", sorted(CALLS))
def test_repeated_calls_do_not_grow_memory(name):
    call = CALLS[name]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for _ in range(3):
            call()
        gc.collect()
        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(40):
                call()
            gc.collect()
            grown = tracemalloc.get_traced_memory()[0] - before
        finally:
            tracemalloc.stop()
    assert grown < 1_000_000, "{} kept {} bytes over 40 calls".format(name, grown)
