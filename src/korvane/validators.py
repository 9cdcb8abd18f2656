"""Argument validators."""
from types import MappingProxyType

from ._dates import to_date_int


def ensure_date_int(date):
    """Any accepted date form -> int YYYYMMDD; an unreadable value raises ValueError or TypeError."""
    return to_date_int(date)


__all__ = ["ensure_date_int"]

# The function as this module defined it, kept when it loads (see api._OWN).
_OWN = MappingProxyType({"ensure_date_int": ensure_date_int})
