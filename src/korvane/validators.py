"""Argument validators."""
from ._dates import to_date_int


def ensure_date_int(date):
    """Any accepted date form -> int YYYYMMDD; an unreadable value raises ValueError or TypeError."""
    return to_date_int(date)


__all__ = ["ensure_date_int"]
