"""One-call analysis, set-up half: module surface, helpers, date sampling, forward returns,
the per-date filters and preprocessing, against a small scripted market."""
import datetime
import inspect
import logging
import sys
import types

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import dorvish_support as support
from dorvish_support import market, run  # noqa: F401 - the shared fixture and runner
import zelvanto.analysis.dorvish as dv
from reference.ordering_rows import ROW_LENGTHS, ordering_rows
from zelvanto.exception import InvalidArgument, ZelvantoUserException

from time_limits import limit

T = pd.Timestamp




# ---------------------------------------------------------------------------------------------
# Module surface

def test_load_names_and_result_type():
    # IPython (outside a kernel) binds on first access: listed, not yet in the namespace
    assert "IPython" in dir(dv)
    names = [n for n in vars(dv) if not n.startswith("__")]
    expected = ["random", "datetime", "logging", "pd", "np", "defaultdict", "namedtuple", "stats", "korvane",
                "winsorize", "neutralize", "ZelvantoUserException", "InvalidArgument", "USE_JUPYTER_NOTEBOOK"]
    assert names[:len(expected)] == expected
    rest = [n for n in names[len(expected):] if n != "IPython"]
    assert rest == ["FactorVostrem", "draw_vostrem", "save_analysis_figs", "normalize", "ic_summary", "date2str",
                    "date2int", "load_returns", "load_returns_v2", "_filter_inf_inplace", "get_ic_func",
                    "ProgressBar", "_parse_neutralization", "adjust_index_by_frequency", "factor_analysis",
                    "_road_counts"]
    assert not hasattr(dv, "__all__")
    assert dv.USE_JUPYTER_NOTEBOOK is False
    FV = dv.FactorVostrem
    assert FV._fields == ("ic", "ic_rolling", "ic_summary", "ic_decay", "quantile_factor_returns",
                          "quantile_turnover", "ic_industry_distribute", "benchmark_return", "total_return",
                          "max_drawdown", "volatility")
    assert FV.draw is FV.show is dv.draw_vostrem and FV.save_figs is dv.save_analysis_figs
    with pytest.raises(TypeError):
        FV(*range(10))
    with pytest.raises(TypeError):
        FV(*range(10), bogus=1)
    r = FV(*range(11))
    assert repr(r).startswith("FactorVostrem(ic=0, ic_rolling=1,") and len(r) == 11
    assert r._replace(ic=5).show.__self__.ic == 5


SIGNATURES = [
    ("draw_vostrem", "(result, mode='column', **kwargs)", ("column",)),
    ("save_analysis_figs", "(result, mode='split', to='factor_analysis', filetype='html', silent=True, **kwargs)",
     ("split", "factor_analysis", "html", True)),
    ("normalize", "(data)", None),
    ("ic_summary", "(ic, ic_p_value)", None),
    ("load_returns", "(data_source, order_book_ids, start_date, end_date, interval)", None),
    ("load_returns_v2", "(order_book_ids, start_date, end_date, index, shift=-1, data_source=None)", (-1, None)),
    ("get_ic_func", "(rank_ic=False, ascending=False)", (False, False)),
    ("_parse_neutralization", "(how)", None),
    ("adjust_index_by_frequency", "(index: pandas.DatetimeIndex, interval=1, frequency='D')", (1, "D")),
    ("factor_analysis", None, ("D", None, 1, None, None, True, 5, True, "mad", True, "none", False, False, None, None)),
]


@pytest.mark.parametrize("name, signature, defaults", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_function_metadata(name, signature, defaults):
    f = getattr(dv, name)
    assert f.__module__ == "zelvanto.analysis.dorvish" and f.__qualname__ == name
    if signature:
        assert str(inspect.signature(f)) == signature
    assert f.__defaults__ == defaults
    assert f.__annotations__ == ({"index": pd.DatetimeIndex} if name == "adjust_index_by_frequency" else {})
    if name not in ("draw_vostrem", "save_analysis_figs"):
        assert f.__doc__ is None
    assert list(inspect.signature(dv.factor_analysis).parameters)[:3] == ["full_factor_value", "data_source",
                                                                         "interval"]


def test_chart_docstrings():
    lines = dv.draw_vostrem.__doc__.split("\n")
    assert lines[0] == "" and lines[-1] == "    " and lines[1] == "    绘制因子检验结果"
    assert lines[3] == "    @params mode: 绘制方式，支持 column（默认）, grid, split"
    assert lines[13] == "    >>> result.show(mode='grid', ncols=2, sizing_mode='stretch_both')" and len(lines) == 15
    lines = dv.save_analysis_figs.__doc__.split("\n")
    assert len(lines) == 18 and lines[6] == "    @params silent: 仅保存，不打开, 默认True"
    assert lines[14] == "    >>> result.save_figs(mode='column', to='result.html', silent=False, sizing_mode='stretch_both')"


def test_progress_bar():
    P = dv.ProgressBar
    assert P.__bases__ == (object,) and P.__doc__ is None
    assert list(k for k in vars(P) if not k.startswith("__") or k == "__init__") == [
        "__init__", "more", "update_state", "progress"]
    assert P.more.__qualname__ == "ProgressBar.more"
    bar = P()
    assert (bar.current, bar.end, bar.progress) == (0, 1, 0)
    bar.more(0.25)
    bar.more(value=0.25)
    assert bar.progress == 0.5
    bar.update_state(1)
    assert bar.progress == 1
    with pytest.raises(AttributeError):
        bar.progress = 3


NOTEBOOK_PROBE = """
import sys, types
shell_module = {!r}
fake = types.ModuleType("IPython")
if shell_module is not None:
    fake.get_ipython = lambda: type("Shell", (), {{"__module__": shell_module}})()
sys.modules["IPython"] = fake
import zelvanto.analysis.dorvish as dv
print(dv.USE_JUPYTER_NOTEBOOK, dv.IPython is fake)
"""


@pytest.mark.parametrize("module_name, flag", [
    ("ipykernel.zmqshell", True), ("ipykernel", False), ("IPython.terminal.interactiveshell", False), (None, False)])
def test_notebook_flag(module_name, flag):
    import os
    import pathlib
    import subprocess
    import zelvanto
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        filter(None, [str(pathlib.Path(zelvanto.__file__).resolve().parents[1]), os.environ.get("PYTHONPATH")])))
    out = subprocess.run([sys.executable, "-c", NOTEBOOK_PROBE.format(module_name)], capture_output=True, text=True,
                         env=env, check=True, timeout=limit(120)).stdout.split()
    assert out == [str(flag), "True"]


# ---------------------------------------------------------------------------------------------
# Small helpers

def test_filter_inf_inplace_uses_whole_frame_extremes():
    df = pd.DataFrame({"a": [1.0, 5.0, np.nan], "b": [np.inf, -np.inf, 2.0]})
    assert dv._filter_inf_inplace(df) is None
    assert df["b"].tolist() == [5.0, 1.0, 2.0] and np.isnan(df["a"][2])


def test_filter_inf_inplace_without_finite_values_leaves_nan():
    df = pd.DataFrame({"a": [np.inf, np.nan], "b": [-np.inf, np.inf]})
    dv._filter_inf_inplace(df)
    assert df.isna().all().all()


@pytest.mark.parametrize("value, text, number", [
    (datetime.date(2020, 1, 31), "2020-01-31", 20200131),
    (T("2020-01-31 15:00"), "2020-01-31", 20200131),
    (datetime.datetime(2020, 1, 31, 9), "2020-01-31", 20200131),
    ("20200131", "20200131", "20200131"),
    (None, None, None),
])
def test_date_helpers(value, text, number):
    assert dv.date2str(value) == text and dv.date2int(value) == number


def test_normalize():
    s = pd.Series([1.0, 2.0, np.nan, 5.0])
    out = dv.normalize(s)
    v = s.dropna()
    np.testing.assert_allclose(out.dropna(), (v - v.mean()) / v.std())
    assert np.isnan(out[2]) and s.tolist()[:2] == [1.0, 2.0]
    # zero deviation: present values become 0, missing ones stay missing
    flat = dv.normalize(pd.Series([3.0, 3.0, np.nan]))
    assert flat[:2].tolist() == [0.0, 0.0] and np.isnan(flat[2])
    assert dv.normalize(pd.Series([1.0, np.nan])).isna().all()


@pytest.mark.parametrize("values", [[0.1] * 3, [0.3] * 10, [1 / 3] * 7, [0.7, np.nan, 0.7, 0.7], [-2.2] * 5])
def test_normalize_equal_values_give_zeros(values):
    out = dv.normalize(pd.Series(values, index=[f"S{i}" for i in range(len(values))]))
    s = pd.Series(values)
    assert out.tolist()[:1] == [0.0] and (out[s.notna().to_numpy()] == 0.0).all()
    assert out.isna().tolist() == s.isna().tolist()


def test_normalize_near_equal_values_are_still_scaled():
    s = pd.Series([0.3, 0.3, 0.3 + 1e-12, 0.3])
    np.testing.assert_allclose(dv.normalize(s), (s - s.mean()) / s.std(ddof=1))


@pytest.mark.parametrize("how, parsed", [
    ("none", ("none", None)), (("style", ["size"]), ("style", ["size"])), (("style", None), ("style", None)),
    (("industry_style", ["beta"]), ("industry_style", ["beta"])), (("whatever", None), ("whatever", None)),
    (["style", ["size"]], (["style", ["size"]], None)),
])
def test_parse_neutralization(how, parsed):
    assert dv._parse_neutralization(how) == parsed


@pytest.mark.parametrize("how", [("market", ["x"]), ("industry_market", 1), ("style",), ("style", 1, 2)])
def test_parse_neutralization_errors(how):
    with pytest.raises(ValueError) as e:
        dv._parse_neutralization(how)
    if len(how) == 2:
        assert str(e.value) == "invalid neutralization method"


# ---------------------------------------------------------------------------------------------
# Correlation function

@pytest.mark.parametrize("rank, ascending", [(False, False), (True, False), (True, True), (False, True)])
def test_ic_func_matches_scipy(rank, ascending):
    rng = np.random.default_rng(3)
    f = rng.normal(size=40)
    r = 0.3 * f + rng.normal(size=40)
    f[[1, 7]] = np.nan
    r[[4, 7, 11]] = np.nan
    func = dv.get_ic_func(rank, ascending)
    assert func.__qualname__ == "get_ic_func.<locals>.wrapper"
    assert list(inspect.signature(func).parameters) == ["fs", "rs"]
    coef, p = func(pd.Series(f), r)
    keep = ~np.isnan(f) & ~np.isnan(r)
    sign = -1 if rank and ascending else 1
    ref = (stats.spearmanr if rank else stats.pearsonr)(sign * f[keep], r[keep])
    assert coef == pytest.approx(ref[0], rel=1e-12) and p == pytest.approx(ref[1], rel=1e-9)


@pytest.mark.parametrize("n", ROW_LENGTHS)
def test_rank_ic_on_rows_of_every_shape(n):
    rng = np.random.default_rng(n)
    r = rng.normal(size=n)
    r[::7] = np.round(r[::7])  # ties on the return side too
    for ascending in (False, True):
        func = dv.get_ic_func(True, ascending)
        for f in ordering_rows(n):
            coef, p = func(pd.Series(f), r)
            keep = ~np.isnan(f)
            sign = -1 if ascending else 1
            if keep.sum() < 2 or np.unique(f[keep]).size < 2:
                assert np.isnan(coef) and np.isnan(p)
                continue
            ref = stats.spearmanr(sign * f[keep], r[keep])
            assert coef == pytest.approx(ref[0], rel=1e-12, abs=1e-15)
            assert p == pytest.approx(ref[1], rel=1e-9, abs=1e-300, nan_ok=True)


def test_ic_func_needs_two_pairs():
    func = dv.get_ic_func(True)
    for f, r in [([np.nan, np.nan], [1.0, 2.0]), ([1.0, 2.0, 3.0], [np.nan, 1.0, np.nan]), ([], [])]:
        coef, p = func(np.array(f), np.array(r))
        assert np.isnan(coef) and np.isnan(p)
    with pytest.raises(ValueError):
        func(np.ones(3), np.ones(2))


# ---------------------------------------------------------------------------------------------
# Date sampling

JAN = pd.bdate_range("2020-01-06", "2020-01-31")


def days(*d):
    return [T(2020, 1, x) for x in d]


@pytest.fixture
def calendar(monkeypatch):
    asked = []

    def get_trading_dates(start, end):
        asked.append((start, end))
        return [d for d in JAN if start <= d <= end]

    monkeypatch.setattr(dv, "korvane", types.SimpleNamespace(get_trading_dates=get_trading_dates))
    return asked


@pytest.mark.parametrize("index, interval, freq, expected", [
    (JAN, 1, "D", list(JAN)),
    (JAN[:10], 3, "D", list(JAN[[0, 3, 6, 9]])),
    (JAN[(JAN >= "2020-01-06") & (JAN <= "2020-01-17")], 1, "W", days(6, 13)),
    (JAN[JAN >= "2020-01-08"], 1, "W", days(8, 13, 20, 27)),
    (JAN, 2, "W", days(7, 14, 21, 28)),
    (JAN, -1, "W", days(10, 17, 24, 31)),
    (JAN[JAN <= "2020-01-15"], -1, "W", days(10)),
    (JAN[JAN <= "2020-01-15"], -3, "W", days(8, 15)),
    (JAN[JAN >= "2020-01-15"], 1, "M", days(15)),
    (JAN, -1, "M", days(31)),
    (JAN[JAN == "2020-01-13"], -1, "W", []),
])
def test_adjust_index_by_frequency(calendar, index, interval, freq, expected):
    out = dv.adjust_index_by_frequency(pd.DatetimeIndex(index), interval, freq)
    assert isinstance(out, pd.DatetimeIndex) and list(out) == expected
    if freq != "D":
        assert out.name is None
    assert bool(calendar) == (interval < 0)


def test_adjust_index_last_week_completed_from_calendar(calendar):
    dv.adjust_index_by_frequency(pd.DatetimeIndex(JAN[JAN <= "2020-01-15"]), -1, "W")
    (start, end), = calendar
    assert start == T("2020-01-13") and end.date() == datetime.date(2020, 1, 19)


def test_adjust_index_none_when_no_period_is_long_enough(calendar):
    four_day_weeks = JAN[JAN.day_of_week != 4]
    assert dv.adjust_index_by_frequency(four_day_weeks, 5, "W") is None


@pytest.mark.parametrize("interval, freq, message", [
    (0, "D", "expect interval >= 1 for D frequency, got 0."),
    (-2, "D", "expect interval >= 1 for D frequency, got -2."),
    (6, "W", "expect 1 <= abs(interval) <= 5 for W frequency."),
    (-23, "M", "expect 1 <= abs(interval) <= 22 for M frequency."),
    (0, "W", "expect 1 <= abs(interval) <= 5 for W frequency."),
])
def test_adjust_index_bounds(calendar, interval, freq, message):
    with pytest.raises(InvalidArgument) as e:
        dv.adjust_index_by_frequency(JAN, interval, freq)
    assert str(e.value) == message and not calendar


def test_adjust_index_needs_an_integer_interval(calendar):
    with pytest.raises(TypeError):
        dv.adjust_index_by_frequency(JAN, 2.5, "W")
    assert list(dv.adjust_index_by_frequency(JAN, np.int64(2), "W")) == days(7, 14, 21, 28)


def test_adjust_index_accepts_the_bounds(calendar):
    assert dv.adjust_index_by_frequency(JAN, 22, "M") is None
    assert len(dv.adjust_index_by_frequency(JAN, -5, "W")) == 4


# ---------------------------------------------------------------------------------------------
# Forward returns

class Closes:
    def __init__(self, frame):
        self.frame = frame
        self.asked = []

    def get_close_price(self, ids, start, end):
        self.asked.append((ids, start, end))
        return self.frame

    def get_price_change_rate(self, ids, start, end):
        self.asked.append((ids, start, end))
        return self.frame


D3 = pd.DatetimeIndex(["2020-01-06", "2020-01-07", "2020-01-08"])


@pytest.mark.parametrize("closes, shift, expected", [
    ([10, 11, 12.1], -1, [0.1, 0.1, 0.0]),
    ([10, 11, 12.1], 0, [np.nan, 0.1, 0.1]),
    ([10, np.nan, 12.1], -1, [0.0, 0.21, 0.0]),
])
def test_load_returns_v2(closes, shift, expected):
    src = Closes(pd.DataFrame({"A": closes}, index=D3))
    out = dv.load_returns_v2("A", None, D3[-1], D3, shift=shift, data_source=src)
    np.testing.assert_allclose(out["A"].to_numpy(), expected)
    assert src.asked == [(["A"], None, D3[-1])]


@pytest.mark.parametrize("frame", [pd.DataFrame({"A": [10.0, 11.0]}, index=D3[:2]), pd.DataFrame()])
def test_load_returns_v2_missing_prices(frame):
    with pytest.raises(ZelvantoUserException) as e:
        dv.load_returns_v2(["A"], None, D3[-1], D3, data_source=Closes(frame))
    assert str(e.value) == "daily return @ 2020-01-08 00:00:00 is missing!"


def test_load_returns_compounds_each_step():
    d5 = pd.bdate_range("2020-01-06", periods=5)
    rates = pd.DataFrame({"A": [0.01, 0.02, np.nan, -0.01, 0.03]}, index=d5)
    out = dv.load_returns(Closes(rates), ["A"], d5[0], d5[-1], 2)
    assert list(out.index) == list(d5[[0, 2, 4]])
    np.testing.assert_allclose(out["A"].to_numpy()[:2], [1.02 * 1.0 - 1, 0.99 * 1.03 - 1])
    assert np.isnan(out["A"].iloc[-1])
    for bad in (rates.iloc[:4], pd.DataFrame()):
        with pytest.raises(ZelvantoUserException, match="daily return @ 20200110 is missing!"):
            dv.load_returns(Closes(bad), ["A"], d5[0], "20200110", 2)


# ---------------------------------------------------------------------------------------------
# factor_analysis: arguments, window and errors

def test_opening_line_and_frequency_check(market, caplog):
    factor = support.factor_frame(market)
    factor.iloc[0, 0] = np.inf
    with caplog.at_level(logging.INFO):
        with pytest.raises(InvalidArgument, match="^frequency only support D/W/M$"):
            dv.factor_analysis(factor, market, 5, "d", universe="all", neutralization=("style", None))
    text = caplog.records[0].getMessage()
    assert text == "\n".join([
        "Begin factor analysis: ", "factor: {}".format(factor), "interval: 5", "frequency=d", "pool: all",
        "start_date: None, ", "end_data: None", "rank_ic: True", "quantile: 5, ", "ascending: True",
        "winzorization: mad, ", "normalization: True", "neutralization: ('style', None), ", "include_st: False",
        "include_new: False"])
    assert market.calls == [] and np.isinf(factor.iloc[0, 0])


def test_argument_errors(market):
    factor = support.factor_frame(market)
    with pytest.raises(TypeError):
        dv.factor_analysis(factor, market)
    with pytest.raises(TypeError):
        dv.factor_analysis(factor, market, 5, *([None] * 15), "extra")
    with pytest.raises(TypeError):
        dv.factor_analysis(factor, market, 5, "D", frequency="D")
    with pytest.raises(TypeError):
        dv.factor_analysis(factor, market, 5, frequncy="D")
    assert market.calls == []


def test_window_and_returns_worked_example(market, caplog):
    # frame t1..t20, shift 1, interval 5, the day before today t40
    market.previous = market.dates[39]
    factor = support.factor_frame(market).iloc[:20]
    with caplog.at_level(logging.INFO):
        r = dv.factor_analysis(factor, market, 5, end_date=market.dates[21], quantile=2)
    t = market.dates
    assert list(r.ic.index) == list(t[[1, 6, 11, 16]])
    assert list(r.total_return.index) == list(t[[1, 6, 11, 16, 21]])
    messages = [rec.getMessage() for rec in caplog.records]
    assert "using more-index as returns index" in messages
    assert "load_returns from None to {} with interval=5, frequency=D".format(t[21]) in messages
    close_calls = [c for c in market.calls if c[0] == "get_close_price"]
    assert close_calls[0][1][1:] == (None, t[21])
    assert market.calls[0] == ("get_trading_dates", (t[1], t[39]))


@pytest.mark.parametrize("end", [None, "20200204", 20200204, "2020-02-04", datetime.date(2020, 2, 4),
                                 np.datetime64("2020-02-04T15:00")])
def test_end_date_forms(market, caplog, end):
    market.previous = market.dates[39]
    factor = support.factor_frame(market).iloc[:20]
    with caplog.at_level(logging.INFO):
        r = dv.factor_analysis(factor, market, 5, end_date=end, quantile=2)
    # 2020-02-04 is t22 (the more-index end); None leaves the window open
    assert "using more-index as returns index" in [rec.getMessage() for rec in caplog.records]
    assert len(r.total_return) == 5


def test_value_index_when_end_date_is_early(market, caplog):
    market.previous = market.dates[39]
    factor = support.factor_frame(market).iloc[:20]
    with caplog.at_level(logging.INFO):
        r = dv.factor_analysis(factor, market, 5, end_date=market.dates[20], quantile=2)
    assert "using value-index as returns index" in [rec.getMessage() for rec in caplog.records]
    assert list(r.total_return.index) == list(market.dates[[1, 6, 11, 16]])


@pytest.mark.parametrize("case, message", [
    ("shift", "shift=80: the lag is not smaller than the 80 dates of full_factor_value, so no row is left to analyse"),
    ("no_window", "No valid dates for factor analysis from None to 20200101 with interval 5 @ D frequency"),
    ("weekly_none", "No valid dates for factor analysis from None to 20200101 with interval 5 @ W frequency"),
    ("frame_before_dates", "Not enough trading days from None to 2020-01-13 for period 1 @ W frequency. "),
    ("prices", "daily return @ 2020-04-21 00:00:00 is missing!"),
])
def test_window_errors(market, case, message):
    factor = support.factor_frame(market)
    kw = dict(end_date=None if case == "shift" else "20200101")
    interval, freq = 5, "D"
    if case == "shift":
        kw["shift"] = len(factor)
    elif case == "no_window":
        market.previous = market.dates[0] - pd.Timedelta(days=3)
    elif case == "weekly_none":
        freq = "W"
        market.dates = market.dates[market.dates.day_of_week != 2]  # four-day weeks
    elif case == "frame_before_dates":
        # lagged rows Tuesday and Wednesday; the first sampled date after them is the next Monday
        factor, interval, freq = factor.iloc[:3], 1, "W"
    elif case == "prices":
        market.close = market.close.iloc[:-5]
    with pytest.raises(ZelvantoUserException) as e:
        dv.factor_analysis(factor, market, interval, freq, **kw)
    assert str(e.value) == message


def test_caller_frame_cleaned_in_place(market):
    factor = support.factor_frame(market)
    factor.iloc[3, 2] = np.inf
    factor.iloc[4, 5] = -np.inf
    before = factor.copy()
    run(market, factor)
    finite = before.replace([np.inf, -np.inf], np.nan)
    assert factor.iloc[3, 2] == finite.max().max() and factor.iloc[4, 5] == finite.min().min()


# ---------------------------------------------------------------------------------------------
# Progress

class Spy:
    def __init__(self, truth=True):
        self.current, self.end, self.log, self.truth = 0, 100, [], truth

    def __bool__(self):
        return self.truth

    def more(self, v):
        self.log.append(("more", v))
        self.current += v

    def update_state(self, v):
        self.log.append(("update_state", v))
        self.current = v


def test_progress_calls(market):
    market.industry.clear()
    market.industry.update({s: "银行" for s in market.ids})
    original = market.get_industry_tag
    skipped = market.dates[[11, 21]]
    market.get_industry_tag = lambda ids, day: original([] if day in skipped else ids, day)
    spy = Spy()
    r = run(market, update_class=spy)
    mores = [v for k, v in spy.log if k == "more"]
    # one first step, then one per analysed date (15 analysis dates, 2 skipped), then the end
    assert 0.01 <= mores[0] < 0.04 and len(mores) == 1 + 13 == 1 + len(r.ic)
    assert all(v == pytest.approx((100 - mores[0] - 0.02) / 15) for v in mores[1:])
    assert spy.log[-1] == ("update_state", 100) and spy.current == 100


def test_falsy_progress_object_is_replaced(market):
    spy = Spy(truth=False)
    run(market, update_class=spy)
    assert spy.log == []


class LazyProgress:
    """A progress object that makes `current` only when `more` first runs, and `update_state` only
    once it has been stepped (`until` steps; None: never)."""

    def __init__(self, until=0):
        self.end, self.until, self.steps = 1, until, 0

    def more(self, v):
        self.current = getattr(self, "current", 0) + v
        self.steps += 1
        if self.until is not None and self.steps > self.until:
            self.update_state = lambda value: setattr(self, "current", value)


# Each member is asked where the run first uses it: one that appears by then is accepted; one that
# never does is named there, as the AttributeError reading it would be.
@pytest.mark.parametrize("until, missing", [(0, None), (5, None), (None, "update_state")])
def test_progress_members_are_asked_where_first_used(market, until, missing):
    bar = LazyProgress(until)
    expected = run(market)
    if missing is None:
        got = run(market, update_class=bar)
        pd.testing.assert_series_equal(got.ic, expected.ic)
        assert bar.current == 1
        return
    with pytest.raises(AttributeError, match=r"^update_class: .*which has no \['{}'\]$".format(missing)) as caught:
        run(market, update_class=bar)
    assert isinstance(caught.value, TypeError) and bar.steps == 1 + len(expected.ic)


# ---------------------------------------------------------------------------------------------
# Pool, filters, preprocessing

def _calls_on(market, name, date):
    return [args for n, args in market.calls if n == name and args[1] == date]


@pytest.fixture
def listing(market):
    """Listing cases around the analysis date t31 (interval 5 from t1)."""
    date = market.dates[31]
    inst = market.instruments.set_index("order_book_id")
    fmt = "%Y-%m-%d"
    inst.loc["S01", "de_listed_date"] = date.strftime(fmt)                               # gone on the date
    inst.loc["S07", "de_listed_date"] = (date + pd.Timedelta(days=1)).strftime(fmt)      # gone the day after
    inst.loc["S02", "listed_date"] = (date - pd.Timedelta(days=179)).strftime(fmt)       # new
    inst.loc["S03", "listed_date"] = (date - pd.Timedelta(days=180)).strftime(fmt)       # just old enough
    inst.loc["S08", "listed_date"] = (date + pd.Timedelta(days=10)).strftime(fmt)        # listed later
    inst.loc["S10", "listed_date"] = (market.dates[-1] + pd.Timedelta(days=30)).strftime(fmt)  # after the calendar
    inst.loc["S11", "listed_date"] = "9999-12-31"                                        # a far listing
    inst.loc["S04", "listed_date"] = "2999-12-31"                                        # not yet listed
    inst.loc["S09", "listed_date"] = None                                                # no listing date
    inst.loc["X99"] = ["X99", "2010-01-04", "0000-00-00"]                                # no factor column
    market.instruments = inst.reset_index()
    market.st.add(("S05", date))
    market.suspended.add(("S06", date))
    return date


@pytest.mark.parametrize("include_st, include_new", [(False, False), (True, False), (False, True)])
def test_pool_filters(market, listing, include_st, include_new):
    run(market, include_st=include_st, include_new=include_new)
    pool = ["S00", "S02", "S03", "S05", "S06", "S07", "S08", "S09", "S10", "S11", "X99"]
    if not include_new:
        pool = [s for s in pool if s not in ("S02", "S08", "S09", "S10", "S11")]
    st = _calls_on(market, "is_st_stock", listing)
    if include_st:
        assert not [c for c in market.calls if c[0] == "is_st_stock"]
    else:
        assert st == [(pool, listing)]
        pool = [s for s in pool if s != "S05"]
    assert _calls_on(market, "is_suspended", listing) == [(pool, listing)]
    pool = [s for s in pool if s != "S06"]
    assert _calls_on(market, "get_industry_tag", listing) == [(sorted(pool), listing)]


def test_universe_pool(market, caplog):
    d = market.dates
    market.members = lambda date: None if date == d[6] else ["Z00", "S09", "S05", "S01", "S03"]
    with caplog.at_level(logging.WARNING):
        r = run(market, universe="IDX", quantile=2)
    asked = [args for name, args in market.calls if name == "index_components"]
    assert [a[0] for a in asked] == ["IDX"] * len(asked) and [a[1] for a in asked] == list(d[1:76:5])
    assert all(isinstance(a[1], pd.Timestamp) for a in asked)
    assert "has None pool stocks at {} for universe=IDX".format(d[6]) in [x.getMessage() for x in caplog.records]
    assert d[6] not in r.ic.index and len(r.ic) == len(asked) - 1
    assert _calls_on(market, "get_industry_tag", d[1]) == [(["S01", "S03", "S05", "S09"], d[1])]


def test_all_universe_makes_no_member_request(market):
    run(market, universe="all")
    assert "index_components" not in market.names()


@pytest.mark.parametrize("case, warning", [
    ("no_values", "因子值缺失"), ("no_industry", "行业分类数据缺失"), ("no_cap", " market_cap 数据缺失"),
    ("empty_pool", "股票池为空"), ("no_style", " style_factor 数据缺失")])
def test_skipped_dates(market, caplog, case, warning):
    d = market.dates
    date = d[11]  # analysis date t11 carries factor row t10
    factor = support.factor_frame(market)
    kw = {}
    if case == "no_values":
        factor.iloc[10] = np.nan
    elif case == "no_industry":
        original = market.get_industry_tag
        market.get_industry_tag = lambda ids, day: original([] if day == date else ids, day)
    elif case == "no_cap":
        kw["neutralization"] = "market"
        original_cap = market.get_market_cap
        market.get_market_cap = lambda ids, day: original_cap(ids, day) * (np.nan if day == date else 1)
    elif case == "empty_pool":
        market.suspended.update((s, date) for s in market.ids)
    elif case == "no_style":
        kw["neutralization"] = ("style", ["size"])
        original_style = market.get_style_factor
        market.get_style_factor = lambda ids, day, f: None if day == date else original_style(ids, day, f)
    with caplog.at_level(logging.WARNING):
        r = run(market, factor, **kw)
    warned = [x.getMessage() for x in caplog.records if x.levelno == logging.WARNING]
    assert warned == [date.strftime("%Y-%m-%d") + warning]
    assert date not in r.ic.index and len(r.ic) == 14
    assert date not in r.quantile_turnover.columns


def test_market_neutralization_requests(market):
    run(market, neutralization="industry")
    assert "get_market_cap" not in market.names() and "get_style_factor" not in market.names()
    market.calls.clear()
    run(market, neutralization="industry_market")
    assert market.names().count("get_market_cap") == 15


def test_unknown_winsorization_raises_at_first_analysed_date(market):
    with pytest.raises(InvalidArgument, match="invalid winsorize method: bogus"):
        run(market, winzorization="bogus")
    assert market.names().count("get_industry_tag") == 1


# ---------------------------------------------------------------------------------------------
# The loop against the slow pandas form

sys.path.insert(0, str(__import__("pathlib").Path(__file__).resolve().parents[1] / "reference"))
import dorvish_ref as ref  # noqa: E402


@pytest.mark.parametrize("kw", [
    dict(),
    dict(rank_ic=False, ascending=False, quantile=3, neutralization="industry_market", winzorization="std"),
    dict(interval=3, normalization=False, neutralization="industry", quantile=4),
    dict(interval=2, frequency="W", quantile=3),
    dict(interval=1, frequency="M", quantile=2, ascending=False),
])
def test_loop_matches_pandas_form(market, kw):
    kw = dict(kw)
    interval = kw.pop("interval", 5)
    factor = support.factor_frame(market, signal=2.0)
    factor.iloc[5:9, 3] = np.nan
    market.close.iloc[30:34, 4] = np.nan  # a suspension: the price is carried over it
    market.suspended.update({("S04", d) for d in market.dates[30:34]})
    expected, more_index = ref.per_date(market, factor, interval, market.dates[-1], **kw)
    r = dv.factor_analysis(factor.copy(), market, interval, end_date=market.dates[-1], **kw)
    dates = list(expected)
    assert list(r.ic.index) == dates
    np.testing.assert_allclose(r.ic.to_numpy(), [expected[d]["ic"] for d in dates], rtol=1e-12, atol=1e-14)
    total = r.total_return
    assert list(total.index) == list(more_index)
    for k, d in enumerate(more_index[:-1]):
        if d in expected:
            assert total.iloc[k + 1] == pytest.approx(expected[d]["total"], rel=1e-12, abs=1e-15)
    # quantile means sit on the date closing the period, compounded along the dates
    q = r.quantile_factor_returns
    growth = {g: 1.0 for g in q.index}
    for k, d in enumerate(list(q.columns)[:-1]):
        for g in q.index:
            m = expected.get(d, {}).get("means", {}).get(g, np.nan)
            if not np.isnan(m):
                growth[g] *= 1 + m
            if d in expected:
                assert q.loc[g, q.columns[k + 1]] == pytest.approx(growth[g] - 1, rel=1e-12, abs=1e-15)
    for d in dates[1:]:
        for g, v in expected[d]["turnover"].items():
            assert r.quantile_turnover.loc[g, d] == pytest.approx(v)
    lag1 = [expected[d]["decay"][0] for d in dates if expected[d]["decay"]]
    assert r.ic_decay[1] == pytest.approx(np.mean(lag1), rel=1e-10)
    assert r.ic_decay.index[-1] == 0 and r.ic_decay[0] == pytest.approx(np.mean(r.ic))
