"""Frames whose dates carry a time zone through every step of zelvanto.analysis.talmerin that asks
the market store by date: each zoned label is read as written (a midnight of its own zone as the
date written there, another time at its Shanghai time), so the results are those of the same
frames without a zone, on the caller's labels."""
import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import talmerin_support as support
from zelvanto.exception import NotADate

t = support.load()

# July to October 2020 of the demo store: three stocks list within it, each classified from its
# listing date on; Sydney moves its clocks forward on 4 October.
START, END = "2020-07-01", "2020-10-30"

# Labels that read as the naive dates: Shanghai midnights, the same moments in UTC (the evening
# before), and midnights of UTC, Tokyo and Sydney (the evening before in Shanghai for the last two;
# Sydney ten hours ahead of UTC, then eleven).
ZONES = {
    "shanghai": lambda ix: ix.tz_localize("Asia/Shanghai"),
    "shanghai_in_utc": lambda ix: ix.tz_localize("Asia/Shanghai").tz_convert("UTC"),
    "utc_midnight": lambda ix: ix.tz_localize("UTC"),
    "tokyo_midnight": lambda ix: ix.tz_localize("Asia/Tokyo"),
    "sydney_midnight": lambda ix: ix.tz_localize("Australia/Sydney"),
}


@pytest.fixture(scope="module")
def frames(korvane_store):
    import korvane

    stocks = korvane.all_instruments("CS")
    ids = sorted(stocks.order_book_id[stocks.listed_date < "2999-12-31"])
    listed_within = stocks.listed_date.between(START, END).sum()
    assert listed_within >= 2
    returns = korvane.get_price_change_rate(ids, START, END).dropna(axis=1, how="all")
    rng = np.random.default_rng(5)
    factor = pd.DataFrame(rng.normal(size=returns.shape), index=returns.index, columns=returns.columns)
    return factor, returns


def _standin_ols(*args, **kwargs):
    return sm.OLS(*args, **kwargs)


def _store_dates(obj):
    """The result with every zoned date label read back as its date: a midnight of its own zone as
    the date written, another time as the date of its Shanghai time."""
    if isinstance(obj, (pd.DataFrame, pd.Series)):
        obj = obj.copy()
        obj.index = _store_dates(obj.index)
        return obj
    if isinstance(obj, pd.MultiIndex):
        return obj.set_levels([_store_dates(level) for level in obj.levels])
    if isinstance(obj, pd.DatetimeIndex) and obj.tz is not None:
        wall = obj.tz_localize(None)
        shanghai = obj.tz_convert("Asia/Shanghai").tz_localize(None).normalize()
        return pd.DatetimeIndex([w if w == w.normalize() else s for w, s in zip(wall, shanghai)],
                                name=obj.name).as_unit(wall.unit)
    return obj


FIELDS = ["ic", "ic_p_value", "ic_decay", "ic_industry_distribute", "quantile_turnover", "quantile_returns",
          "quantile_detail", "benchmark_return", "top_minus_bottom_returns", "factor_returns"]


def _same(got, expected):
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(_store_dates(got), expected, check_freq=False)
    elif isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(_store_dates(got), expected, check_freq=False)
    else:
        for field in FIELDS:
            if hasattr(expected, field):
                _same(getattr(got, field), getattr(expected, field))


# Each step that asks the store by date, on each road it has (the native fit, and a least squares
# put in place of the module's OLS), with the caller's returns or the store's daily ones.
STEPS = {
    "style": lambda: t.Neutralization(industry=None, style_factors=["beta"]),
    "industry": lambda: t.Neutralization(industry="citics_2019", style_factors=None),
    "industry_and_styles": lambda: t.Neutralization(),
    "ic_industry": lambda: t.ICAnalysis(industry_classification="citics_2019", max_decay=3),
    "ic_sws": lambda: t.ICAnalysis(industry_classification="sws"),
    "benchmark": lambda: t.QuantileReturnAnalysis(benchmark="000300.XSHG"),
}
NEUTRALIZING = ("style", "industry", "industry_and_styles")


def _run(make, factor, returns, periods=(1, 5)):
    """The engine's result with the step (and an IC analysis after a preprocessor), and the texts
    of the warnings on the way."""
    engine = t.FactorTalmerin()
    step = make()
    engine.append(("step", step))
    if isinstance(step, t.FactorPreprocessor):
        engine.append(("ic", t.ICAnalysis()))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = engine.analysis(factor, returns, False, periods, keep_preprocess_result=True)
    return result, [str(w.message) for w in caught]


ROADS = [(step, "native") for step in STEPS] + [(step, "stand-in OLS") for step in STEPS if step in NEUTRALIZING]


@pytest.mark.parametrize("zone", ZONES)
@pytest.mark.parametrize("returns_from", ["caller", "daily"])
@pytest.mark.parametrize("step, road", ROADS)
def test_zoned_frames_give_the_naive_results(monkeypatch, frames, step, road, returns_from, zone):
    if road != "native":
        monkeypatch.setattr(t, "OLS", _standin_ols)
    factor, returns = frames
    zoned = factor.set_axis(ZONES[zone](factor.index))
    zoned_returns = returns.set_axis(ZONES[zone](returns.index)) if returns_from == "caller" else "daily"
    expected, said = _run(STEPS[step], factor.copy(), returns.copy() if returns_from == "caller" else "daily")
    got, told = _run(STEPS[step], zoned, zoned_returns)
    assert list(got) == list(expected) and told == said
    for name in expected:
        _same(got[name], expected[name])
    # the results are worth comparing: ICs on most dates, and the benchmark moves
    analysed = expected["ic"] if "ic" in expected else expected["step"]
    if step == "benchmark":
        assert analysed.benchmark_return.abs().sum() > 0
    else:
        assert analysed.ic.notna().to_numpy().mean() > 0.8
    if step in NEUTRALIZING:
        assert got["step"].index.equals(zoned.index)


# Weekly factor values meet the store's daily returns on the factor's own labels; the days between
# take labels that read as their dates.
@pytest.mark.parametrize("zone", ZONES)
def test_weekly_zoned_values_with_daily_returns(frames, zone):
    factor = frames[0].iloc[::5]
    make = lambda: t.ICAnalysis(industry_classification="citics_2019")
    expected = _run(make, factor.copy(), "daily")[0]["step"]
    got = _run(make, factor.set_axis(ZONES[zone](factor.index)), "daily")[0]["step"]
    _same(got, expected)
    assert expected.ic.notna().to_numpy().sum() > 10


# The module's lookup itself, given zoned dates: the labels of the naive dates on the given ones,
# a stock taking its label from its listing date on.
@pytest.mark.parametrize("zone", ZONES)
def test_industry_lookup_reads_zoned_dates(frames, zone):
    factor = frames[0]
    ids, dates = list(factor.columns), factor.index
    expected = t._load_industry_data(ids, list(dates))
    got = t._load_industry_data(ids, list(ZONES[zone](dates)))
    pd.testing.assert_series_equal(_store_dates(got), expected, check_freq=False)
    import korvane
    stocks = korvane.all_instruments("CS").set_index("order_book_id")
    newcomer = stocks.index[stocks.listed_date.between(START, END)][0]
    first = expected.xs(newcomer, level="order_book_id").index[0]
    assert first == pd.Timestamp(stocks.listed_date[newcomer])


# Labels two of which read as one date: a Tokyo midnight and the hour after it (midnight in
# Shanghai). No step can put one answer of the store back on both.
TWO_READINGS = pd.DatetimeIndex(["2020-07-01 00:00", "2020-07-01 01:00", "2020-07-02", "2020-07-03", "2020-07-06",
                                 "2020-07-07"]).tz_localize("Asia/Tokyo")


@pytest.mark.parametrize("step, returns, name", [
    ("style", "caller", "Neutralization"),
    ("industry", "caller", "Neutralization"),
    ("ic_industry", "caller", "ICAnalysis"),
    ("benchmark", "caller", "QuantileReturnAnalysis"),
    ("ic_industry", "daily", "FactorTalmerin"),
])
def test_dates_read_as_one_date_are_refused(korvane_store, step, returns, name):
    factor = pd.DataFrame(np.arange(12.0).reshape(6, 2), index=TWO_READINGS, columns=["000001.XSHE", "600000.XSHG"])
    with pytest.raises(NotADate, match=rf"^{name}: the dates 2020-07-01 00:00:00\+09:00 and 2020-07-01 "
                                       r"01:00:00\+09:00 \(time zone Asia/Tokyo\) both read as the market date "
                                       r"2020-07-01"):
        _run(STEPS[step], factor, factor * 0.01 if returns == "caller" else "daily")
    # a date given twice is no such pair: the two dates named are still the two that collide
    for dates in (list(TWO_READINGS), [TWO_READINGS[0]] + list(TWO_READINGS)):
        with pytest.raises(NotADate, match=r"^_load_industry_data: the dates 2020-07-01 00:00:00\+09:00 and "):
            t._load_industry_data(list(factor.columns), dates)


# Labels that read as Shanghai times on the hour, which the benchmark's prices and the style
# exposures are read by at no frequency (days stand at midnight, minutes off the hour): refused by
# the step and its argument, with the way back to dates and without the frame's dates.
ON_THE_HOUR = {
    # Tokyo midnights converted to UTC: 23:00 the evening before in Shanghai
    "tokyo_midnight_in_utc": (lambda ix: ix.tz_localize("Asia/Tokyo").tz_convert("UTC"), "UTC", "23:00:00"),
}


@pytest.mark.parametrize("zone", ON_THE_HOUR)
@pytest.mark.parametrize("step, named", [("benchmark", "QuantileReturnAnalysis: benchmark='000300.XSHG'"),
                                         ("style", "Neutralization: style_factors=['beta']")])
def test_times_on_the_hour_are_refused_by_the_steps_read_by_frequency(frames, step, named, zone):
    factor, returns = frames
    on_zone, tz, time = ON_THE_HOUR[zone]
    zoned = factor.set_axis(on_zone(factor.index))
    with pytest.raises(NotADate) as caught:
        _run(STEPS[step], zoned, returns.set_axis(zoned.index))
    assert isinstance(caught.value, ValueError)  # the frequency rule's own type
    first = (factor.index[0] - pd.Timedelta(days=1)).date()
    text = str(caught.value)
    assert text.startswith(f"{named} is read on the dates of factor_data, but its {len(factor)} dates (time zone "
                           f"{tz}) read as Shanghai times on the hour ({first} {time} the first)")
    assert text.endswith("(factor_data.set_axis(factor_data.index.tz_convert('Asia/Shanghai').tz_localize(None)"
                         ".normalize()))")
    assert str(zoned.index[1].date()) not in text


# Intraday labels keep their Shanghai time of day: each row takes its day's exposures, industries
# and listing, as the same rows without a zone do.
@pytest.mark.parametrize("zone", ["Asia/Shanghai", "UTC", "Asia/Tokyo"])
@pytest.mark.parametrize("step", NEUTRALIZING)
def test_intraday_zoned_rows(frames, step, zone):
    factor = frames[0].iloc[15:25]
    stamps = pd.DatetimeIndex([d + pd.Timedelta(minutes=m) for d in factor.index for m in (571, 840)])
    intraday = pd.DataFrame(np.repeat(factor.to_numpy(), 2, axis=0), index=stamps, columns=factor.columns)
    expected = STEPS[step]().process(intraday)
    got = STEPS[step]().process(intraday.tz_localize("Asia/Shanghai").tz_convert(zone))
    pd.testing.assert_frame_equal(got.tz_convert("Asia/Shanghai").tz_localize(None), expected, check_freq=False)
    assert expected.notna().to_numpy().mean() > 0.5


# Factor and returns labelled in different zones: the moments they name decide, as pandas aligns
# them. Labels that are the same moments meet (the ICs of both in one zone, nothing said); labels
# none of which meets leave every IC missing, and the engine says why. Labels some of which meet
# are said nothing either.
def _same_moments_in(zone):
    return lambda ix: ix.tz_localize("Asia/Shanghai").tz_convert(zone)


def _first_half_an_hour_late(ix):
    """The same moments in Tokyo, but the first half of them half an hour later: those meet nothing."""
    zoned = _same_moments_in("Asia/Tokyo")(ix)
    half = len(ix) // 2
    return (zoned[:half] + pd.Timedelta(minutes=30)).append(zoned[half:])


APART = {
    # case: (the factor's labels, the returns' labels, the zones named when nothing meets)
    "same moments, Tokyo and Shanghai": (_same_moments_in("Asia/Tokyo"), ZONES["shanghai"], None),
    "same moments, Shanghai and Tokyo": (ZONES["shanghai"], _same_moments_in("Asia/Tokyo"), None),
    "same moments, Tokyo and UTC": (_same_moments_in("Asia/Tokyo"), ZONES["shanghai_in_utc"], None),
    "Tokyo and Shanghai midnights": (ZONES["tokyo_midnight"], ZONES["shanghai"], ("Asia/Tokyo", "Asia/Shanghai")),
    "UTC midnights and no zone": (ZONES["utc_midnight"], lambda ix: ix, ("UTC", "none")),
    "no zone and Shanghai midnights": (lambda ix: ix, ZONES["shanghai"], ("none", "Asia/Shanghai")),
    "half the same moments, Tokyo and Shanghai": (_first_half_an_hour_late, ZONES["shanghai"], None),
}


@pytest.mark.parametrize("case", APART)
def test_factor_and_returns_in_different_zones(frames, case):
    on_factor, on_returns, zones = APART[case]
    factor, returns = frames
    expected, said = _run(t.ICAnalysis, factor.copy(), returns.copy())
    got, told = _run(t.ICAnalysis, factor.set_axis(on_factor(factor.index)), returns.set_axis(on_returns(returns.index)))
    ic = got["step"].ic
    if zones is None:
        assert told == said
        # a date whose factor label meets none of the returns' has no IC
        unmet = factor.index[~factor.index.tz_localize("Asia/Shanghai").isin(on_factor(factor.index))]
        expected_ic = expected["step"].ic.copy()
        expected_ic.loc[expected_ic.index.isin(unmet)] = np.nan
        naive = ic.index.tz_convert("Asia/Shanghai").tz_localize(None)
        pd.testing.assert_frame_equal(ic.set_axis(naive), expected_ic, check_freq=False)
    else:
        assert told == said + ["factor_data: its dates carry the time zone {}, the returns' dates {}: no factor value "
                               "meets a return".format(*zones)]
        assert ic.isna().all().all()
    assert expected["step"].ic.notna().to_numpy().mean() > 0.8


# The daily returns stand on the store's trading dates: a frame none of whose labels reads as one
# meets no return, and that is said, with the way back to days where a zone made the times. Labels
# that read as the dates say nothing.
ADVICE = ("; give the dates as the days they stand for: midnights of the zone they were written in "
          "(factor_data.tz_convert('Asia/Tokyo') for a Tokyo frame converted to UTC) or their Shanghai dates "
          "(factor_data.set_axis(factor_data.index.tz_convert('Asia/Shanghai').tz_localize(None).normalize()))")
NO_TRADING_DATE = {
    "tokyo midnights in UTC": (ON_THE_HOUR["tokyo_midnight_in_utc"][0],
                               "{before} 23:00:00 the first, as read in Shanghai from the time zone UTC", ADVICE),
    "naive times of day": (lambda ix: ix + pd.Timedelta(hours=15), "{first} 15:00:00 the first", ""),
    "naive weekend days": (lambda ix: pd.date_range("2020-07-04", periods=len(ix), freq="7D"),
                           "2020-07-04 the first", ""),
    "shanghai midnights in UTC": (ZONES["shanghai_in_utc"], None, None),
    "tokyo midnights": (ZONES["tokyo_midnight"], None, None),
}


@pytest.mark.parametrize("case", NO_TRADING_DATE)
def test_daily_returns_that_no_label_meets_are_said(frames, case):
    factor = frames[0].iloc[:20]
    labels, first, advice = NO_TRADING_DATE[case]
    moved = factor.set_axis(labels(factor.index))
    got, told = _run(t.ICAnalysis, moved, "daily")
    unmet = [w for w in told if "is a trading date" in w]
    if first is None:
        assert unmet == [] and got["step"].ic.notna().to_numpy().mean() > 0.8
        return
    first = first.format(first=factor.index[0].date(), before=(factor.index[0] - pd.Timedelta(days=1)).date())
    assert unmet == [f"factor_data: none of its {len(factor)} dates is a trading date, on which the daily returns "
                     f"stand ({first}): no factor value meets a return{advice}"]
    assert got["step"].ic.isna().all().all()
