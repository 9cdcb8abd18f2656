"""Chart pages opened in a real (headless) Chromium over the DevTools protocol, with every host
lookup failing: a page must draw from what it carries, as behind a firewall.

Needs Debian's `chromium` (`make browser-deps` installs it); skipped where it is not installed.
"""
import asyncio
import base64
import html.parser
import io
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

import numpy as np
import pandas as pd
import pytest

from zelvanto.analysis.vostrem import FactorReturnVostrem, ICVostrem, QuantileReturnVostrem

CHROMIUM = next(filter(None, map(shutil.which, ("chromium", "chromium-browser", "google-chrome"))), None)

# the DevTools endpoint is local: never route it through a proxy from the environment
_local = urllib.request.build_opener(urllib.request.ProxyHandler({}))


pytestmark = [
    pytest.mark.browser,
    pytest.mark.skipif(CHROMIUM is None,
                       reason="headless Chromium is not installed; `make browser-deps` installs Debian's chromium"),
]

# Every plot view of every document, with the size of its drawing canvas and its place on the page.
PLOTS_JS = """
(() => {
  if (typeof Bokeh === "undefined") return null;
  const plots = [];
  const visit = (view) => {
    if (view == null) return;
    if (view.model != null && view.model.type === "Figure") {
      const canvas = view.canvas_view != null ? view.canvas_view.bbox : null;
      const box = view.el.getBoundingClientRect();
      plots.push({title: view.model.title != null ? view.model.title.text : null,
                  width: canvas != null ? canvas.width : 0, height: canvas != null ? canvas.height : 0,
                  renderers: view.model.renderers.length,
                  x: box.left + window.scrollX, y: box.top + window.scrollY, w: box.width, h: box.height});
    }
    for (const child of view.child_views ?? []) visit(child);
  };
  for (const root of Bokeh.index) visit(root);
  return plots;
})()
"""

BACKGROUND = (0xEF, 0xE8, 0xE2)  # the plot area colour of every chart


class _RemoteSources(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.found = []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        url = attrs.get("src") if tag == "script" else attrs.get("href") if tag == "link" else None
        if url and "//" in url and not url.startswith("file:"):
            self.found.append(url)


def remote_sources(page):
    """Script and stylesheet addresses of an HTML file that point at another host."""
    parser = _RemoteSources()
    parser.feed(page.read_text(encoding="utf-8"))
    return parser.found


def assert_drawn(plots, crops, titles):
    """Each chart has its title, a canvas, something to draw, and painted pixels in its place."""
    assert plots is not None and [plot["title"] for plot in plots] == titles
    for plot, crop in zip(plots, crops):
        assert plot["width"] > 0 and plot["height"] > 0 and plot["renderers"] > 0, plot["title"]
        colors = crop.getcolors(maxcolors=1 << 20)
        # the plot area filled with its colour, and lines and text on it: not a blank box
        assert colors is not None and len(colors) > 50, plot["title"]
        background = sum(count for count, rgb in colors if rgb == BACKGROUND)
        assert background > 0.2 * crop.width * crop.height, plot["title"]


class DevTools:
    """A minimal DevTools protocol client over tornado's websocket (no browser driver download)."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.events = []

    @classmethod
    async def connect(cls, url):
        from tornado.websocket import websocket_connect
        return cls(await websocket_connect(url, max_message_size=256 * 1024 * 1024))

    async def call(self, method, timeout=30, **params):
        self.next_id += 1
        self.ws.write_message(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = await asyncio.wait_for(self.ws.read_message(), timeout)
            if message is None:
                raise RuntimeError("browser closed the connection")
            message = json.loads(message)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(message["error"])
                return message["result"]
            self.events.append(message)

    async def wait_for(self, event, timeout=30):
        deadline = time.monotonic() + timeout
        while not any(e.get("method") == event for e in self.events):
            message = await asyncio.wait_for(self.ws.read_message(), max(0.1, deadline - time.monotonic()))
            if message is None:
                raise RuntimeError("browser closed the connection")
            self.events.append(json.loads(message))

    def errors(self):
        found = []
        for e in self.events:
            method, params = e.get("method"), e.get("params", {})
            if method == "Runtime.exceptionThrown":
                found.append(params["exceptionDetails"].get("text"))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append(" ".join(str(a.get("value", a.get("description"))) for a in params.get("args", [])))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                found.append(params["entry"].get("text"))
        return found


@pytest.fixture(scope="module")
def browser():
    profile = tempfile.mkdtemp(prefix="zv-chromium-")
    proc = subprocess.Popen(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
         "--remote-debugging-port=0", "--user-data-dir=" + profile, "--window-size=1200,1600",
         # offline: every host name fails to resolve, so nothing can come from a CDN
         "--host-resolver-rules=MAP * ~NOTFOUND", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
        # Chromium's own temporary folders (it leaves some behind when stopped) go into the profile
        env={**os.environ, "TMPDIR": profile})
    try:
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.monotonic() + 30
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if proc.poll() is not None or time.monotonic() > deadline:
                pytest.skip("headless Chromium did not start")
            time.sleep(0.1)
        port = int(open(port_file).read().split()[0])
        yield port
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(10)
        # its helper processes, which may still write into the profile, end with it
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 10
        while os.path.exists(profile) and time.monotonic() < deadline:
            shutil.rmtree(profile, ignore_errors=True)
            time.sleep(0.05)


async def render(port, path):
    """Open `path` in a fresh tab; return the plots bokeh rendered, the errors, the page title and
    a screenshot of each plot's place on the page."""
    from PIL import Image

    target = json.load(_local.open(
        urllib.request.Request("http://127.0.0.1:{}/json/new?about:blank".format(port), method="PUT"), timeout=30))
    tab = await DevTools.connect(target["webSocketDebuggerUrl"])
    try:
        for domain in ("Runtime", "Log", "Page"):
            await tab.call(domain + ".enable")
        await tab.call("Page.navigate", url="file://" + str(path))
        await tab.wait_for("Page.loadEventFired")
        plots = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            result = await tab.call("Runtime.evaluate", expression=PLOTS_JS, returnByValue=True)
            plots = result["result"].get("value")
            if plots and all(p["width"] > 0 and p["height"] > 0 for p in plots):
                break
            await asyncio.sleep(0.2)
        await asyncio.sleep(0.5)  # let the canvases paint
        title = (await tab.call("Runtime.evaluate", expression="document.title", returnByValue=True))["result"]
        crops = []
        for plot in plots or []:
            clip = {"x": plot["x"], "y": plot["y"], "width": max(plot["w"], 1), "height": max(plot["h"], 1),
                    "scale": 1}
            shot = await tab.call("Page.captureScreenshot", format="png", clip=clip, captureBeyondViewport=True)
            crops.append(Image.open(io.BytesIO(base64.b64decode(shot["data"]))).convert("RGB"))
        return plots, tab.errors(), title.get("value"), crops
    finally:
        tab.ws.close()
        _local.open("http://127.0.0.1:{}/json/close/{}".format(port, target["id"]), timeout=30)


DATES = pd.Index(pd.bdate_range("2021-01-04", periods=60), name="datetime")


def ic_result():
    rng = np.random.default_rng(0)
    ic = pd.DataFrame(rng.normal(0.02, 0.1, (60, 2)), index=DATES, columns=["P_1", "P_5"])
    p = pd.DataFrame(rng.uniform(0, 0.1, (60, 2)), index=DATES, columns=ic.columns)
    decay = pd.concat([ic.assign(decay=lag).set_index("decay", append=True) for lag in range(5)]).sort_index()
    industry = pd.DataFrame({"P_1": [0.1, -0.05, 0.02], "P_5": [0.03, 0.0, -0.04]}, index=["银行", "电子", "医药"])
    titles = [t.format(p) for p in ("P_1", "P_5") for t in ("IC 变化图 - {}", "IC行业分布 - {}", "IC衰减率 - {}")]
    return ICVostrem(ic=ic, ic_p_value=p, ic_decay=decay, ic_industry_distribute=industry, name="ic_step"), titles


def quantile_result():
    rng = np.random.default_rng(1)
    tags = ["q{}".format(i) for i in range(1, 11)]
    index = pd.MultiIndex.from_product([tags, DATES], names=["tag", "datetime"])
    turnover = pd.DataFrame(rng.uniform(0, 1, (len(index), 1)), index=index, columns=["P_1"])
    daily = pd.DataFrame(rng.normal(0, 0.01, (len(index), 1)), index=index, columns=["P_1"])
    returns = (1 + daily).groupby(level="tag").cumprod() - 1
    tmb = pd.DataFrame({"P_1": np.cumsum(rng.normal(0, 0.01, 60))}, index=DATES)
    bench = pd.Series(np.cumsum(rng.normal(0, 0.01, 60)), index=DATES, name="000300.XSHG")
    return QuantileReturnVostrem(quantile_turnover=turnover, quantile_returns=returns, quantile_detail=None,
                                 benchmark_return=bench, top_minus_bottom_returns=tmb, name="quantile_step"), \
        ["分组多空收益率", "分组换手率 - P_1", "分组累积收益分析 - P_1"]


def factor_return_result():
    rng = np.random.default_rng(2)
    daily = pd.DataFrame(rng.normal(0, 0.01, (60, 2)), index=DATES, columns=["P_1", "P_5"])
    return FactorReturnVostrem(factor_returns=(1 + daily).cumprod() - 1, name="factor_return_step"), ["因子收益率"]


@pytest.fixture
def fresh_output():
    """Leave bokeh's process-wide output target as it was found: later tests start clean."""
    yield
    from bokeh.io import reset_output
    reset_output()


@pytest.mark.parametrize("make", [ic_result, quantile_result, factor_return_result])
def test_show_draws_offline(browser, tmp_path, monkeypatch, make, fresh_output):
    monkeypatch.delenv("BOKEH_RESOURCES", raising=False)  # the page carries BokehJS by itself
    monkeypatch.setenv("BOKEH_BROWSER", "none")
    monkeypatch.chdir(tmp_path)
    result, titles = make()
    result.show()
    page = tmp_path / result.fig_name
    assert page.exists() and remote_sources(page) == []

    plots, errors, title, crops = asyncio.run(render(browser, page))
    assert errors == []
    assert title == result.fig_name[:-len(".html")]  # the step name, not bokeh's generic title
    assert_drawn(plots, crops, titles)


def test_blank_box_is_not_a_drawn_chart():
    """The pixel check itself: a crop of an empty page fails it."""
    from PIL import Image
    with pytest.raises(AssertionError):
        assert_drawn([{"title": "t", "width": 600, "height": 300, "renderers": 1}],
                     [Image.new("RGB", (600, 300), "white")], ["t"])


# Each chart's place on the page and its plot area's left edge and width, in CSS pixels.
LAYOUT_JS = """
(() => {
  const plots = [];
  const visit = (view) => {
    if (view == null) return;
    if (view.model != null && view.model.type === "Figure") {
      const box = view.el.getBoundingClientRect();
      plots.push({title: view.model.title.text, left: box.left, right: box.right, top: box.top, bottom: box.bottom,
                  frame_left: box.left + view.frame.bbox.left, frame_width: view.frame.bbox.width});
    }
    for (const child of view.child_views ?? []) visit(child);
  };
  for (const root of Bokeh.index) visit(root);
  return {plots: plots, page_width: document.documentElement.scrollWidth};
})()
"""


async def layout(port, path, width=1400, height=900):
    target = json.load(_local.open(
        urllib.request.Request("http://127.0.0.1:{}/json/new?about:blank".format(port), method="PUT"), timeout=30))
    tab = await DevTools.connect(target["webSocketDebuggerUrl"])
    try:
        for domain in ("Runtime", "Page"):
            await tab.call(domain + ".enable")
        await tab.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                       mobile=False)
        await tab.call("Page.navigate", url="file://" + str(path))
        await tab.wait_for("Page.loadEventFired")
        found = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            found = (await tab.call("Runtime.evaluate", expression=LAYOUT_JS, returnByValue=True))["result"].get("value")
            if found and len(found["plots"]) == 5 and all(p["frame_width"] > 0 for p in found["plots"]):
                break
            await asyncio.sleep(0.2)
        await asyncio.sleep(0.5)  # the last layout pass
        return (await tab.call("Runtime.evaluate", expression=LAYOUT_JS, returnByValue=True))["result"]["value"]
    finally:
        tab.ws.close()
        _local.open("http://127.0.0.1:{}/json/close/{}".format(port, target["id"]), timeout=30)


def analysis_result():
    """A one-call analysis result of 60 dates, ten groups and a benchmark."""
    from zelvanto.analysis.dorvish import FactorVostrem

    rng = np.random.default_rng(3)
    tags = pd.Index(["q{}".format(i) for i in range(10)])
    ic = pd.Series(rng.normal(0.02, 0.1, 60), index=DATES)
    fields = dict(
        ic=ic, ic_rolling=ic.rolling(12).mean(), ic_summary={},
        ic_decay=pd.Series(rng.normal(0.02, 0.01, 20), index=list(range(1, 20)) + [0]),
        ic_industry_distribute=pd.Series(rng.normal(0, 0.1, 20), index=["行业{}".format(i) for i in range(20)]),
        quantile_factor_returns=pd.DataFrame(rng.normal(0, 0.01, (10, 60)).cumsum(axis=1), index=tags,
                                             columns=DATES),
        quantile_turnover=pd.DataFrame(rng.uniform(0, 1, (10, 59)), index=tags, columns=DATES[1:]),
        benchmark_return=pd.Series(np.cumsum(rng.normal(0, 0.01, 60)), index=DATES, name="000300.XSHG"),
        total_return=pd.Series(0.0, index=DATES), max_drawdown=0.0, volatility=0.0)
    return FactorVostrem(**{name: fields[name] for name in FactorVostrem._fields})


@pytest.mark.parametrize("width, height", [(1400, 900), (960, 1080), (1400, 2400)])
@pytest.mark.parametrize("mode", ["grid", "column"])
def test_report_fits_the_page_and_lines_up(browser, tmp_path, monkeypatch, mode, width, height, fresh_output):
    """In windows of a desktop, half of one and a tall one: the report fits the window's width, and
    the plot areas of charts in one column of the layout start and end at the same place (so do
    the date axes)."""
    monkeypatch.delenv("BOKEH_RESOURCES", raising=False)
    analysis_result().save_figs(mode=mode, to=str(tmp_path / "report"))
    found = asyncio.run(layout(browser, tmp_path / "report.html", width, height))
    plots = found["plots"]
    assert len(plots) == 5
    assert found["page_width"] <= width and max(p["right"] for p in plots) <= width, found
    columns = {}
    for p in plots:
        columns.setdefault(round(p["left"]), []).append(p)
    assert len(columns) == (2 if mode == "grid" else 1)
    for charts in columns.values():
        assert max(p["frame_left"] for p in charts) - min(p["frame_left"] for p in charts) <= 1, charts
        assert max(p["frame_width"] for p in charts) - min(p["frame_width"] for p in charts) <= 1, charts
        # a tall window gives the charts its height, not empty bands between them
        charts = sorted(charts, key=lambda p: p["top"])
        assert all(b["top"] - a["bottom"] <= 20 for a, b in zip(charts, charts[1:])), charts
