"""zelvanto quickstart: build factor expressions and print them."""
from zelvanto import Factor, Fundamentals, Pricing

close = Pricing.close
print("leaf:", close, close is Factor("close"))
print("value over price:", Fundamentals.market_cap / close)
print("spread:", (Pricing.high - Pricing.low) / close)


# ---------------------------------------------------------------------------------------------
# Evaluating factors on the default demo store (built on first use; see korvane's docstring)
import korvane  # noqa: E402
import pandas as pd  # noqa: E402

from zelvanto import CS_ZSCORE, RANK, REF  # noqa: E402
from zelvanto.engine_v2 import execute_factor  # noqa: E402

pd.set_option("display.width", 120)
pd.set_option("display.max_columns", 6)
start, end = "2025-06-02", "2025-06-30"
# six members of the index used as a universe below, and four other stocks
members = korvane.index_components("000300.XSHG", end)[:6]
others = [ob for ob in korvane.all_instruments("CS", date=end)["order_book_id"] if ob not in members][:4]
stocks = members + others
factors = [
    ("daily range", (Pricing.high - Pricing.low) / close, None),
    ("5-day momentum", close / REF(close, 5) - 1, None),
    ("rank of pe_ratio", RANK(Fundamentals.pe_ratio), None),
    ("20-day momentum z-score within 000300.XSHG", CS_ZSCORE(close / REF(close, 20)), "000300.XSHG"),
]
for title, factor, universe in factors:
    frame = execute_factor(factor, stocks, start, end, universe=universe)
    print()
    print("{}: {!r}".format(title, factor))
    print(frame.head())
