"""Step engine, analysis frame, IC analysis and industry data of zelvanto.analysis.talmerin."""
import inspect
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from zelvanto.exception import ZelvantoUserException

import talmerin_support as support

from reference import talmerin_ref as ref

t = support.load()


# ---------------------------------------------------------------------------------------------
# Module surface

def test_module_frame():
    import zelvanto.analysis.winsorize as winsorize

    assert t.__doc__ is None
    assert t.__all__ == ["Winzorization", "Normalization", "Neutralization", "ICAnalysis",
                         "QuantileReturnAnalysis", "FactorReturnAnalysis", "FactorTalmerin"]
    assert t.VALID_INDUSTRY_SOURCE == ("citics_2019", "sws")
    assert t.VALID_WINSORIZE_METHODS == ("mad", "std", "percentile")
    assert t.WINSORIZE_METHODS is winsorize.WINSORIZE_METHODS
    for name in ("ICVostrem", "QuantileReturnVostrem", "FactorReturnVostrem"):
        assert getattr(t, name) is getattr(sys.modules["zelvanto.analysis.vostrem"], name)
    assert t.pd is pd and t.np is np and t.stats is stats
    namespace = {}
    exec("from zelvanto.analysis.talmerin import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(t.__all__)
    import zelvanto.analysis as analysis
    assert analysis.FactorTalmerin is t.FactorTalmerin


FUNCTIONS = [
    ("_get_return_fields", ["columns"], None, None, {}),
    ("_format_factor_data", ["factor_data", "returns", "periods"], None, " 将因子数据格式化 ", {}),
    ("_validate_data_frame", ["df", "name"], None, " 确保index为pd.DatetimeIndex， columns为order_book_ids ", {}),
    ("_get_listed_date_mask_series", ["order_book_ids", "trading_dates"], None,
     "\n    获取合约的有效期mask， trading_dates 中的合约，未退市时值为True\n    ", {}),
    ("_load_industry_data", ["order_book_ids", "dates", "source"], ("citics_2019",),
     " 加载行业分类数据\n\n    :return: MultiIndex(datetime, order_book_id) Series\n    ", {}),
    ("_get_ic_func", ["rank_ic"], (False,), None, {}),
    ("_get_datetime_freq", ["index"], None, None, {"index": pd.DatetimeIndex}),
    ("_is_date_frequency_index", ["index"], None, " 检查index是否为日频率 ", {"index": pd.DatetimeIndex}),
]


@pytest.mark.parametrize("name, params, defaults, doc, annotations", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_module_functions(name, params, defaults, doc, annotations):
    f = getattr(t, name)
    assert list(inspect.signature(f).parameters) == params
    assert f.__defaults__ == defaults
    assert f.__doc__ == doc
    assert f.__annotations__ == annotations
    assert f.__module__ == "zelvanto.analysis.talmerin" and f.__qualname__ == name


def test_ic_func_identity_and_cached_industry_function():
    w = t._get_ic_func()
    assert w.__name__ == "wrapper" and w.__qualname__ == "_get_ic_func.<locals>.wrapper"
    assert list(inspect.signature(w).parameters) == ["fs", "rs"] and w.__doc__ is None
    assert t._get_ic_func() is not w
    assert callable(t._cache_industry_data)


def _doc(*lines):
    return "\n".join(lines)


CLASSES = [
    ("FactorPreprocessor", (object,), " 因子数据预处理基类 "),
    ("Winzorization", ("FactorPreprocessor",), None),
    ("Normalization", ("FactorPreprocessor",), " 标准化方法 "),
    ("Neutralization", ("FactorPreprocessor",), None),
    ("FactorAnalyser", (object,), None),
    ("ICAnalysis", ("FactorAnalyser",), None),
    ("QuantileReturnAnalysis", ("FactorAnalyser",), None),
    ("FactorReturnAnalysis", ("FactorAnalyser",), " 分析器：因子收益率检验 "),
    ("FactorTalmerin", (object,), " 因子检验引擎 "),
]


@pytest.mark.parametrize("name, bases, doc", CLASSES, ids=[c[0] for c in CLASSES])
def test_classes(name, bases, doc):
    cls = getattr(t, name)
    assert cls.__bases__ == tuple(getattr(t, b) if isinstance(b, str) else b for b in bases)
    assert cls.__doc__ == doc
    assert cls.__module__ == "zelvanto.analysis.talmerin" and cls.__qualname__ == name
    assert type(cls) is type


E8 = " " * 8
ANALYSIS = ["self", "factor_data", "returns", "periods", "ascending"]
METHODS = [
    ("FactorPreprocessor.process", ["self", "factor_data"], None, None, {}),
    ("Winzorization.__init__", ["self", "method"], ("mad",),
     _doc(" 离群值数据处理", "", E8 + ":param method: 处理方法，默认='mad'，可选 mad/std/percentile", E8), {}),
    ("Winzorization.process", ["self", "factor_data"], None, None, {}),
    ("Normalization.process", ["self", "factor_data"], None, None, {}),
    ("Neutralization.__init__", ["self", "industry", "style_factors"], ("citics_2019", "all"),
     _doc(" 因子中性化处理", "",
          E8 + ":param industry: 行业中性化参数，指定行业数据源，默认='citics_2019', 可选citics_2019/sws/None, 如果是None则不做行业中性化",
          E8 + ":param style_factors: 风格因子中性化参数，默认='all', 如果指定None，则不做风格中性化处理",
          "", E8 + "Note:", E8 + "不可同时指定 industry 和 style_factors 为None", E8), {}),
    ("Neutralization.process", ["self", "factor_data"], None, None, {}),
    ("FactorAnalyser.analysis", ANALYSIS, (True,), None, {}),
    ("ICAnalysis.__init__", ["self", "rank_ic", "industry_classification", "max_decay"], (True, None, None),
     _doc(" 因子IC分析", "",
          E8 + ":param rank_ic: 默认=True，使用stats.spearmanr计算ic，否则使用 stats.pearsonr计算",
          E8 + ":param industry_classification: IC行业分布计算，指定行业数据源，可选citics_2019/sws/None，也支持pd.Series/dict 默认=None，不计算IC行业分布",
          E8 + ":param max_decay: IC衰减期数，默认=None，不计算衰减", "",
          E8 + "Notes", E8 + "---------", E8 + "industry_classification 传入pd.Series时，格式如下", E8 + "::",
          E8 + "order_book_id", E8 + "600837.XSHG      金融服务", E8 + "601857.XSHG        采掘",
          E8 + "600547.XSHG      有色金属", E8 + "600809.XSHG      食品饮料", E8 + "600438.XSHG      电气设备", "",
          E8 + "传入dict时，key为order_book_id, value为行业名称，如 {'000001.XSHE': '银行', '600837.XSHG': '金融服务'}",
          E8 + "缺失的 order_book_id 将使用 Unknown 填充", E8), {}),
    ("ICAnalysis._get_industry_data", ["self", "factor_data"], None, None, {}),
    ("ICAnalysis._calc_ic", ["self", "factor_data"], None, None, {}),
    ("ICAnalysis._calc_ic_decay", ["self", "factor_data", "ic"], None, None, {}),
    ("ICAnalysis._calc_ic_industry_distribute", ["self", "factor_data"], None, None, {}),
    ("ICAnalysis.analysis", ANALYSIS, (True,), None, {}),
    ("QuantileReturnAnalysis.__init__", ["self", "quantile", "benchmark"], (5, None),
     _doc(" 因子分组收益率分析", "", E8 + ":param quantile: 分组数，默认=5", E8 + ":param benchmark: 指数基准合约代码，默认=None", E8),
     {}),
    ("QuantileReturnAnalysis._load_benchmark_series", ["self", "index"], None, None, {"index": pd.DatetimeIndex}),
    ("QuantileReturnAnalysis.analysis", ANALYSIS, (True,),
     _doc("", E8 + "- quantile_factor_returns: 因子分组累积收益率", E8 + "- quantile_turnover: 各期分组换手率",
          E8 + "- quantile_long_short_returns：因子分组多空收益率", E8), {}),
    ("FactorReturnAnalysis.analysis", ANALYSIS, (True,), _doc("", E8 + "计算daily returns", E8), {}),
    ("FactorTalmerin.__init__", ["self"], None, None, {}),
    ("FactorTalmerin.append", ["self", "step"], None,
     _doc(" 构造因子检验步骤", "",
          E8 + ":param step: tuple(name, Processor) 因子检验处理步骤, 如 ('winzorize', Winzorization(method='mad'))", "",
          E8 + "预处理可选：", E8 + "    - Winzorization - 离群值处理", E8 + "    - Neutralization - 中性化处理",
          E8 + "    - Normalization - 标准化处理", E8 + "因子分析可选：", E8 + "    - ICAnalysis - ic分析",
          E8 + "    - QuantileReturnAnalysis - 分组收益分析", E8 + "    - FactorReturnAnalysis - 因子收益分析", "",
          E8 + "Example", E8 + "----",
          E8 + ">>> from zelvanto.analysis import FactorTalmerin, Winzorization, ICAnalysis",
          E8 + ">>> engine = FactorTalmerin()",
          E8 + ">>> engine.append(('step_winsorize', Winzorization(method='mad')))",
          E8 + ">>> engine.append(('step_ic_analysis', ICAnalysis(rank_ic=True, industry_classification='citics_2019', max_decay=20)))",
          E8), {"step": "tuple"}),
    ("FactorTalmerin.analysis", ["self", "factor_data", "returns", "ascending", "periods", "keep_preprocess_result"],
     (False, 1, False),
     _doc("因子检验", "",
          E8 + ":param factor_data: 因子值， pd.DataFrame, index=pd.DatetimeIndex, columns为order_book_id",
          E8 + ":param returns: 因子收益数据，可选 daily 或 pd.DataFrame，如果是pd.DataFrame，index和columns应与factor_data一致",
          E8 + ":param ascending: 因子排序方向，默认False（降序）",
          E8 + ":param periods: tuple/list/int 因子检验频率， 默认 1",
          E8 + ":param keep_preprocess_result: 是否保留预处理结果（默认False）",
          E8 + ":returns: dict", "", E8 + "Example", E8 + "----",
          E8 + ">>> import korvane",
          E8 + ">>> from zelvanto.analysis import FactorTalmerin, ICAnalysis",
          E8 + ">>> obs = korvane.index_components('000300.XSHG')",
          E8 + ">>> factor = korvane.get_factor(obs, 'pb_ratio', '20200101', '20200601', expect_df=True)",
          E8 + ">>> factor = factor['pb_ratio'].unstack(level='order_book_id')",
          E8 + ">>> engine = FactorTalmerin()",
          E8 + ">>> engine.append(('ic_analysis', ICAnalysis()))",
          E8 + ">>> result = engine.analysis(factor_data=factor, returns='daily', ascending=True, periods=(1, 3))",
          E8 + ">>> result['ic_analysis'].show()", E8), {}),
]


@pytest.mark.parametrize("qualname, params, defaults, doc, annotations", METHODS, ids=[m[0] for m in METHODS])
def test_methods(qualname, params, defaults, doc, annotations):
    cls_name, name = qualname.split(".")
    cls = getattr(t, cls_name)
    f = cls.__dict__[name]
    assert list(inspect.signature(f).parameters) == params
    assert f.__defaults__ == defaults
    assert f.__doc__ == doc
    assert f.__annotations__ == annotations
    assert f.__qualname__ == qualname and f.__module__ == "zelvanto.analysis.talmerin"


def test_class_attributes_and_defaults():
    assert t.FactorAnalyser.step_name == "FactorAnalysisStep"
    assert [k for k in t.ICAnalysis.__dict__ if not k.startswith("__") or k == "__init__"] == [
        "__init__", "_get_industry_data", "_calc_ic", "_calc_ic_decay", "_calc_ic_industry_distribute", "analysis"]
    ic = t.ICAnalysis()
    assert (ic.rank_ic, ic.industry, ic.max_decay, ic.step_name) == (True, None, None, "FactorAnalysisStep")
    assert "step_name" not in vars(ic)
    t.Normalization()
    t.FactorReturnAnalysis()


# ---------------------------------------------------------------------------------------------
# Engine: append and analysis

class Mark(t.FactorPreprocessor):
    """A user preprocessor: adds a constant."""

    def __init__(self, add):
        self.add = add

    def process(self, factor_data):
        return factor_data + self.add


class Echo(t.FactorAnalyser):
    def analysis(self, factor_data, returns, periods, ascending=True):
        return (self.step_name, factor_data, returns, periods, ascending)


def test_append_registers_by_kind():
    engine = t.FactorTalmerin()
    step = ("mark", Mark(1))
    engine.append(step)
    echo = Echo()
    engine.append(("echo", echo))
    assert engine.preprocess_pipelines == [step] and engine.preprocess_pipelines[0] is step
    assert isinstance(engine.analysis_pipelines, __import__("collections").defaultdict)
    assert engine.analysis_pipelines.default_factory is t.FactorAnalyser
    assert dict(engine.analysis_pipelines) == {"echo": echo}
    assert echo.step_name == "echo" and Echo.step_name == "FactorAnalysisStep"
    assert engine._FactorTalmerin__exists_step_names == ["mark", "echo"]

    class Both(t.FactorPreprocessor, t.FactorAnalyser):
        pass

    both = Both()
    engine.append(("both", both))
    assert engine.preprocess_pipelines[-1][1] is both and "step_name" not in vars(both)


@pytest.mark.parametrize("step, error, message", [
    (["a", t.Normalization()], TypeError, "step"),
    (None, TypeError, r"^'NoneType' object is not iterable: step: expected a tuple \(name, step object\), such as "
                      r"\('ic', ICAnalysis\(\)\), got None$"),
    (__import__("collections").namedtuple("S", "name step")("a", t.Normalization()), TypeError, "tuple"),
    (("a",), ValueError, "not enough values to unpack"),
    (("a", t.Normalization(), 3), ValueError, "too many values to unpack"),
])
def test_append_refuses_wrong_shapes(step, error, message):
    engine = t.FactorTalmerin()
    with pytest.raises(error, match=message):
        engine.append(step)
    assert engine._FactorTalmerin__exists_step_names == [] and engine.preprocess_pipelines == []


def test_append_names_stay_taken():
    engine = t.FactorTalmerin()
    engine.append(("n", t.Normalization()))
    with pytest.raises(RuntimeError, match=r"^pipeline step name=n already exists, please use another name\.$"):
        engine.append(("n", t.ICAnalysis()))
    with pytest.raises(ValueError, match=r"^Invalid step=x, unknown processor=5$"):
        engine.append(("x", 5))
    with pytest.raises(RuntimeError, match="name=x already"):
        engine.append(("x", t.Normalization()))
    assert engine._FactorTalmerin__exists_step_names == ["n", "x"]


def test_one_analyser_under_two_names():
    engine = t.FactorTalmerin()
    echo = Echo()
    engine.append(("a", echo))
    engine.append(("b", echo))
    f, r = support.random_frames(5, 3)
    res = engine.analysis(f, r)
    assert [v[0] for v in res.values()] == ["b", "b"]


def test_analysis_protocol():
    engine = t.FactorTalmerin()
    engine.append(("m1", Mark(1)))
    engine.append(("m2", Mark(10)))
    engine.append(("echo", Echo()))
    f, r = support.random_frames(6, 3, nan_share=0)
    res = engine.analysis(f, r, True, (1, 3), True)  # ascending before periods
    assert list(res) == ["m1", "m2", "echo"]
    pd.testing.assert_frame_equal(res["m1"], f + 1)
    pd.testing.assert_frame_equal(res["m2"], f + 11)
    name, fd, rd, periods, ascending = res["echo"]
    assert (name, periods, ascending) == ("echo", (1, 3), True) and rd is r
    pd.testing.assert_frame_equal(fd, f + 11)
    for df in (f, r):  # named in place
        assert (df.index.name, df.columns.name) == ("datetime", "order_book_id")
    assert engine.analysis(f, r, periods=5)["echo"][3] == [5]
    empty = []
    assert engine.analysis(f, r, periods=empty)["echo"][3] is empty
    assert list(engine.analysis(f, r)) == ["echo"]


def test_preprocessors_only():
    engine = t.FactorTalmerin()
    engine.append(("m1", Mark(1)))
    f, r = support.random_frames(4, 2)
    assert engine.analysis(f, r) == {}
    with pytest.raises(ValueError, match="returns: expect pd.DataFrame"):
        engine.analysis(f, None)
    kept = engine.analysis(f, r, keep_preprocess_result=1)
    assert list(kept) == ["m1"]


def test_analysis_loads_daily_returns():
    f, _ = support.random_frames(6, 3, nan_share=0)
    dates = pd.bdate_range(f.index[0], periods=8)
    rates = pd.DataFrame(np.arange(24.0).reshape(8, 3) / 100, index=dates, columns=f.columns)
    fake = support.FakeClient(change_rate=rates)
    engine = t.FactorTalmerin()
    engine.append(("echo", Echo()))
    old = t.korvane
    t.korvane = fake
    try:
        res = engine.analysis(f, "daily", True, (1, 3))
    finally:
        t.korvane = old
    returns = res["echo"][2]
    assert fake.calls[0] == ("get_next_trading_date", f.index[-1])
    kw = fake.calls[1][1]
    assert kw["order_book_ids"] is f.columns and kw["start_date"] == f.index[0]
    assert kw["end_date"] == dates[6] and kw["expect_df"] is True and kw["market"] == "cn"
    # row d holds the change rate of the next trading date
    np.testing.assert_array_equal(returns.to_numpy(), rates.iloc[1:7].to_numpy())
    assert list(returns.index) == list(f.index)


@pytest.mark.parametrize("factor, returns, message", [
    ([1, 2], "daily", "factor_data: expect pd.DataFrame, got <class 'list'>"),
    (pd.DataFrame({"a": [1.0]}, index=["2020-01-02"]), "daily",
     "factor_data: expect index type=pd.DatetimeIndex, got {}".format(pd.Index)),
    ("frame", "Daily", 'returns: expect pd.DataFrame or "daily", got Daily'),
    ("frame", None, "returns: expect pd.DataFrame, got <class 'NoneType'>"),
    ("frame", [1], "returns: expect pd.DataFrame, got <class 'list'>"),
    (pd.DataFrame({"a": []}, index=pd.DatetimeIndex([])), "daily",
     "factor_data: expect at least one row, got an empty frame"),
    ("frame", pd.DataFrame({"a": []}, index=pd.DatetimeIndex([])),
     "returns: expect at least one row, got an empty frame"),
    # the rule the one-call analysis applies to its frame
    ("repeated", "daily", "factor_data: duplicate order_book_id columns ['600000.XSHG']"),
    ("frame", "repeated", "returns: duplicate order_book_id columns ['600000.XSHG']"),
    ("text", "daily", "factor_data: factor values must be numbers, column '600000.XSHG' has dtype object"),
    ("frame", "text", "returns: returns must be numbers, column '600000.XSHG' has dtype object"),
])
def test_analysis_input_errors(factor, returns, message):
    engine = t.FactorTalmerin()
    engine.append(("ic", t.ICAnalysis()))
    frame = support.random_frames(5, 2)[0]
    repeated = pd.concat([frame, frame.iloc[:, :1]], axis=1)
    text = frame.astype(object)
    made = {"frame": frame, "repeated": repeated, "text": text}
    factor = made.get(factor, factor) if isinstance(factor, str) else factor
    returns = made[returns] if isinstance(returns, str) and returns in ("repeated", "text") else returns
    with pytest.raises(ValueError) as info:
        engine.analysis(factor, returns)
    assert str(info.value) == message


def test_analysis_without_steps_warns_first():
    with pytest.warns(UserWarning, match=r"^no pipelines to execute\.$"):
        assert t.FactorTalmerin().analysis("not a frame", "Daily") is None


@pytest.mark.parametrize("call, message", [
    (lambda: t.FactorPreprocessor().process(None), "Need implement FactorPreprocessor.process"),
    (lambda: t.FactorAnalyser().analysis(None, None, None), "Need implement FactorAnalyser.analysis"),
])
def test_abstract_steps(call, message):
    with pytest.raises(NotImplementedError, match=f"^{message}$"):
        call()


def test_defaultdict_entry_fails_when_run():
    engine = t.FactorTalmerin()
    engine.analysis_pipelines["ghost"]
    f, r = support.random_frames(5, 2)
    with pytest.raises(NotImplementedError):
        engine.analysis(f, r)


# ---------------------------------------------------------------------------------------------
# Analysis frame

def _toy(returns):
    dates = pd.DatetimeIndex(["2020-01-02", "2020-01-03", "2020-01-06"])
    return pd.DataFrame({"A": returns}, index=dates)


@pytest.mark.parametrize("returns, periods, expected", [
    ([0.10, 0.20, 0.30], (1, 2), {"P_1": [0.20, 0.30, np.nan], "P_2": [0.56, np.nan, np.nan]}),
    ([0.10, np.nan, 0.30], (1, 2), {"P_1": [0.00, 0.30, np.nan], "P_2": [0.30, np.nan, np.nan]}),
    ([np.nan, 0.20, 0.30], (1,), {"P_1": [np.nan, 0.30, np.nan]}),
    ([0.10, 0.20, 0.30], (1, 1), {"P_1": [0.20, 0.30, np.nan]}),
    ([0.10, 0.20, 0.30], [], {}),
])
def test_format_factor_data_toy(returns, periods, expected):
    r = _toy(returns)
    f = pd.DataFrame({"A": [1.0, 2.0, 3.0], "Z": 0.0}, index=r.index)
    out = t._format_factor_data(f, r, periods)
    assert list(out.columns) == list(expected) + ["factor"]
    assert out.index.names == ["datetime", "order_book_id"]
    for key, values in expected.items():
        np.testing.assert_allclose(out[key].to_numpy(), values, rtol=1e-12)
    np.testing.assert_array_equal(out["factor"].to_numpy(), [1.0, 2.0, 3.0])  # Z only in factor: dropped


def test_format_factor_data_against_pandas():
    f, r = support.random_frames(25, 7, seed=3, nan_share=0.2)
    f = f.iloc[::2].drop(columns=f.columns[0])  # weekly-style factor lacking one instrument
    out = t._format_factor_data(f, r, (1, 5, 3))
    pd.testing.assert_frame_equal(out, ref.format_factor_data(f, r, (1, 5, 3)))
    assert len(out) == r.size


def test_format_factor_data_without_return_rows():
    r = pd.DataFrame({"A": []}, index=pd.DatetimeIndex([]), dtype=float)
    out = t._format_factor_data(r, r, [1])
    assert out.empty and list(out.columns) == ["P_1", "factor"]


def test_return_fields_and_validation():
    assert t._get_return_fields(["P_1", "P_20", "factor"]) == ["P_1", "P_20"]
    assert t._get_return_fields(["factor"]) == []
    assert t._validate_data_frame(pd.DataFrame(index=pd.DatetimeIndex([])), "x") is None
    with pytest.raises(ValueError, match="expect index type"):
        t._validate_data_frame(pd.DataFrame({"a": [1]}, index=["20200102"]), "x")


# The frame check looks at the type of the frame and of its index, nothing else: values,
# column labels and the index's zone are for the steps.
@pytest.mark.parametrize("frame", [
    pd.DataFrame({"a": [True, False]}, index=pd.date_range("2020-01-02", periods=2)),
    pd.DataFrame({"a": [1.0, 2.0]}, index=pd.date_range("2020-01-02", periods=2, tz="Asia/Shanghai")),
    pd.DataFrame([[1.0, 2.0]], columns=["a", "a"], index=pd.DatetimeIndex(["2020-01-02"])),
    pd.DataFrame({"a": ["x"]}, index=pd.DatetimeIndex(["2020-01-02"])),
], ids=["booleans", "zoned", "repeated", "text"])
def test_frame_check_looks_at_form_only(frame):
    assert t._validate_data_frame(frame, "x") is None


def _ic_of(factor, returns):
    engine = t.FactorTalmerin()
    engine.append(("ic", t.ICAnalysis()))
    return engine.analysis(factor, returns, True, (1, 3))["ic"]


# A 0/1 signal of booleans is analysed as the same signal of floats; frames whose dates carry one
# zone as the same frames without it.
@pytest.mark.parametrize("case", ["booleans", "zoned"])
def test_boolean_and_zoned_frames_through_ic_analysis(case):
    f, r = support.random_frames(30, 6, nan_share=0)
    signal = f.gt(f.median(axis=1), axis=0)
    if case == "booleans":
        got, expected = _ic_of(signal, r), _ic_of(signal.astype(float), r)
    else:
        got, expected = _ic_of(f.tz_localize("Asia/Shanghai"), r.tz_localize("Asia/Shanghai")), _ic_of(f, r)
        expected.ic.index = expected.ic.index.tz_localize("Asia/Shanghai")
    assert expected.ic.notna().sum().sum() > 20
    pd.testing.assert_frame_equal(got.ic, expected.ic)


def test_factor_and_returns_on_different_zones_are_said():
    f, r = support.random_frames(10, 3, nan_share=0)
    with pytest.warns(UserWarning, match=r"^factor_data: its dates carry the time zone UTC, the returns' dates none: "
                                         r"no factor value meets a return$"):
        _ic_of(f.tz_localize("UTC"), r)


# ---------------------------------------------------------------------------------------------
# IC analysis

@pytest.mark.parametrize("rank", [True, False])
def test_ic_func_matches_scipy(rank):
    rng = np.random.default_rng(1)
    x = pd.Series(rng.normal(size=40))
    y = pd.Series(np.round(x + rng.normal(size=40), 1))  # ties
    x[[3, 7]] = np.nan
    y[[7, 9]] = np.nan
    got = t._get_ic_func(rank)(x, y)
    exp = ref.pair_corr(x, y, rank)
    np.testing.assert_allclose([got[0], got[1]], exp, rtol=1e-12)
    one = t._get_ic_func(rank)(pd.Series([1.0, np.nan]), pd.Series([2.0, 3.0]))
    assert np.isnan(one[0]) and np.isnan(one[1])


@pytest.mark.parametrize("rank", [True, False])
@pytest.mark.parametrize("n_ids, seed", [(12, 0), (3, 1), (400, 2)])
def test_per_date_ic_matches_scipy(rank, n_ids, seed):
    f, r = support.random_frames(15, n_ids, seed=seed, nan_share=0.25)
    f.iloc[2] = np.nan  # a date without data
    f.iloc[3, :] = np.round(f.iloc[3, :])  # ties
    frame = t._format_factor_data(f, r, [1, 4])
    step = t.ICAnalysis(rank_ic=rank)
    ic, p = step._calc_ic(frame)
    eic, ep = ref.per_date_ic(frame, rank)
    assert ic.index.name == "datetime" and ic.index.equals(p.index) and list(ic.columns) == ["P_1", "P_4"]
    np.testing.assert_allclose(ic.to_numpy(), eic.to_numpy(), rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(p.to_numpy(), ep.to_numpy(), rtol=1e-10, atol=1e-10)
    assert ic.iloc[2].isna().all() and p.iloc[2].isna().all()


@pytest.mark.parametrize("n", [3, 4, 5, 30, 2500])
def test_p_values_across_sample_sizes(n):
    rng = np.random.default_rng(n)
    x = rng.normal(size=n)
    y = 0.05 * x + rng.normal(size=n)
    for rank in (True, False):
        got = t.ICAnalysis(rank_ic=rank)._calc_ic(_frame_of(x, y))[1].iloc[0, 0]
        exp = ref.pair_corr(x, y, rank)[1]
        assert got == pytest.approx(exp, rel=1e-10, abs=1e-12)


def _frame_of(x, y):
    idx = pd.MultiIndex.from_product([pd.DatetimeIndex(["2021-01-04"]), [f"s{i}" for i in range(len(x))]],
                                     names=["datetime", "order_book_id"])
    return pd.DataFrame({"P_1": x, "factor": y}, index=idx)


def test_edge_inputs_follow_scipy():
    cases = [([1.0, 2.0], [3.0, 1.0]), ([1.0, 1.0, 1.0], [1.0, 2.0, 3.0]), ([1.0, 2.0, np.inf], [3.0, 1.0, 2.0])]
    for x, y in cases:
        for rank in (True, False):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                exp = ref.pair_corr(x, y, rank)
            got = t.ICAnalysis(rank_ic=rank)._calc_ic(_frame_of(np.array(x), np.array(y)))
            np.testing.assert_allclose([got[0].iloc[0, 0], got[1].iloc[0, 0]], exp, rtol=1e-12)


def test_negation_only_for_rank_ic():
    f, r = support.random_frames(12, 9, seed=4)
    up = t.ICAnalysis().analysis(f, r, [1, 2], ascending=True).ic
    down = t.ICAnalysis().analysis(f, r, [1, 2], ascending=False).ic
    pd.testing.assert_frame_equal(up, -down)
    p_up = t.ICAnalysis(rank_ic=False).analysis(f, r, [1], ascending=True)
    p_down = t.ICAnalysis(rank_ic=False).analysis(f, r, [1], ascending=False)
    pd.testing.assert_frame_equal(p_up.ic, p_down.ic)
    assert p_up.ic_decay is None and p_up.ic_industry_distribute is None
    assert p_up.fig_name == "FactorAnalysisStep.html"  # named after the step, outside an engine


def test_user_ic_func_is_called_per_group():
    f, r = support.random_frames(6, 5, seed=5, nan_share=0)
    step = t.ICAnalysis()
    calls = []

    def mine(x, fs):
        calls.append(len(x))
        return (0.5, 0.25)

    step.ic_func = mine
    ic, p = step._calc_ic(t._format_factor_data(f, r, [1]))
    assert (ic.to_numpy() == 0.5).all() and (p.to_numpy() == 0.25).all() and calls == [5] * 6


@pytest.mark.parametrize("max_decay", [1, 4])
@pytest.mark.parametrize("rank", [True, False])
def test_ic_decay_matches_pandas(max_decay, rank):
    f, r = support.random_frames(14, 10, seed=6, nan_share=0.2)
    frame = t._format_factor_data(f, r, [1, 3])
    step = t.ICAnalysis(rank_ic=rank, max_decay=max_decay)
    ic = step._calc_ic(frame)[0]
    decay = step._calc_ic_decay(frame, ic)
    expected = ref.ic_decay(frame, ic, max_decay, rank)
    assert decay.index.names == ["datetime", "decay"]
    assert sorted(set(decay.index.get_level_values("decay"))) == list(range(max_decay))
    pd.testing.assert_frame_equal(decay, expected, check_index_type=False, rtol=1e-10)
    assert t.ICAnalysis(max_decay=0)._calc_ic_decay(frame, ic) is None


# A step option of the wrong type is named after the conversion's own TypeError.
@pytest.mark.parametrize("make, message", [
    (lambda: t.ICAnalysis(max_decay="a"), "'str' object cannot be interpreted as an integer: max_decay: expect an "
                                          "integer, got 'a'"),
    (lambda: t.QuantileReturnAnalysis(quantile=2.5), "'float' object cannot be interpreted as an integer: quantile: "
                                                     "expect an integer, got 2.5"),
    (lambda: t.QuantileReturnAnalysis(benchmark=42), "benchmark: expected an index id string such as '000300.XSHG', "
                                                     "got int 42"),
])
def test_step_options_are_named(make, message):
    f, r = support.random_frames(8, 4, seed=3)
    with pytest.raises(TypeError) as info:
        engine = t.FactorTalmerin()
        engine.append(("step", make()))
        engine.analysis(f, r)
    assert str(info.value) == message and isinstance(info.value, ZelvantoUserException)


def test_industry_ic_from_mapping():
    f, r = support.random_frames(10, 8, seed=7)
    ids = list(f.columns)
    mapping = {ids[0]: "bank", ids[1]: "bank", ids[2]: "food", ids[3]: np.nan, "999999.XSHG": "ghost"}
    frame = t._format_factor_data(f, r, [1, 2])
    for industry in (mapping, pd.Series(mapping)):
        step = t.ICAnalysis(industry_classification=industry)
        labels = step._get_industry_data(frame)
        assert labels.index.equals(frame.index) and not labels.isna().any()
        table = step._calc_ic_industry_distribute(frame)
        assert list(table.index) == ["Unknown", "bank", "food"] and list(table.columns) == ["P_1", "P_2"]
        for name, block in frame.groupby(labels):
            for col in ("P_1", "P_2"):
                assert table.loc[name, col] == pytest.approx(ref.pair_corr(block[col], block["factor"], True)[0],
                                                             rel=1e-10)
    step.industry = ["sws"]
    with pytest.raises(RuntimeError, match=r"^Invalid industry type, expect str/dict/pd.Series, go <class 'list'> $"):
        step._get_industry_data(frame)


@pytest.mark.parametrize("value, message", [
    ("citics", "industry_classification: expect one of ('citics_2019', 'sws'), got citics"),
    (["sws"], "Unsupported industry_classification type, expect one of None/str/pd.Series/dict, got type=<class 'list'>"),
])
def test_ic_constructor_errors(value, message):
    with pytest.raises(ValueError) as info:
        t.ICAnalysis(industry_classification=value)
    assert str(info.value) == message


def test_ic_matches_alphalens():
    factor_information_coefficient = pytest.importorskip("alphalens.performance").factor_information_coefficient

    f, r = support.random_frames(20, 15, seed=8, nan_share=0)
    frame = t._format_factor_data(f, r, [1, 3]).dropna()
    al = frame.rename(columns={"P_1": "1D", "P_3": "3D"})
    al.index = al.index.set_names(["date", "asset"])
    expected = factor_information_coefficient(al)
    got = t.ICAnalysis().analysis(f, r, [1, 3], ascending=False).ic.loc[expected.index]
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-10)


# ---------------------------------------------------------------------------------------------
# Industry classification and listing data

CITICS = [
    {"first_industry_name": "银行", "order_book_id": "A", "start_date": pd.Timestamp("2019-01-01")},
    {"first_industry_name": "电子", "order_book_id": "A", "start_date": pd.Timestamp("2020-01-03")},
    {"first_industry_name": "食品", "order_book_id": "C", "start_date": pd.Timestamp("2020-01-03")},
    {"first_industry_name": "汽车", "order_book_id": "D", "start_date": pd.Timestamp("2019-06-01")},
]
STOCKS = support.stock_list([
    ("0X", "2010-01-01", "0000-00-00"),
    ("A", "2010-01-01", "0000-00-00"),
    ("B", "2010-01-01", "0000-00-00"),
    ("C", "2010-01-01", "0000-00-00"),
    ("D", "2020-01-02", "2020-01-06"),
])
DATES = pd.DatetimeIndex(["2020-01-02", "2020-01-03", "2020-01-06"])


@pytest.fixture
def client(monkeypatch):
    fake = support.FakeClient(industry_rows=CITICS, stock_list=STOCKS, sws_rows=[
        {"index_name": n, "order_book_id": "A", "start_date": pd.Timestamp(d), "version": v}
        for n, d, v in [("v1-keep", "2014-01-01", 1), ("v2-drop", "2014-01-01", 2), ("v2-keep", "2021-07-31", 2),
                        ("v3-drop", "2021-07-31", 3), ("v3-keep", "2021-08-01", 3)]])
    monkeypatch.setattr(t, "korvane", fake)
    # a fresh cache for every test
    monkeypatch.setattr(t, "_cache_industry_data", t.ttl_cache(3600)(t._cache_industry_data.__wrapped__))
    return fake


def test_listing_mask(client):
    mask = t._get_listed_date_mask_series(["D", "A", "D"], DATES)
    assert mask.index.names == [None, None] and mask.name is None
    assert list(mask.index) == [(d, i) for d in DATES for i in ("D", "A")]
    assert list(mask.to_numpy()) == [True, True, True, True, False, True]
    with pytest.raises(KeyError, match="ZZ"):
        t._get_listed_date_mask_series(["ZZ"], DATES)


def test_industry_labels_as_of_own_entries(client):
    labels = t._load_industry_data(["D", "C", "B", "A", "0X"], DATES)
    assert labels.index.names == ["datetime", "order_book_id"] and labels.name is None
    expected = {
        (DATES[0], "A"): "银行", (DATES[1], "A"): "电子", (DATES[2], "A"): "电子",
        (DATES[1], "C"): "食品", (DATES[2], "C"): "食品",  # C: nothing before its first entry
        (DATES[0], "D"): "汽车", (DATES[1], "D"): "汽车",  # D de-listed on the third date
    }  # B and 0X have no classification: no label at all, never a neighbour's nor the table's last
    assert labels.to_dict() == expected
    assert list(labels.index) == sorted(expected)
    pd.testing.assert_series_equal(labels, t._load_industry_data(["A", "B", "C", "D"], DATES[::-1]))
    assert t._load_industry_data([], DATES).empty and t._load_industry_data(["A"], []).empty


def test_industry_sources_and_cache(client):
    sws = t._cache_industry_data(source="sws")
    assert list(sws) == ["v1-keep", "v2-keep", "v3-keep"] and sws.name == "index_name"
    assert sws.index.names == ["order_book_id", "start_date"]
    t._load_industry_data(["A"], DATES)
    t._load_industry_data(["A"], DATES, source="citics_2019")
    assert [c for c in client.calls if c[0] == "execute"] == [("execute", "__internal__shenwan_industry"),
                                                              ("execute", "__internal__zx2019_industry")]
    with pytest.raises(ValueError, match=r"^source: invalid source=citics, expect one of \[sws, citics_2019\]$"):
        t._cache_industry_data(source="citics")


def test_industry_ic_from_source(client):
    ids = ["A", "B", "C", "D"]
    rng = np.random.default_rng(9)
    f = pd.DataFrame(rng.normal(size=(3, 4)), index=DATES, columns=ids)
    r = pd.DataFrame(rng.normal(size=(3, 4)), index=DATES, columns=ids)
    step = t.ICAnalysis(industry_classification="citics_2019")
    frame = t._format_factor_data(f, r, [1])
    table = step._calc_ic_industry_distribute(frame)
    assert list(table.index) == sorted(["银行", "电子", "食品", "汽车"])  # B, unclassified, in none
    # one pair each (the last date has no forward return): no coefficient
    assert table.loc[["银行", "电子", "食品"], "P_1"].isna().all()
    # D on its two listed dates: one coefficient over both, pooled
    d = frame.xs("D", level="order_book_id").iloc[:2]
    assert table.loc["汽车", "P_1"] == pytest.approx(ref.pair_corr(d["P_1"], d["factor"], True)[0])


# ---------------------------------------------------------------------------------------------
# Frequency detection

@pytest.mark.parametrize("stamps, expected", [
    ([], "1d"),
    (["2020-01-02", "2020-01-03"], "1d"),
    (["2020-01-02", "2020-01-03 00:00:05"], "tick"),
    (["2020-01-02 09:31:00", "2020-01-02 09:32:00"], "1m"),
    (["2020-01-02 09:31:00.500"], "1m"),
    (["2020-01-02 10:00:00", "2020-01-02 11:00:00"], ValueError),
    (["2020-01-02 00:00:00.500"], ValueError),
])
def test_datetime_freq(stamps, expected):
    index = pd.DatetimeIndex(stamps)
    if expected is ValueError:
        with pytest.raises(ValueError, match=r"^Unknown datetime index: DatetimeIndex\("):
            t._get_datetime_freq(index)
        with pytest.raises(ValueError):
            t._is_date_frequency_index(index)
    else:
        assert t._get_datetime_freq(index) == expected
        assert t._is_date_frequency_index(index) is (expected == "1d")


@pytest.mark.parametrize("calc", ["ic", "decay", "industry"])
def test_user_ic_func_gets_the_rows_labels(calc):
    f, r = support.random_frames(7, 6, seed=15, nan_share=0.15)
    frame = t._format_factor_data(f, r, [1, 2])
    industry = {c: ("a" if i % 2 else "b") for i, c in enumerate(f.columns)}
    step = t.ICAnalysis(max_decay=3, industry_classification=industry)
    builtin = step.ic_func
    seen = []

    def mine(x, fs):
        seen.append((x, fs))
        return builtin(x, fs)

    step.ic_func = mine
    {"ic": lambda: step._calc_ic(frame),
     "decay": lambda: step._calc_ic_decay(frame, step._calc_ic(frame)[0]),
     "industry": lambda: step._calc_ic_industry_distribute(frame)}[calc]()
    assert seen
    fields = set(t._get_return_fields(list(frame.columns)))
    for x, fs in seen:
        assert list(fs.index.names) == ["datetime", "order_book_id"] and x.index.equals(fs.index)
        assert fs.name == "factor" and x.name in fields
        # the factor values are those of the labelled rows
        np.testing.assert_array_equal(fs.to_numpy(), frame.loc[fs.index, "factor"].to_numpy())
        if calc != "decay":
            np.testing.assert_array_equal(x.to_numpy(), frame.loc[x.index, x.name].to_numpy())
        else:
            assert fs.index.get_level_values("datetime").nunique() == 1


def test_user_ic_func_in_decay_and_industry():
    f, r = support.random_frames(8, 6, seed=14, nan_share=0)
    frame = t._format_factor_data(f, r, [1])
    step = t.ICAnalysis(max_decay=3, industry_classification={c: "x" for c in f.columns})
    native_decay = step._calc_ic_decay(frame, step._calc_ic(frame)[0])
    native_industry = step._calc_ic_industry_distribute(frame)
    spearman = step.ic_func
    step.ic_func = lambda x, fs: spearman(x, fs)  # same numbers, called per group
    pd.testing.assert_frame_equal(step._calc_ic_decay(frame, step._calc_ic(frame)[0]), native_decay, rtol=1e-12)
    pd.testing.assert_frame_equal(step._calc_ic_industry_distribute(frame), native_industry, rtol=1e-12)


# ---------------------------------------------------------------------------------------------
# On the synthetic market

@pytest.fixture(scope="module")
def market_closes(korvane_store):
    import korvane

    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    prices = korvane.get_price(ids, "2019-01-01", "2020-12-31", fields="close", adjust_type="post", expect_df=True)
    return prices["close"].unstack("order_book_id")


def test_planted_reversal_has_negative_ic(market_closes):
    # idiosyncratic returns carry -0.02 times the previous five shocks: the past week's return
    # ranks against the next day's
    returns = market_closes.pct_change(fill_method=None)
    past_week = market_closes.pct_change(5, fill_method=None)
    engine = t.FactorTalmerin()
    engine.append(("ic", t.ICAnalysis()))
    ic = engine.analysis(past_week, returns, ascending=False, periods=1)["ic"].ic["P_1"]
    assert ic.mean() < 0
    assert ic.mean() / ic.std() * np.sqrt(ic.count()) < -2


def test_daily_returns_and_industries_from_the_store(market_closes):
    import korvane

    factor = market_closes.pct_change(5, fill_method=None).iloc[-121:-1]  # style exposures need a history
    engine = t.FactorTalmerin()
    engine.append(("neutral", t.Neutralization()))
    engine.append(("ic", t.ICAnalysis(industry_classification="citics_2019", max_decay=3)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        res = engine.analysis(factor, "daily", periods=[1, 2], keep_preprocess_result=True)
    neutral, ic = res["neutral"], res["ic"]
    assert neutral.notna().sum().sum() > 0.8 * factor.notna().sum().sum()
    assert neutral.index.equals(factor.index) and set(neutral.columns) <= set(factor.columns)
    # the returns the engine loaded: row d holds the change rate of the next trading day
    end = korvane.get_next_trading_date(factor.index[-1])
    rates = korvane.get_price_change_rate(list(factor.columns), factor.index[0], end, expect_df=True)
    frame = t._format_factor_data(neutral, rates.shift(-1).iloc[:-1], [1, 2])
    expected, _ = ref.per_date_ic(frame, True)
    np.testing.assert_allclose(ic.ic.to_numpy(), expected.to_numpy(), rtol=1e-10, atol=1e-12)
    pd.testing.assert_frame_equal(ic.ic_decay, ref.ic_decay(frame, expected, 3, True), check_index_type=False,
                                  check_names=False, rtol=1e-10, atol=1e-12)
    labels = t._load_industry_data(list(factor.columns), list(factor.index)).reindex(frame.index)
    pooled = {name: ref.pair_corr(block["P_1"], block["factor"], True)[0] for name, block in frame.groupby(labels)}
    assert len(pooled) > 1
    np.testing.assert_allclose(ic.ic_industry_distribute["P_1"].to_numpy(), pd.Series(pooled).to_numpy(),
                               rtol=1e-10)


@pytest.mark.parametrize("returns", ["daily", "frame"])
@pytest.mark.parametrize("share", [0.5, 1.0])
def test_columns_without_returns_are_named_once(market_closes, returns, share):
    # another vendor's ids ('000001.SZ') for some or all columns: the IC is that of the other
    # columns (NaN for none), as before, and the engine says so once, through its warnings
    span = market_closes.iloc[-61:]
    closes = span.loc[:, span.notna().all()]  # stocks with every price: none lacks returns otherwise
    factor = closes.pct_change(5, fill_method=None).iloc[-40:-1]
    n = int(factor.shape[1] * share)
    other = [c.replace(".XSHE", ".SZ").replace(".XSHG", ".SH") for c in factor.columns[:n]]
    renamed = factor.set_axis(other + list(factor.columns[n:]), axis=1)
    frame = closes.pct_change(fill_method=None).shift(-1).loc[factor.index] if returns == "frame" else returns

    def analyse(f):
        engine = t.FactorTalmerin()
        engine.append(("ic", t.ICAnalysis()))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            ic = engine.analysis(f, frame, periods=1)["ic"].ic["P_1"]
        return ic, [str(w.message) for w in caught if "without returns" in str(w.message)]

    ic, told = analyse(renamed)
    assert len(told) == 1
    assert told[0].startswith("factor_data has {} of {} columns without returns (".format(n, factor.shape[1]))
    assert told[0].endswith("): {}{}".format(other[:10], " ..." if n > 10 else ""))
    known_ic, quiet = analyse(renamed.iloc[:, n:])
    assert quiet == []
    if n == factor.shape[1]:
        assert ic.isna().all()
    else:
        assert ic.notna().sum() > 20
        pd.testing.assert_series_equal(ic, known_ic)


@pytest.mark.parametrize("returns", ["daily", "frame"])
def test_columns_without_factor_values_are_not_named(korvane_store, returns):
    # the whole market over the first half of 2020: the stocks listed later (or never) have neither
    # factor values nor returns, and lose nothing; the run passes under warnings as errors
    import korvane
    from zelvanto import MA, Factor
    from zelvanto.engine_v2 import execute_factor

    ids = korvane.all_instruments("CS")["order_book_id"].tolist()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        factor = execute_factor(MA(Factor("close"), 5) / Factor("close"), ids, "2020-01-02", "2020-06-30")
    unlisted = factor.columns[factor.isna().all()]
    assert len(unlisted) >= 5
    if returns == "frame":
        closes = korvane.get_price(ids, "2020-01-02", "2020-07-03", fields="close", adjust_type="post",
                                   expect_df=True)["close"].unstack("order_book_id")
        returns = closes.pct_change(fill_method=None).shift(-1).loc[factor.index].drop(columns=unlisted[:3],
                                                                                          errors="ignore")
    engine = t.FactorTalmerin()
    engine.append(("ic", t.ICAnalysis()))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ic = engine.analysis(factor, returns, periods=1)["ic"].ic["P_1"]
    assert ic.notna().sum() > 100
    # one listed stock's returns gone: that one is named, the unlisted ones still are not
    if not isinstance(returns, str):
        listed = factor.columns[factor.notna().any()][0]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            engine.analysis(factor, returns.drop(columns=listed), periods=1)
        told = [str(w.message) for w in caught if "without returns" in str(w.message)]
        assert len(told) == 1 and told[0].startswith("factor_data has 1 of {} columns".format(factor.shape[1]))
        assert told[0].endswith(": {}".format([listed]))


def _reversed(f):
    return f.iloc[::-1]


def _swapped(f):
    return f.iloc[[0, 2, 1, 3, 4]]


# Mistakes named before any step runs or any return is loaded.
@pytest.mark.parametrize("make, returns, kw, exc, message", [
    (_reversed, "daily", {}, ValueError,
     r"^factor_data: expect dates in ascending order, got 2021-01-07 00:00:00 after 2021-01-08 00:00:00 \(row 1\)"),
    (_swapped, "frame", {}, ValueError, r"^factor_data: expect dates in ascending order, got 2021-01-05 00:00:00 after "
                                        r"2021-01-06 00:00:00 \(row 2\); sort the frame with sort_index\(\)"),
    (None, "frame", {"periods": -1}, ValueError, r"^periods: expect positive integers, got -1 in -1$"),
    (None, "frame", {"periods": (1, 0)}, ValueError, r"^periods: expect positive integers, got 0 in \(1, 0\)$"),
    (None, "frame", {"periods": [2.5]}, TypeError, r"^periods: expect positive integers, got 2.5 in \[2.5\]$"),
    (None, "frame", {"periods": "5"}, TypeError, r"^periods: expect positive integers, got '5'"),
])
def test_analysis_names_mistakes(make, returns, kw, exc, message):
    f, r = support.random_frames(5, 3, nan_share=0)
    if make is not None:
        f = make(f)
    fake = support.FakeClient(change_rate=r)
    engine = t.FactorTalmerin()
    engine.append(("ic", t.ICAnalysis()))
    old, t.korvane = t.korvane, fake
    try:
        with pytest.raises(exc, match=message):
            engine.analysis(f, r if returns == "frame" else returns, **kw)
    finally:
        t.korvane = old
    assert fake.calls == []


def test_quantile_above_the_pool_through_the_engine():
    # four stocks, six groups: every date cuts, two labels stay empty
    f, r = support.random_frames(12, 4, nan_share=0)
    engine = t.FactorTalmerin()
    engine.append(("q", t.QuantileReturnAnalysis(6)))
    detail = engine.analysis(f, r, periods=[1])["q"].quantile_detail
    assert detail.iloc[1:].notna().all().all()
    assert sorted(set(detail.iloc[1:].stack())) == ["q1", "q2", "q4", "q6"]
