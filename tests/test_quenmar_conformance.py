"""Loading the formulaic alphas against an altered package namespace.

Each case runs in a fresh interpreter: a module loads once per process."""
import importlib.util
import os
import sys

import pytest

from fresh_interpreter import run_fresh as _run

# found, not imported: the module's own tests load it once with its output captured
if importlib.util.find_spec("zelvanto.quenmar") is None:
    pytest.skip("zelvanto.quenmar is not built", allow_module_level=True)


def test_a_load_failure_reaches_the_importer_unchanged_and_a_later_import_loads_again():
    out = _run("""
        import contextlib, io, sys
        import zelvanto
        zelvanto.__all__.remove("MA")
        ma = zelvanto.__dict__.pop("MA")
        buf = io.StringIO()
        try:
            with contextlib.redirect_stdout(buf):
                import zelvanto.quenmar
        except NameError as exc:
            print(type(exc).__name__, exc, "zelvanto.quenmar" in sys.modules, len(buf.getvalue()))
        zelvanto.__all__.append("MA")
        zelvanto.MA = ma
        buf = io.StringIO()
        with contextlib.redirect_stdout(buf):
            import zelvanto.quenmar as q
        print(len(buf.getvalue().splitlines()), q.alpha007 is q.ALPHA_(7))
    """)
    # the missing MA is met inside ADV while alpha 7 is built, before any industry line
    assert out == ["NameError name 'MA' is not defined False 0", "21 True"]


def test_a_listed_name_the_package_lacks_fails_with_its_attribute_error():
    out = _run("""
        import zelvanto
        zelvanto.__all__ = list(zelvanto.__all__) + ["missing_name"]
        try:
            import zelvanto.quenmar
        except AttributeError as exc:
            print(type(exc).__name__, exc)
    """)
    assert out == ["AttributeError module 'zelvanto' has no attribute 'missing_name'"]


def test_wildcard_import_of_the_package_namespace():
    out = _run("""
        import contextlib, io
        import zelvanto
        zelvanto._listed = 1
        zelvanto.__all__ = list(zelvanto.__all__) + ["_listed"]
        with contextlib.redirect_stdout(io.StringIO()):
            import zelvanto.quenmar as q
        print(q._listed)
    """)
    assert out == ["1"]  # a listed name is copied even with a leading underscore

    out = _run("""
        import contextlib, io
        import zelvanto
        del zelvanto.__all__
        zelvanto._private = 1
        zelvanto.public_extra = 2
        expected = [k for k in vars(zelvanto) if not k.startswith("_")]
        with contextlib.redirect_stdout(io.StringIO()):
            import zelvanto.quenmar as q
        names = list(vars(q))
        copied = names[names.index("__file__") + 1:names.index("__all__")]
        print(copied == expected, hasattr(q, "_private"), q.public_extra)
    """)
    assert out == ["True False 2"]


def test_formulas_are_built_in_the_interpreters_order_of_evaluation():
    # Every operator of the namespace records its calls: the load must call them in the order
    # Python evaluates the formula texts (arguments left to right, left operand first).
    tests_dir = os.path.dirname(os.path.abspath(__file__))
    out = _run(f"""
        import contextlib, io, sys
        sys.path.insert(0, {tests_dir!r})
        import zelvanto
        from reference.alpha_formulas import FORMULAS
        calls = []
        def logged(name, fn):
            def call(*args):
                calls.append(name)
                return fn(*args)
            return call
        ops = [n for n in zelvanto.__all__ if n.isupper() and callable(getattr(zelvanto, n))]
        for n in ops:
            setattr(zelvanto, n, logged(n, getattr(zelvanto, n)))
        with contextlib.redirect_stdout(io.StringIO()):
            import zelvanto.quenmar as q
            loaded, calls[:] = calls[:], []
            ns = {{n: getattr(zelvanto, n) for n in ops}}
            ns.update({{k: getattr(q, k) for k in ("OPEN", "CLOSE", "LOW", "HIGH", "VOLUME", "CAP", "VWAP")}})
            ns["REF"](q.CLOSE, 1), ns["REF"](q.CLOSE, 1)  # RETURNS
            ns["RETURNS"] = q.RETURNS
            ns["ADV"] = lambda n: ns["MA"](ns["VOLUME"], n)
            for n in range(1, 102):
                eval(FORMULAS[n], ns)
        print(len(loaded), loaded == calls)
    """)
    assert out == ["644 True"]
