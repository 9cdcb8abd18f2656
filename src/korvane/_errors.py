"""korvane's own errors, below every module that raises them."""
from __future__ import annotations


class KorvaneError(RuntimeError):
    """The store is missing, unreadable or of another schema version."""


class Closed(RuntimeError):
    """A call on a connection that is being closed (its store was closed)."""
