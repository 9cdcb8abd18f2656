"""korvane's one cache helper: the byte budget of an open store's in-memory tables, and the
small least-recently-used table every repeated request is kept in."""
from __future__ import annotations

import itertools
import os
import threading
from collections import OrderedDict

import numpy as np
import pandas as pd

from ._weak import Registry

# bytes an open store keeps in memory: its big-table copies and the answers its Recents keep;
# past it those reads stay in SQL and the least recently used answers are dropped
MEMO_BUDGET = 512 << 20


def nbytes(value):
    """Bytes a kept value holds: its arrays (views of one array count that array once) and
    frames, inside dicts, lists and tuples. A Recent inside counts its own entries."""
    seen = set()

    def walk(v):
        if isinstance(v, np.ndarray):
            root = v
            while isinstance(root.base, np.ndarray):
                root = root.base
            if id(root) in seen:
                return 0
            seen.add(id(root))
            return root.nbytes
        if isinstance(v, (pd.DataFrame, pd.Series, pd.Index)):
            if id(v) in seen:
                return 0
            seen.add(id(v))
            # the frame's own blocks; text is counted by its pointers (measuring each string
            # would cost a kept selection more than its lookup saves)
            used = v.memory_usage(index=True, deep=False)
            return int(used.sum()) if isinstance(used, pd.Series) else int(used)
        if isinstance(v, dict):
            return sum(walk(x) for x in v.values())
        if isinstance(v, (list, tuple)):
            return sum(walk(x) for x in v)
        if isinstance(v, bytes):
            return len(v)
        return 0
    return walk(value)


class Budget:
    """One byte budget for everything an open store keeps: tables kept for good are charged once;
    the entries of its Recents are charged while kept, and to make room the least recently used
    entry of any of them is dropped first."""

    def __init__(self, limit):
        self._limit = limit              # callable: the bytes allowed now
        self._used = 0
        # what freed Recents gave back, counted at the next look: a Recent may be freed on any
        # thread, inside anything, so its finalizer takes no lock (a list's append is one step)
        self._returned = []
        self._lock = threading.RLock()
        self._recents = Registry()
        self._clock = itertools.count()
        _live_budgets.add(self)

    def tick(self):
        return next(self._clock)

    @property
    def used(self):
        """Bytes counted now."""
        with self._lock:
            return self._count()

    def _count(self):
        while self._returned:
            self._used -= self._returned.pop()
        return self._used

    def give_back(self, size):
        """Count ``size`` bytes as freed, taking no lock (a finalizer's call)."""
        self._returned.append(size)

    def enrol(self, recent):
        with self._lock:
            self._recents.add(recent)

    def charge(self, size):
        """Count ``size`` bytes, dropping the oldest kept answers as needed; False (nothing
        counted) when they do not fit even so."""
        if size > self._limit():
            return False  # dropping everything would not make room
        while True:
            with self._lock:
                if self._count() + size <= self._limit():
                    self._used += size
                    return True
                recents = list(self._recents)
            oldest = [(r.oldest(), r) for r in recents]
            oldest = [(t, r) for t, r in oldest if t is not None]
            del recents
            if not oldest or not min(oldest, key=lambda x: x[0])[1].drop_oldest():
                return False

    def release(self, size):
        with self._lock:
            self._used -= size


class Recent:
    """The last ``keep`` values by key, the least recently used dropped first. With a ``budget``
    each kept value's bytes count against it, and a value that cannot fit is not kept.
    Thread-safe: a value is built outside the lock, so two threads may build the same one; the
    later wins."""

    __slots__ = ("keep", "_entries", "_lock", "_budget", "__weakref__")

    def __init__(self, keep, budget=None):
        self.keep = keep
        self._entries = OrderedDict()   # key -> [value, bytes charged, last use]
        # reentrant: a signal handler's read on the thread holding it uses the same table
        self._lock = threading.RLock()
        self._budget = budget
        if budget is not None:
            budget.enrol(self)
        _live.add(self)

    def _now(self):
        return 0 if self._budget is None else self._budget.tick()

    def get(self, key, default=None):
        """The value under ``key`` (now the most recently used), or ``default``."""
        with self._lock:
            hit = self._entries.get(key)
            if hit is None:
                return default
            self._entries.move_to_end(key)
            hit[2] = self._now()
            return hit[0]

    def put(self, key, value):
        size = 0 if self._budget is None else nbytes(value)
        # the value it replaces goes first, so that it never makes room for its successor
        with self._lock:
            gone = [self._entries.pop(key)] if key in self._entries else []
        self._release(gone)
        if self._budget is not None and not self._budget.charge(size):
            return
        with self._lock:
            if key in self._entries:  # put by another thread meanwhile
                gone.append(self._entries.pop(key))
            self._entries[key] = [value, size, self._now()]
            while len(self._entries) > self.keep:
                gone.append(self._entries.popitem(last=False)[1])
        self._release(gone)

    def recall(self, key, build):
        """The value under ``key``, built by ``build()`` and kept when missing."""
        hit = self.get(key)
        if hit is None:
            hit = build()
            self.put(key, hit)
        return hit

    def oldest(self):
        """When the least recently used entry was last used; None when empty."""
        with self._lock:
            for entry in self._entries.values():
                return entry[2]
            return None

    def drop_oldest(self):
        """Drops the least recently used entry; False when there is none."""
        with self._lock:
            if not self._entries:
                return False
            gone = [self._entries.popitem(last=False)[1]]
        self._release(gone)
        return True

    def _release(self, gone):
        # outside the lock: a dropped value may hold a Recent of its own, released as it goes
        if self._budget is not None:
            for entry in gone:
                self._budget.release(entry[1])
        gone.clear()

    def clear(self):
        with self._lock:
            gone = list(self._entries.values())
            self._entries.clear()
        self._release(gone)

    def __len__(self):
        return len(self._entries)

    def __del__(self):
        if self._budget is not None:
            self._budget.give_back(sum(entry[1] for entry in self._entries.values()))

    def _start_over(self):
        # the budget's lock is new by now (budgets start over first); what the entries held is given back
        self._lock = threading.RLock()
        gone = list(self._entries.values())
        self._entries = OrderedDict()
        self._release(gone)


# Every table and budget alive, for a forked child: it has only the thread that forked, so a lock
# another thread of the parent held at that moment would stay locked in the child for good, and
# that thread may have left its table half updated. The child starts each table empty, with a lock
# of its own, and each budget counting only what is still kept.
_live = Registry()
_live_budgets = Registry()


def _start_over_in_child():
    for budget in list(_live_budgets):
        budget._lock = threading.RLock()
    for recent in list(_live):
        recent._start_over()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
