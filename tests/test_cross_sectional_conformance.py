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


FUNC_SOURCES = ["sws: 使用申万行业分类", "citics: 使用中信行业分类", "gildata: 使用聚源行业分类"]


@pytest.mark.parametrize("func, lines", [
    (cs.industry_neutralize, FUNC_SOURCES),
    (cs.fillna, FUNC_SOURCES),
    (cs.INDUSTRY_NEUTRALIZE, ["sws: 使用申万行业分类", "citics: 使用中信行业分类", "jy: 使用聚源行业分类"]),
    (cs.CS_FILLNA, ["sws: 使用申万行业分类", "citics/citics_2019: 使用中信行业分类", "jy: 使用聚源行业分类"]),
])
def test_industry_docs_source_lines(func, lines):
    doc_lines = [l.strip() for l in func.__doc__.split("\n")]
    at = doc_lines.index(lines[0])
    assert doc_lines[at:at + 3] == lines
