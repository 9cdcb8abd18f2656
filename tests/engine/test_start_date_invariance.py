"""A factor's value on a date is the same from every call that covers the date: window results
come from the window's values alone, so the start of the loaded history leaves no trace."""
import numpy as np
import pytest

from zelvanto import Factor
from zelvanto.engine_v2 import execute_factor
from zelvanto.func import AS_FLOAT
from zelvanto.rolling import (CORRELATION, COVARIANCE, DECAY_LINEAR, MA, PRODUCT, SLOPE, STD, SUM, TS_KURT, TS_RANK,
                              TS_REGRESSION, TS_SKEW, TS_ZSCORE, VAR, WMA)

C, O, V = Factor("close"), Factor("open"), Factor("volume")
EARLY, LATE, END = "2020-01-02", "2020-05-06", "2020-06-30"

FACTORS = [
    SUM(C, 20), MA(C, 20), STD(C, 20), VAR(V, 60), CORRELATION(C, V, 10), COVARIANCE(C, V, 10), SLOPE(C, 20),
    WMA(V, 30), TS_SKEW(C, 20), TS_KURT(C, 20), TS_ZSCORE(C, 20), TS_REGRESSION(C, O, 20), PRODUCT(C / O, 5),
    TS_RANK(DECAY_LINEAR(AS_FLOAT(C > O), 15), 19),
    TS_RANK(SUM(C, 20) + STD(V, 10), 10),
]


@pytest.fixture(scope="module")
def ids(korvane_store):
    import korvane
    return korvane.all_instruments("CS")["order_book_id"].tolist()


@pytest.mark.parametrize("factor", FACTORS, ids=repr)
def test_same_bits_from_either_start(ids, factor):
    early = execute_factor(factor, ids, EARLY, END)
    late = execute_factor(factor, ids, LATE, END)
    assert len(late.index) > 20
    common = early.loc[late.index, late.columns]
    assert np.isfinite(late.to_numpy()).any()
    np.testing.assert_array_equal(common.to_numpy(), late.to_numpy())
