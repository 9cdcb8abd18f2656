"""Result caching."""
from __future__ import annotations

import copy
import functools
import inspect
import time

import numpy as np
import pandas as pd

from ._cache import Recent

_UNHASHABLE = object()


def _freeze(x):
    """A hashable stand-in for an argument value; ``_UNHASHABLE`` when there is none."""
    if isinstance(x, (str, bytes, int, float, bool, type(None))):
        return x
    if isinstance(x, (list, tuple)):
        items = tuple(_freeze(v) for v in x)
        return _UNHASHABLE if _UNHASHABLE in items else (type(x).__name__, items)
    if isinstance(x, (set, frozenset)):
        items = [_freeze(v) for v in x]
        return _UNHASHABLE if _UNHASHABLE in items else ("set", frozenset(items))
    if isinstance(x, dict):
        items = tuple(sorted(((_freeze(k), _freeze(v)) for k, v in x.items()), key=repr))
        return _UNHASHABLE if any(_UNHASHABLE in kv for kv in items) else ("dict", items)
    if isinstance(x, np.ndarray):
        if x.dtype == object:
            return _freeze(x.tolist())
        return ("ndarray", x.dtype.str, x.shape, x.tobytes())
    if isinstance(x, pd.Index):
        return ("Index", _freeze(x.tolist()))
    if isinstance(x, (pd.Series, pd.DataFrame)):
        return _UNHASHABLE              # too costly to key on; called through uncached
    try:
        hash(x)
    except TypeError:
        return _UNHASHABLE
    return x


def _copy_out(value):
    """Callers may mutate what they get, so every hit hands out a copy."""
    if isinstance(value, (pd.DataFrame, pd.Series, pd.Index, np.ndarray)):
        return value.copy()
    if isinstance(value, (str, bytes, int, float, bool, type(None), tuple, frozenset)):
        if isinstance(value, tuple):
            return copy.deepcopy(value)
        return value
    return copy.deepcopy(value)


def ttl_cache(ttl=3600, maxsize=256):
    """Decorator: remember a function's result per arguments for ``ttl`` seconds.

    Positional and keyword spellings of the same call share an entry (arguments are bound
    to the signature, defaults applied); lists, dicts, sets and arrays are keyed by value;
    arguments that cannot be keyed (frames) bypass the cache. Thread-safe; each call gets
    its own copy of the cached result. ``wrapper.cache_clear()`` empties the cache."""
    if isinstance(ttl, bool) or not isinstance(ttl, (int, float)) or ttl < 0:
        raise ValueError(f"ttl: expected a number of seconds >= 0, got {ttl!r}")

    def decorator(fn):
        try:
            sig = inspect.signature(fn)
        except (TypeError, ValueError):
            sig = None
        cache = Recent(maxsize)

        def make_key(args, kwargs):
            if sig is not None:
                try:
                    bound = sig.bind(*args, **kwargs)
                    bound.apply_defaults()
                    return _freeze((tuple(bound.args), dict(bound.kwargs)))
                except TypeError:
                    pass
            return _freeze((args, kwargs))

        @functools.wraps(fn)
        def wrapper(*args, **kwargs):
            key = make_key(args, kwargs)
            if key is _UNHASHABLE:
                return fn(*args, **kwargs)
            now = time.monotonic()
            hit = cache.get(key)
            if hit is not None and now - hit[0] < ttl:
                return _copy_out(hit[1])
            value = fn(*args, **kwargs)
            cache.put(key, (time.monotonic(), value))
            return _copy_out(value)

        wrapper.cache_clear = cache.clear
        return wrapper

    return decorator


__all__ = ["ttl_cache"]
