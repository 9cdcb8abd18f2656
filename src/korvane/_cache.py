"""korvane's one cache helper: the memory budget of an open store's in-memory tables, and the
small least-recently-used table every repeated request is kept in."""
from __future__ import annotations

import os
import threading
import weakref
from collections import OrderedDict

# bytes of big-table copies kept per open store; past it those reads stay in SQL
MEMO_BUDGET = 512 << 20


class Recent:
    """The last ``keep`` values by key, the least recently used dropped first. Thread-safe: a
    value is built outside the lock, so two threads may build the same one; the later wins."""

    __slots__ = ("keep", "_entries", "_lock", "__weakref__")

    def __init__(self, keep):
        self.keep = keep
        self._entries = OrderedDict()
        self._lock = threading.Lock()
        _live.add(self)

    def get(self, key, default=None):
        """The value under ``key`` (now the most recently used), or ``default``."""
        with self._lock:
            hit = self._entries.get(key, default)
            if hit is not default:
                self._entries.move_to_end(key)
            return hit

    def put(self, key, value):
        with self._lock:
            self._entries[key] = value
            self._entries.move_to_end(key)
            while len(self._entries) > self.keep:
                self._entries.popitem(last=False)

    def recall(self, key, build):
        """The value under ``key``, built by ``build()`` and kept when missing."""
        hit = self.get(key)
        if hit is None:
            hit = build()
            self.put(key, hit)
        return hit

    def clear(self):
        with self._lock:
            self._entries.clear()

    def __len__(self):
        return len(self._entries)

    def _start_over(self):
        self._entries = OrderedDict()
        self._lock = threading.Lock()


# Every table alive, for a forked child: it has only the thread that forked, so a lock another
# thread of the parent held at that moment would stay locked in the child for good, and that
# thread may have left its table half updated. The child starts each table empty, with a lock
# of its own.
_live = weakref.WeakSet()


def _start_over_in_child():
    for recent in list(_live):
        recent._start_over()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
