"""The engine's moving averages are the exact means of the traded days' values, rounded once."""
from fractions import Fraction

import numpy as np
import pytest

from zelvanto import Factor
from zelvanto.engine_v2 import execute_factor
from zelvanto.rolling import MA, WMA

C = Factor("close")


@pytest.mark.parametrize("node,weights", [(MA(C, 5), [1] * 5), (MA(C, 20), [1] * 20),
                                          (WMA(C, 10), list(range(1, 11)))], ids=repr)
def test_moving_averages_of_the_engine_are_correctly_rounded(korvane_store, node, weights):
    import korvane
    ids = korvane.all_instruments("CS")["order_book_id"].tolist()[:8]
    got = execute_factor(node, ids, "2020-03-02", "2020-06-30")
    close = execute_factor(C, ids, "2019-06-03", "2020-06-30")  # history enough for every window
    w, total = len(weights), sum(weights)
    checked = 0
    for sid in got.columns:
        traded = close[sid].dropna()  # the engine's windows run over traded days only
        for day, value in got[sid].dropna().items():
            win = traded.loc[:day].to_numpy()[-w:]
            want = sum(k * Fraction(v) for k, v in zip(weights, win.tolist())) / total
            assert value == float(want), (sid, day)
            checked += 1
    assert checked > 100
