import pandas as pd

# falsifying examples print their frames in full
pd.set_option("display.max_columns", None)
pd.set_option("display.width", 250)
pd.set_option("display.precision", 17)
