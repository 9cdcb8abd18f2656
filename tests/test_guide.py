"""docs/guide.md stays true: its examples run as one script, and the minimum tables it names for
`execute_factor` and `factor_analysis` are enough (and the missing one fails as it says)."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import zelvanto

from time_limits import limit

GUIDE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "guide.md"


def guide_script():
    blocks = re.findall(r"^```python\n(.*?)^```", GUIDE.read_text(encoding="utf-8"), flags=re.S | re.M)
    assert blocks, "no python examples in the guide"
    return "\n".join(blocks)


@pytest.mark.usefixtures("private_tmpdir")      # the guide's examples import files
def test_guide_examples_run(tmp_path):
    (tmp_path / "guide.py").write_text(guide_script(), encoding="utf-8")
    env = dict(os.environ)
    package_root = str(pathlib.Path(zelvanto.__file__).resolve().parents[1])
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package_root, env.get("PYTHONPATH")]))
    env["BOKEH_BROWSER"] = "none"  # `show` writes its page; no browser to open here
    env.pop("KORVANE_DB", None)
    done = subprocess.run([sys.executable, "guide.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=limit(600))
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    # the pages the guide says it writes
    written = sorted(p.name for p in tmp_path.glob("*.html"))
    assert "roe_report.html" in written and "roe_ic.html" in written and "ic.html" in written


# ---------------------------------------------------------------------------------------------
# A store of one's own with only the tables the guide names

EXPORTS = {
    # every column of each table, optional ones too: what is checked here is which tables suffice
    "instruments": "SELECT order_book_id, type, listed_date, de_listed_date, symbol, exchange, board_type "
                   "FROM instruments",
    "bars": "SELECT i.order_book_id, strftime(b.date, '%Y-%m-%d') date, open, high, low, close, volume, "
            "total_turnover, num_trades, limit_up, limit_down FROM bars b JOIN instruments i USING (iid)",
    "industry": "SELECT source, i.order_book_id, strftime(start_date, '%Y-%m-%d') start_date, "
                "first_industry_name, version FROM industry d JOIN instruments i USING (iid) "
                "WHERE source = 'citics_2019'",
    "index_members": "SELECT x.order_book_id \"index\", strftime(m.date, '%Y-%m-%d') date, i.order_book_id "
                     "FROM index_members m JOIN instruments i ON i.iid = m.iid "
                     "JOIN instruments x ON x.iid = m.index_iid",
}


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    """CSV files of a small synthetic market, one per kind, in the import format."""
    import duckdb
    import korvane

    folder = tmp_path_factory.mktemp("own_data")
    source = korvane.build_demo_store(folder / "source.duckdb", n_instruments=40, start="2019-01-01",
                                      end="2020-12-31", seed=1)
    con = duckdb.connect(str(source), read_only=True)
    try:
        for kind, query in EXPORTS.items():
            frame = con.execute(query).df()
            frame.to_csv(folder / (kind + ".csv"), index=False)
    finally:
        con.close()
    return folder


@pytest.mark.parametrize("kinds, options, fails", [
    (["instruments", "bars", "industry"], {}, None),
    (["instruments", "bars"], {}, "industry classification is missing"),
    (["instruments", "bars", "industry", "index_members"], {"universe": "000300.XSHG"}, None),
    (["instruments", "bars", "industry"], {"universe": "000300.XSHG"},
     "universe '000300.XSHG': the data source has no member list"),
])
def test_minimum_tables(exported, tmp_path, korvane_store, kinds, options, fails):
    import korvane
    from zelvanto import Pricing
    from zelvanto.analysis.dorvish import factor_analysis
    from zelvanto.analysis.sorvinel import Sorvinel
    from zelvanto.engine_v2 import execute_factor
    from zelvanto.exception import ZelvantoException

    db = tmp_path / "own.duckdb"
    for kind in kinds:
        korvane.import_files(kind, [str(exported / (kind + ".csv"))], str(db))
    korvane.init(db)
    try:
        ids = korvane.all_instruments("CS").order_book_id.tolist()
        values = execute_factor(Pricing.close, ids, "2019-06-01", "2020-12-31")
        assert values.shape[1] == len(ids) and values.notna().any().any()
        if fails:
            with pytest.raises(ZelvantoException, match=fails):
                factor_analysis(values, Sorvinel(), 5, end_date="2020-12-31", **options)
        else:
            result = factor_analysis(values, Sorvinel(), 5, end_date="2020-12-31", **options)
            assert result.ic.notna().sum() > 10
    finally:
        korvane.init(korvane_store)
