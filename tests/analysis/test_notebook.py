"""`show` inside a Jupyter kernel: the charts go inline into the notebook, no file is written."""
import json
import os
import pathlib
import re

import pytest

import zelvanto

nbformat = pytest.importorskip("nbformat")
nbclient = pytest.importorskip("nbclient")
pytest.importorskip("ipykernel")

SETUP = """\
import numpy as np, pandas as pd
import zelvanto.analysis.vostrem as vostrem
from zelvanto.analysis.vostrem import FactorReturnVostrem, ICVostrem
dates = pd.Index(pd.bdate_range("2021-01-04", periods=30), name="datetime")
rng = np.random.default_rng(0)
ic = pd.DataFrame(rng.normal(0.02, 0.1, (30, 1)), index=dates, columns=["P_1"])
print("flag", vostrem.USE_JUPYTER_NOTEBOOK)
"""

SHOW_IC = """ICVostrem(ic, ic * 0.1, None, None, "ic_step").show(rolling=5)"""
SHOW_FACTOR_RETURN = """FactorReturnVostrem((1 + ic * 0.1).cumprod() - 1, "factor_return_step").show()"""


@pytest.fixture(scope="module")
def executed(tmp_path_factory):
    workdir = tmp_path_factory.mktemp("notebook")
    nb = nbformat.v4.new_notebook()
    nb.cells = [nbformat.v4.new_code_cell(SETUP), nbformat.v4.new_code_cell(SHOW_IC),
                nbformat.v4.new_code_cell(SHOW_FACTOR_RETURN)]
    client = nbclient.NotebookClient(nb, timeout=120, kernel_name="python3",
                                     resources={"metadata": {"path": str(workdir)}})
    # the kernel imports the very package under test, wherever it comes from
    package_root = str(pathlib.Path(zelvanto.__file__).resolve().parents[1])
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    client.execute(env=env)
    return nb, workdir


def outputs(cell, mime):
    return [o["data"][mime] for o in cell.outputs if o.get("output_type") == "display_data" and mime in o["data"]]


def test_flag_is_set_in_a_kernel(executed):
    nb, _ = executed
    text = "".join(o.get("text", "") for o in nb.cells[0].outputs if o["output_type"] == "stream")
    assert "flag True" in text


@pytest.mark.parametrize("cell, titles", [(1, ["IC 变化图 - P_1"]), (2, ["因子收益率"])])
def test_show_renders_inline(executed, cell, titles):
    nb, workdir = executed
    code = nb.cells[cell]
    assert not [o for o in code.outputs if o["output_type"] == "error"]
    # bokeh's notebook payload: the embedding HTML and the exec marker for the document
    assert outputs(code, "application/vnd.bokehjs_exec.v0+json")
    html = "".join(outputs(code, "text/html"))
    assert "data-root-id" in html
    payload = "".join(v for o in code.outputs for v in o.get("data", {}).values() if isinstance(v, str))
    for title in titles:  # the document travels in the cell's script output
        assert title in payload or json.dumps(title)[1:-1] in payload
    assert not list(workdir.glob("*.html"))  # nothing written next to the notebook


def test_bokehjs_is_sent_to_the_notebook(executed):
    nb, _ = executed
    loads = [c for c in nb.cells[1:] if outputs(c, "application/vnd.bokehjs_load.v0+json")]
    assert loads  # output_notebook sends BokehJS along with the first chart
    # inline, not fetched from a CDN: cells draw behind a firewall too
    load = "".join(outputs(loads[0], "application/vnd.bokehjs_load.v0+json"))
    assert re.search(r"js_urls\s*=\s*\[\s*\]", load) and len(load) > 500_000
