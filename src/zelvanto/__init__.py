"""zelvanto: factor research for the China A-share market.

Build factor expressions from leaves and operators, evaluate them with
``zelvanto.engine_v2.execute_factor`` and analyse the values with
``zelvanto.analysis``.
"""
import importlib as _importlib

__version__ = "0.1.0"

# The namespace re-exports what the operator modules export (the formulaic
# alphas take every name of it). A module that is not built yet is skipped, so
# the package imports with whatever exists.
_EXPORTING = ("leaf", "func", "fix", "rolling", "cross_sectional")

__all__ = []
for _name in _EXPORTING:
    try:
        _mod = _importlib.import_module("." + _name, __name__)
    except ImportError as _exc:  # not built
        if getattr(_exc, "name", None) not in (__name__ + "." + _name, None):
            raise
        continue
    for _export in getattr(_mod, "__all__", ()):
        globals()[_export] = getattr(_mod, _export)
        if _export not in __all__:
            __all__.append(_export)

try:
    from .engine_v2 import execute_factor  # noqa: F401

    __all__.append("execute_factor")
except ImportError:
    pass

del _importlib, _name, _EXPORTING
for _leftover in ("_mod", "_export", "_exc"):
    globals().pop(_leftover, None)
del _leftover
