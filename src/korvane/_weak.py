"""Weak registries that run no Python code when a member dies.

A ``weakref.WeakSet`` drops a dead member in a callback, Python code that runs wherever the
member happens to be freed: a Ctrl-C handler raising there is only reported ("Exception ignored
in ...") and the Ctrl-C is lost. A ``Registry`` holds plain weak references instead and drops
the dead ones as it goes."""
from __future__ import annotations

import itertools
import weakref


class Registry:
    """Weakly held members, oldest first; thread-safe under the GIL."""

    __slots__ = ("_refs", "_serial", "_prune_at")

    def __init__(self):
        self._refs = {}
        self._serial = itertools.count()
        self._prune_at = 64

    def add(self, member):
        self._refs[next(self._serial)] = weakref.ref(member)
        if len(self._refs) >= self._prune_at:
            # dead references are dropped in a sweep once their number could have doubled:
            # constant work per member added, however rarely the registry is read
            self.live()
            self._prune_at = max(64, 2 * len(self._refs))

    def live(self):
        """The members alive now, oldest first."""
        out = []
        for key, ref in list(self._refs.items()):
            member = ref()
            if member is None:
                self._refs.pop(key, None)
            else:
                out.append(member)
        return out

    def __iter__(self):
        return iter(self.live())
