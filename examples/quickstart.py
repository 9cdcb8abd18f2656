"""zelvanto quickstart: build factor expressions and print them."""
from zelvanto import Factor, Fundamentals, Pricing

close = Pricing.close
print("leaf:", close, close is Factor("close"))
print("value over price:", Fundamentals.market_cap / close)
print("spread:", (Pricing.high - Pricing.low) / close)
