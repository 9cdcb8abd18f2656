"""Cross-sectional surface details: documentation layouts and constructor signatures."""
import inspect

import pytest

import zelvanto.cross_sectional as cs
from zelvanto.leaf import Factor


def test_combined_node_example_and_signature():
    doc = cs.CombinedCrossSectionalFactor.__doc__
    # the example writes the function by its name
    assert "    CrossSectional(add, (Factor('close'), Factor('open')))\n" in doc
    assert "0x" not in doc
    params = inspect.signature(cs.CombinedCrossSectionalFactor).parameters
    assert list(params) == ["func", "factors"]
    assert params["factors"].kind is inspect.Parameter.VAR_POSITIONAL
    node = cs.CombinedCrossSectionalFactor(len, Factor("close"), Factor("open"))
    assert node.sub_factors == (Factor("close"), Factor("open"))


@pytest.mark.parametrize("func, other", [(cs.top, "bottom"), (cs.bottom, "top"), (cs.TOP, "BOTTOM"),
                                         (cs.BOTTOM, "TOP")])
def test_selection_docs_sections_in_order(func, other):
    lines = func.__doc__.split("\n")
    headings = [l.strip() for i, l in enumerate(lines[:-1]) if set(lines[i + 1].strip()) == {"-"}]
    assert headings == ["Parameters", "Returns", "See also"]
    assert lines[lines.index("    See also") + 2].strip() == other
