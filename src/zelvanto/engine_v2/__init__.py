"""The execution engine: ``execute_factor`` evaluates a factor expression."""
try:
    from .narveth import execute_factor  # noqa: F401

    __all__ = ["execute_factor"]
except ImportError as _exc:  # not built yet
    if getattr(_exc, "name", None) not in (__name__ + ".narveth", __name__ + ".mirkalo", None):
        raise
    __all__ = []
