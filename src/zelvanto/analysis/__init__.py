"""Factor analysis: preprocessing and analysis steps, result objects, one-call analysis."""
import importlib as _importlib

__all__ = []
try:
    _talmerin = _importlib.import_module(".talmerin", __name__)
except ImportError as _exc:  # not built yet
    if getattr(_exc, "name", None) not in (__name__ + ".talmerin", None):
        raise
else:
    for _export in _talmerin.__all__:
        globals()[_export] = getattr(_talmerin, _export)
        __all__.append(_export)
    del _talmerin, _export
del _importlib
