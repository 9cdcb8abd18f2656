"""Small date helpers."""
from ._dates import to_date_str

__all__ = ["to_date_str"]
