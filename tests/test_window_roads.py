"""The window kernels' roads (kernels/window/roads.hpp), one table row per road: with nothing
switched off, the road's count moves for the data kinds its row names (each kernel of the row on
each kind of the row); with the road switched off, it is not taken and every kernel on every kind
gives the same bits. Each processor copy this build and processor have runs the whole table
(_use_kernel_copy)."""
import numpy as np
import pytest

import zelvanto.rolling as R

ONE = ["sum", "ma", "var", "std", "zscore", "skew", "kurt", "wma", "slope", "ema", "avedev", "ts_rank", "product"]
TWO = ["covariance", "correlation", "regression"]
SUMS, VAR, CROSS, CENTRAL, POS = ["sum", "ma"], ["var", "std", "zscore"], TWO, ["skew", "kurt"], ["wma", "slope"]
EDGES = ["huge", "subnormal", "mixed"]

# road: (kernels, kinds where each of them takes it, roads switched off meanwhile)
ROWS = {
    "sum_one_prefix": (["sum"], ["prices"], ()),  # means of prices too on the AVX-512 copy
    "sum_split_prefix": (SUMS, ["returns", "volumes", "NaN"], ()),
    "sum_i128": (SUMS, ["long returns"], ()),
    "sum_walk": (SUMS, EDGES, ()),
    "sum_wide": (SUMS, EDGES + ["short huge"], ()),
    "sum_nan_marks": (SUMS, ["NaN"], ()),
    "var_short": (VAR, ["returns", "pairs", "close pairs", "close threes", "eights"], ()),
    "var_finest": (VAR, ["prices"], ()),
    "var_runs": (VAR, ["long returns", "NaN", "infinities"] + EDGES, ()),
    "var_units": (VAR, EDGES + ["short subnormal", "one binade high"], ()),
    "var_exact": (VAR, ["huge", "subnormal", "one binade high"], ("var_units",)),
    "var_wide": (VAR, ["long returns"], ()),
    "cross_short": (CROSS, ["returns", "very short huge"], ()),
    "cross_runs": (CROSS, ["prices", "long returns", "NaN", "huge", "subnormal"], ()),
    "cross_units": (CROSS, ["huge", "subnormal"], ()),
    "cross_exact": (CROSS, ["very short huge"], ()),
    "cross_wide": (CROSS, ["long returns"], ()),
    "central_finest": (CENTRAL, ["prices"], ()),
    "central_runs": (CENTRAL, ["returns", "long returns", "NaN"] + EDGES, ()),
    "central_wide": (CENTRAL, ["long returns"], ()),
    # two series of up to 32 values: grids of their own; one series up to 2^17 values
    # (the variance of windows of up to 8 values takes its own road first)
    "grid_fields": (VAR + CENTRAL, ["returns", "NaN", "long returns", "volumes"] + EDGES, ("var_short",)),
    "grid_ranged": (CROSS, ["binade tops"], ()),
    "pos_one_word": (POS, ["prices"], ()),
    "pos_split": (POS, ["returns", "long returns", "NaN"], ()),
    "pos_wide": (POS, EDGES, ()),
    "pos_exact": (POS, ["huge", "subnormal", "short huge"], ("pos_wide",)),
    "rank_direct": (["ts_rank"], ["prices", "returns", "NaN"] + EDGES, ()),
    "rank_sorted": (["ts_rank"], ["long returns", "volumes"], ()),
    "fold_lanes": (["ema", "product"], ["prices", "returns", "NaN"] + EDGES, ()),
    "fold_one": (["ema", "product"], ["prices", "returns"], ()),
}

BASE = ["sum_wide", "var_runs", "var_exact", "var_wide", "cross_runs", "cross_exact", "cross_wide", "central_runs",
        "central_wide", "grid_ranged", "pos_exact", "rank_sorted", "fold_one"]
SWITCHABLE = [r for r in ROWS if r not in BASE]


def _kinds():
    rng = np.random.default_rng(48)
    n = 3000
    rets = np.round(rng.normal(0.0, 0.02, n), 4)
    prices = np.round(100.0 + np.cumsum(rng.normal(0.0, 0.5, n)), 2)
    nan_rets = rets.copy()
    nan_rets[rng.random(n) < 0.03] = np.nan
    inf_rets = nan_rets.copy()
    inf_rets[[50, 900]] = [np.inf, -np.inf]
    mixed = rng.normal(0.0, 1.0, n) * 10.0 ** rng.integers(-300, 300, n)
    huge = rng.uniform(-1.0, 1.0, n) * 1.79e308
    tiny = rng.normal(0.0, 1.0, n) * 2.0 ** -1060
    volumes = np.round(rng.lognormal(12, 2, n), 0)
    high = rng.uniform(1.0, 2.0, n) * 2.0 ** 1000  # one binade: its finest grid too fine for w = 1100
    # values within 2^-43 of the top of their binade: two-series windows of 128 to 255 read their ranges
    tops = rng.choice([-1.0, 1.0], n) * (2.0 - rng.integers(1, 64, n) * 2.0 ** -52)
    tops[::3] *= 0.1  # more bits than one grid keeps
    # neighbours a few units of their grid apart: squares of any size below 2^64, and zero
    close = np.repeat(rets[: n // 2], 2) * (1.0 + rng.integers(-2**20, 2**20, n) * 2.0 ** -rng.integers(40, 80, n))
    return {"prices": (prices, 20), "returns": (rets, 5), "long returns": (rets, 1100), "volumes": (volumes, 300),
            "NaN": (nan_rets, 20), "infinities": (inf_rets, 20), "mixed": (mixed, 20), "huge": (huge, 50),
            "subnormal": (tiny, 50), "short huge": (huge, 5), "short subnormal": (tiny, 5),
            "very short huge": (huge, 3), "pairs": (inf_rets, 2), "close pairs": (close, 2),
            "close threes": (close, 3), "eights": (inf_rets, 8),
            "one binade high": (high, 1100), "binade tops": (tops, 200)}


KINDS = _kinds()


def _run(name, kind):
    x, w = KINDS[kind]
    f = getattr(R, name)
    with np.errstate(over="ignore"):
        y = 0.3 * x + np.roll(x, 11)
    return np.asarray(f(w, x, y) if name in TWO else f(x, w), dtype=np.float64)


def _moved(road, name, kind):
    before = R._road_counts()[road]
    _run(name, kind)
    return R._road_counts()[road] != before


@pytest.fixture(scope="module", params=R._kernel_copies())
def table(request):
    """The whole table on one processor copy: the (kernel, kind) pairs of each row that did not
    take its road, and for each road switched off (and all at once) whether it was taken anyway
    and which results differ."""
    before = R._kernel_copy()
    R._use_kernel_copy(request.param)
    try:
        out = {"taken": {}, "off": {}}
        for road, (names, on_kinds, off) in ROWS.items():
            R._roads_off(off)
            out["taken"][road] = [(n, k) for n in names for k in on_kinds if not _moved(road, n, k)]
            R._roads_off(())
        want = {(n, k): _run(n, k) for n in ONE + TWO for k in KINDS}
        for key, off in [(r, [r]) for r in SWITCHABLE] + [("all", SWITCHABLE)]:
            R._roads_off(off)
            counts = R._road_counts()
            differ = [(n, k) for (n, k), v in want.items()
                      if not np.array_equal(_run(n, k).view(np.uint64), v.view(np.uint64))]
            after = R._road_counts()
            R._roads_off(())
            out["off"][key] = {"differ": differ, "taken": [r for r in off if after[r] != counts[r]]}
        return out
    finally:
        R._roads_off(())
        R._use_kernel_copy(before)


def test_the_table_names_every_road_and_the_base_roads_stay_on():
    assert sorted(R._road_counts()) == sorted(ROWS)
    for road in BASE:
        with pytest.raises(ValueError, match=road):
            R._roads_off([road])
    with pytest.raises(ValueError, match="no_such_road"):
        R._roads_off(["no_such_road"])
    R._roads_off([])


@pytest.mark.parametrize("road", list(ROWS))
def test_each_road_is_taken_on_its_data_kinds(table, road):
    assert table["taken"][road] == [], "{} not taken by these (kernel, kind)".format(road)


@pytest.mark.parametrize("road", SWITCHABLE + ["all"])
def test_a_road_switched_off_is_not_taken_and_changes_no_bit(table, road):
    got = table["off"][road]
    assert got["taken"] == [], "switched off, yet taken"
    assert got["differ"] == [], "other bits with {} off".format(road)
