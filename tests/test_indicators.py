"""The indicator module: its frame, calling convention and formulas."""
import collections
import inspect
import itertools
import traceback
import types

import pytest

ind = pytest.importorskip("zelvanto.indicators")
import zelvanto.func as func  # noqa: E402
import zelvanto.rolling as rolling  # noqa: E402
from zelvanto.leaf import Factor  # noqa: E402

from reference import indicators_ref as ref  # noqa: E402

# name -> (defaults, result type global, fields or None for one node, docstring on its own line)
TABLE = {
    "KDJ": ((9, 3, 3), "KDJResult", ("K", "D", "J"), False),
    "DMI": ((14, 6), "DMIResult", ("DI1", "DI2", "ADX", "ADXR"), True),
    "MACD": ((12, 26, 9), "MACDResult", ("DIFF", "DEA", "HIST"), True),
    "RSI": ((6,), None, None, True),
    "BOLL": ((20, 2), "BOLLResult", ("UPPER", "MID", "LOWER"), True),
    "WR": ((10,), None, None, True),
    "BIAS": ((5, 3, 10), "BIASResult", ("BIAS1", "BIAS2", "BIAS3"), True),
    "ASI": ((26, 10), "ASIResult", ("ASI", "ASIT"), True),
    "VR": ((26, 6), "VRResult", ("VR", "MAVR"), True),
    "ARBR": ((26,), "ARBRResult", ("AR", "BR"), True),
    "DPO": ((20, 10, 6), "DPOResult", ("DPO", "MADPO"), False),
    "TRIX": ((12, 20), "TRIXResult", ("TRIX", "MATRIX"), False),
    "BBIBOLL": ((3, 6, 12, 24, 6, 11), "BBIBOLLResult", ("BBIBOLL", "BBIBOLL_UP", "BBIBOLL_DOWN"), False),
    "MCST": (None, None, None, False),
    "OBOS": ((10,), None, None, False),
    "LWR": ((9, 3, 3), "LWRResult", ("LWR1", "LWR2"), False),
    "ACCER": ((8,), None, None, False),
    "CYF": ((21,), None, None, False),
    "FSL": (None, "FSLResult", ("SWL", "SWS"), False),
    "ADTM": ((23, 8), "ADTMResult", ("ADTM", "MAADTM"), False),
    "ATR": ((23, 9), "ATRResult", ("TR", "ATR"), False),
    "DKX": ((10,), "DKXResult", ("DKX", "MADKX"), False),
    "TAPI": ((6,), "TAPIResult", ("TAPI", "MATAPI"), False),
    "OSC": ((10,), None, None, False),
    "CCI": ((14,), None, None, False),
    "ROC": ((12,), None, None, False),
    "MFI": ((14,), None, None, False),
    "MTM": ((14, 6), "MTMResult", ("MTM", "MAMTM"), False),
    "MARSI": ((6,), None, None, False),
    "SKD": ((9, 3), "SKDResult", ("SDK_K", "SKD_D"), False),
    "UDL": ((3, 5, 10, 20, 6), "UDLResult", ("UDL", "MAUDL"), False),
    "CR": ((26, 10, 20, 40, 62), "CRResult", ("CR", "MACR1", "MACR2", "MACR3", "MACR4"), False),
    "MASS": ((9, 25, 6), "MASSResult", ("MASS", "MAMASS"), False),
    "PSY": ((12, 9), "PSYResult", ("PSY", "MAPSY"), False),
    "PCNT": (None, None, None, False),
    "CYR": ((13, 5), "CYRResult", ("CYR", "MACYR"), False),
}

DOCS = {"KDJ": "随机波动指标", "DMI": "DMI 趋向指标", "MACD": "MACD 指数平滑移动平均线", "RSI": "RSI 相对强弱指标",
        "BOLL": "BOLL 布林带", "WR": "W&R 威廉指标", "BIAS": "BIAS 乖离率", "ASI": "ASI 震动升降指标",
        "VR": "VR容量比率", "ARBR": "ARBR人气意愿指标", "DPO": "区间震荡线", "TRIX": "三重指数平均移动平均",
        "BBIBOLL": "多空指标", "MCST": "市场成本", "OBOS": "超买超卖指标", "LWR": "LWR威廉指标",
        "ACCER": "幅度涨速", "CYF": "市场能量 CYF", "FSL": "分水岭", "ADTM": "动态买卖气指标 ADTM",
        "ATR": "真实波幅 ATR", "DKX": "多空线", "TAPI": "加权指数成交值", "OSC": "变动速率线",
        "CCI": "商品路径指标", "ROC": "变形率指标", "MFI": "资金流量指标", "MTM": "动量线",
        "MARSI": "相对强弱平均线", "SKD": "慢速随机指标", "UDL": "引力线", "CR": "CR指标", "MASS": "梅斯线",
        "PSY": "心理线", "PCNT": "幅度比", "CYR": "市场强弱"}


def test_exports_and_bindings():
    assert ind.__all__[27:29] == ["MARSI", "MTM"]
    assert sorted(ind.__all__) == sorted(TABLE)
    ns = {}
    exec("from zelvanto.indicators import *", ns)
    assert set(ns) - {"__builtins__"} == set(TABLE)
    assert ind.MA is rolling.MA and ind.EMA_CN is func.EMA_CN and ind.AVEDEV is rolling.AVEDEV
    assert ind.Factor is Factor and ind.namedtuple is collections.namedtuple
    for const, field in [("CLOSE", "close"), ("OPEN", "open"), ("HIGH", "high"), ("LOW", "low"),
                         ("VOL", "volume"), ("TURNOVER", "total_turnover"), ("CAPITAL", "capital")]:
        assert getattr(ind, const) is Factor(field)


@pytest.mark.parametrize("name", list(TABLE))
def test_surface_and_formula(name):
    defaults, rtype, fields, own_line = TABLE[name]
    fn = getattr(ind, name)
    assert fn.__name__ == name and fn.__module__ == "zelvanto.indicators"
    assert fn.__defaults__ == defaults
    assert fn.__doc__ == ("\n    " + DOCS[name] + "\n    " if own_line else DOCS[name])
    params = list(inspect.signature(fn).parameters)
    assert len(params) == (len(defaults) if defaults else 0)
    built = fn()
    expected = getattr(ref, name)()
    if rtype is None:
        assert repr(built) == repr(expected)
        assert built.shift == expected.shift
    else:
        assert isinstance(built, getattr(ind, rtype)) and built._fields == fields
        assert len(built) == len(expected)
        for got, want in zip(built, expected):
            assert repr(got) == repr(want)
            assert got.shift == want.shift


def test_result_types():
    assert type(ind.MTM()).__name__ == "MTAResult" and isinstance(ind.MTM(), ind.MTMResult)
    assert repr(ind.MTM()).startswith("MTAResult(MTM=")
    assert ind.SKD()._fields[0] == "SDK_K"
    assert ind.KDJResult.__module__ == "zelvanto.indicators"


@pytest.mark.parametrize("call, message", [
    (lambda: ind.KDJ(1, 2, 3, 4), "KDJ() takes at most 3 positional arguments (4 given)"),
    (lambda: ind.OBOS(1, 2), "OBOS() takes at most 1 positional argument (2 given)"),
    (lambda: ind.KDJ(9, N=9), "KDJ() got multiple values for keyword argument 'N'"),
    (lambda: ind.KDJ(P=2), "KDJ() got an unexpected keyword argument 'P'"),
    (lambda: ind.MCST(1), "MCST() takes no arguments (1 given)"),
    (lambda: ind.PCNT(N=1), "PCNT() takes no keyword arguments"),
    (lambda: ind.FSL(1, N=1), "FSL() takes no keyword arguments"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message
    # the traceback ends in a frame of the indicator, as for a function defined in the module
    last, _ = list(traceback.walk_tb(info.value.__traceback__))[-1]
    assert last.f_code.co_name == message.split("(")[0]
    assert last.f_globals["__name__"] == "zelvanto.indicators"


def test_traceback_places_the_indicator_between_its_caller_and_a_failing_operator(monkeypatch):
    def MA(*args):
        raise ValueError("no window")

    monkeypatch.setattr(ind, "MA", MA)
    with pytest.raises(ValueError) as info:
        ind.RSI()
    assert str(info.value) == "no window"
    frames = [frame.f_code.co_name for frame, _ in traceback.walk_tb(info.value.__traceback__)]
    assert frames[-2:] == ["RSI", "MA"]
    text = "".join(traceback.format_exception(type(info.value), info.value, info.value.__traceback__))
    assert 'File "<zelvanto.indicators>", line 1, in RSI\n  File ' in text
    # the function itself keeps its names
    assert ind.RSI.__qualname__ == "RSI" and ind.RSI.__module__ == "zelvanto.indicators"


def test_non_string_keywords_are_refused():
    with pytest.raises(TypeError, match="keywords must be strings"):
        ind.KDJ(**{1: 2})


def test_keywords_and_positions_build_the_same():
    assert repr(ind.DMI()) == repr(ind.DMI(14, 6)) == repr(ind.DMI(M1=14, M2=6))
    assert repr(ind.CR()) == repr(ind.CR(N=26, M4=62))
    assert ind.PCNT(**{}) is not None


@pytest.mark.parametrize("call", [lambda: ind.KDJ(M1=0), lambda: ind.MACD(M=-1), lambda: ind.LWR(M1=0),
                                  lambda: ind.CYF(-1), lambda: ind.SKD(M=-1)])
def test_weights_divide_by_zero(call):
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        call()


def test_look_backs_and_lags():
    cr = ind.CR()
    assert [repr(f).rsplit(", ", 1)[1] for f in cr[1:]] == ["5)", "9)", "17)", "25)"]
    # windows below 1 are refused when the moving average is built, before the look-back
    with pytest.raises(ValueError):
        ind.CR(M1=-4)
    with pytest.raises(AssertionError):
        ind.ROC(-1)
    assert repr(ind.MTM(0).MTM) == "subtract(Factor('close'), Factor('close'))"


def test_names_resolve_at_call_time(monkeypatch):
    monkeypatch.delattr(ind, "MA")
    with pytest.raises(NameError, match="name 'MA' is not defined"):
        ind.RSI()
    monkeypatch.undo()
    monkeypatch.setattr(ind, "CLOSE", Factor("open"))
    assert "Factor('open')" in repr(ind.ROC()) and "Factor('close')" not in repr(ind.ROC())


def _name_error(call):
    try:
        call()
    except NameError as exc:
        return str(exc)
    return None


@pytest.mark.parametrize("name", list(TABLE))
def test_unbound_names_are_reported_in_evaluation_order(name, monkeypatch):
    # The plain formula run over the module's namespace, less the same names, says which unbound
    # name the interpreter would meet first: callee before arguments, arguments and operands from
    # the left.
    formula = getattr(ref, name)
    reads = [n for n in formula.__code__.co_names if n in vars(ind)]
    assert reads
    for gone in [(n,) for n in reads] + list(itertools.combinations(reads, 2)) + [tuple(reads)]:
        namespace = {k: v for k, v in vars(ind).items() if k not in gone}
        expected = _name_error(types.FunctionType(formula.__code__, namespace, name, formula.__defaults__))
        assert expected is not None
        with monkeypatch.context() as patch:
            for n in gone:
                patch.delattr(ind, n)
            assert _name_error(getattr(ind, name)) == expected, gone
    assert all(hasattr(ind, n) for n in reads)


def test_every_call_builds_new_nodes():
    a, b = ind.KDJ(), ind.KDJ()
    assert a.K is not b.K and repr(a.K) == repr(b.K)
