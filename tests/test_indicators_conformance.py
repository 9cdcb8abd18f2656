"""Loading the indicator module against altered neighbours, each in a fresh interpreter."""
import importlib.util
import sys

import pytest

from fresh_interpreter import run_fresh as _run

# found, not imported: the module's own tests load it once with its output captured
if importlib.util.find_spec("zelvanto.indicators") is None:
    pytest.skip("zelvanto.indicators is not built", allow_module_level=True)


@pytest.mark.parametrize("setup, expected", [
    ("import zelvanto.rolling as r; del r.AVEDEV; r.__all__ = [n for n in r.__all__ if n != 'AVEDEV']",
     "ImportError cannot import name AVEDEV"),
    ("import zelvanto.leaf as l; del l.Factor", "ImportError cannot import name Factor"),
    # a name listed for export that the module lacks
    ("import zelvanto.func as f; f.__all__ = list(f.__all__) + ['NOPE']",
     "AttributeError module 'zelvanto.func' has no attribute 'NOPE'"),
])
def test_a_failed_load_raises_the_failing_step_error_and_registers_nothing(setup, expected):
    out = _run(setup + """
import sys
try:
    import zelvanto.indicators
except Exception as exc:
    print(type(exc).__name__, exc)
    print("zelvanto.indicators" in sys.modules)
""")
    assert out == [expected, "False"]
