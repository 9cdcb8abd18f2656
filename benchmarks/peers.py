"""The pandas peer's data loading, shared by the benchmark scripts: what a researcher without the
engine writes to get wide frames of the client's own answer."""
import pandas as pd


def pandas_price_frames(korvane, ids, start, end, fields, lag):
    """Wide frames (dates x instruments) of `fields` from `lag` trading days before `start` to `end`,
    adjusted as the engine reads them, with values on tradable days only (volume above zero)."""
    load_start = korvane.trading_date_offset(start, -lag) if lag else pd.Timestamp(start)
    answer = korvane.get_price(ids, load_start, end, frequency="1d", adjust_type="post_volume",
                               fields=list(dict.fromkeys(fields + ["volume"])), expect_df=True)
    dates = pd.DatetimeIndex(korvane.get_trading_dates(load_start, end))
    wide = {f: answer[f].unstack("order_book_id").reindex(dates) for f in answer.columns}
    tradable = wide["volume"] > 0
    return {f: v.where(tradable) for f, v in wide.items()}


def alphalens_analysis(lagged, prices):
    """What a researcher runs in alphalens for the analysis the benchmarks compare: IC, quantile
    returns, turnover and rank autocorrelation of one holding period."""
    import contextlib
    import io

    from alphalens import performance, utils

    with contextlib.redirect_stdout(io.StringIO()):
        data = utils.get_clean_factor_and_forward_returns(lagged, prices, quantiles=5, periods=(1,),
                                                          max_loss=1.0)
    performance.factor_information_coefficient(data)
    performance.mean_return_by_quantile(data, by_date=True)
    for q in range(1, 6):
        performance.quantile_turnover(data["factor_quantile"], q, 1)
    performance.factor_rank_autocorrelation(data, 1)
    return data
