"""Stand-ins that the road tests bind in place of a guarded name: a counting wrapper of the
original, and replacements that change its answer in a visible way."""
import pandas as pd


def counting(fn, calls):
    """``fn`` itself, recording each call in ``calls``."""
    def wrapper(*args, **kwargs):
        calls.append(1)
        return fn(*args, **kwargs)
    return wrapper


def every_third_row_scaled(own):
    """A get_price whose answer has every third row scaled by 1.5."""
    def get_price(*a, **k):
        ans = own(*a, **k)
        if isinstance(ans, pd.DataFrame):
            ans = ans.copy()
            ans.iloc[::3] *= 1.5
        return ans
    return get_price


def one_industry(own):
    """A get_instrument_industry that files every instrument under one industry."""
    def get_instrument_industry(*a, **k):
        ans = own(*a, **k).copy()
        ans["first_industry_name"] = "all"
        return ans
    return get_instrument_industry
