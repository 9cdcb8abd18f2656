"""Deterministic synthetic A-share market.

Everything is drawn from one ``numpy.random.Generator`` seeded by the caller, in a fixed
order, so the same arguments always give the same store. Arrays are laid out
(trading day, stock); the only Python loops run over trading days (the price-limit
recursion) or over stocks (point-in-time lookups), both vectorised across the other axis.
"""
from __future__ import annotations

import functools
from pathlib import Path

import numpy as np
import pandas as pd

from . import _fields as F
from ._dates import to_timestamp
from ._files import as_path, check_store_target, load, refuse_odd_store, write_store
from ._modules import refuse_inherited_imports
from ._signals import between_steps

# Boards: code prefix -> (exchange, board type, first listing date, share of the universe).
BOARDS = {
    "600": ("XSHG", "MainBoard", "1990-12-19", 0.20),
    "601": ("XSHG", "MainBoard", "2001-01-01", 0.08),
    "603": ("XSHG", "MainBoard", "2011-01-01", 0.10),
    "605": ("XSHG", "MainBoard", "2019-01-01", 0.02),
    "688": ("XSHG", "KSH", "2019-07-22", 0.10),
    "000": ("XSHE", "MainBoard", "1991-04-03", 0.12),
    "001": ("XSHE", "MainBoard", "2021-01-01", 0.02),
    "002": ("XSHE", "SMEBoard", "2004-06-25", 0.18),
    "003": ("XSHE", "SMEBoard", "2020-10-01", 0.02),
    "300": ("XSHE", "GEM", "2009-10-30", 0.13),
    "301": ("XSHE", "GEM", "2020-08-24", 0.03),
}
GEM_REFORM = np.datetime64("2020-08-24")
SIGMA_MU = 0.0005          # stationary sd of the time-varying part of each stock's drift
QUALITY_PREMIUM = 0.00035  # daily drift per standard deviation of base profitability
REVERSAL = 0.02            # weight of the last five idiosyncratic shocks, with a minus sign
MAX_INSTRUMENTS = 4000
GENERATOR_VERSION = 3      # bump when the generated data change, so cached demo stores rebuild


def build_demo_store(path, n_instruments=800, start="2018-01-01", end="2025-12-31", seed=7, force=False):
    """Generate the synthetic market and write it as a store at ``path``; returns the path.

    An existing file at ``path`` is replaced only with ``force=True``: it may hold a researcher's
    own data. ``path`` must lie in an existing folder; a folder, a pipe or a device there raises
    ``KorvaneError`` at once, whatever ``force``."""
    return build_store_file(path, n_instruments, start, end, seed, force)


def build_store_file(path, n_instruments, start, end, seed, force, arg="path", flag="force=True"):
    """``build_demo_store``, its refusals naming the caller's own options ``arg`` and ``flag``."""
    path = as_path(path, arg)
    check_build_target(path, force, arg, flag)
    seed = _seed(seed)
    tables, meta = generate_market(n_instruments, start, end, seed)
    between_steps()
    meta["generator_version"] = str(GENERATOR_VERSION)
    # Building takes seconds: a file that appeared at ``path`` meanwhile is kept unless ``force``
    if not write_store(path, tables, meta, replace=force):
        raise ValueError(_exists(path, arg, flag) + " (it appeared while the market was built, and is kept; "
                         "the market built was dropped: the same arguments build it again)")
    return path


def _seed(seed):
    """The generator's seed: a whole number >= 0 (7, "7", 7.0), else ValueError or TypeError naming it."""
    import math
    import numbers

    whole = not isinstance(seed, numbers.Real) or isinstance(seed, numbers.Integral) or (
        math.isfinite(seed) and float(seed).is_integer())
    try:
        value = int(seed) if whole else None
    except (TypeError, ValueError) as exc:
        raise type(exc)(f"{exc}: seed: expected a whole number >= 0, got {seed!r}") from None
    if value is None or value < 0:
        raise ValueError(f"seed: expected a whole number >= 0, got {seed!r}")
    return value


def _exists(path, arg, flag):
    return (f"{arg}: {path} already exists; building the demo market would replace it with a "
            f"synthetic market. Pass {flag} to replace it, or name another file")


def check_build_target(path, force, arg="path", flag="force=True"):
    """Refuse to build over an existing file unless ``force``, and into a missing folder or
    through a symbolic link to nothing (``arg`` and ``flag`` name the caller's own options).
    A folder, a pipe or a device at ``path`` is refused before the market is built, whatever
    ``force``: it is no store that building could replace."""
    check_store_target(path, arg)
    refuse_odd_store(path)
    path = Path(path)
    if path.exists() and not force:
        raise ValueError(_exists(path, arg, flag))


def _round2(x):
    return np.round(x, 2)


def ready():
    """Import the modules the build uses, and make the exchange calendar, ahead of a korvane call that
    may build (the demo store's first use): inside the call a Ctrl-C would wait for an import's end,
    which no look at the signal record can split."""
    load("scipy.signal")
    _calendar()


@functools.lru_cache(maxsize=1)
def _calendar():
    """The exchange's calendar (made once: a forked child has it made already, or makes it)."""
    import warnings

    xc = load("exchange_calendars")
    refuse_inherited_imports("exchange_calendars")     # (building it imports modules: see there)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")       # the calendar library's own deprecation noise
        return xc.get_calendar("XSHG")        # (made once: the library keeps it)


def _sessions(start, end):
    import warnings

    cal = _calendar()
    lo, hi = cal.first_session, cal.last_session
    s, e = to_timestamp(start, "start"), to_timestamp(end, "end")
    if s < lo or e > hi:
        raise ValueError(f"the exchange calendar covers {lo.date()} to {hi.date()}; "
                         f"asked for {s.date()} to {e.date()}")
    if s > e:
        raise ValueError(f"start {s.date()} is after end {e.date()}")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        days = np.asarray(cal.sessions_in_range(s, e).tz_localize(None), dtype="datetime64[D]")
        fut_end = min(e + pd.Timedelta(days=366), hi)
        future = np.asarray(cal.sessions_in_range(e + pd.Timedelta(days=1), fut_end).tz_localize(None),
                            dtype="datetime64[D]")
    if len(days) < 30:
        raise ValueError("the span must hold at least 30 trading days")
    return days, future


def _codes(rng, n):
    prefixes = list(BOARDS)
    w = np.array([BOARDS[p][3] for p in prefixes])
    board_idx = rng.choice(len(prefixes), size=n, p=w / w.sum())
    # two well-known ids used in examples, always present and plain
    board_idx[0] = prefixes.index("000")
    board_idx[1] = prefixes.index("600")
    codes = np.empty(n, dtype=object)
    for b, p in enumerate(prefixes):
        idx = np.flatnonzero(board_idx == b)
        pool = np.arange(1, 1000)
        if p == "000":
            pool = pool[pool != 1]
        if p == "600":
            pool = pool[pool != 0]
        suffix = rng.choice(pool, size=len(idx), replace=False)
        for k, i in enumerate(idx):
            codes[i] = f"{p}{suffix[k]:03d}"
    codes[0] = "000001"
    codes[1] = "600000"
    return codes, np.array([prefixes[b] for b in board_idx])


def generate_market(n_instruments=800, start="2018-01-01", end="2025-12-31", seed=7):
    """Return (tables, meta): the store's tables as pandas frames (see ``_files.SCHEMA``)."""
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)     # all-NaN slices before listings
        return _generate(n_instruments, start, end, seed)


def _generate(n_instruments, start, end, seed):
    try:
        n = int(n_instruments)
    except (TypeError, ValueError) as exc:
        raise type(exc)(f"{exc}: n_instruments: expected a whole number between 10 and {MAX_INSTRUMENTS}, "
                        f"got {n_instruments!r}") from None
    if not 10 <= n <= MAX_INSTRUMENTS:
        raise ValueError(f"n_instruments must be between 10 and {MAX_INSTRUMENTS}, got {n}")
    rng = np.random.default_rng(int(seed))
    days, future = _sessions(start, end)
    between_steps()
    T = len(days)
    start_d, end_d = days[0], days[-1]

    # ---------------------------------------------------------------- instruments
    codes, prefix = _codes(rng, n)
    exch = np.array([BOARDS[p][0] for p in prefix])
    board = np.array([BOARDS[p][1] for p in prefix])
    obids = np.array([f"{c}.{e}" for c, e in zip(codes, exch)])
    order = np.argsort(obids)          # stock k of every array is obids[order][k]
    codes, prefix, exch, board, obids = codes[order], prefix[order], exch[order], board[order], obids[order]
    special = np.isin(obids, ["000001.XSHE", "600000.XSHG"])

    board_start = np.array([np.datetime64(BOARDS[p][2]) for p in prefix])
    lo = np.maximum(board_start, np.datetime64("1993-01-04"))
    span = (end_d - lo).astype(int)
    listed = lo + (rng.random(n) * span).astype(int).astype("timedelta64[D]")
    listed[special] = np.datetime64("1991-04-03")
    # snap listing dates inside the span onto sessions; earlier ones onto weekdays
    inside = listed >= start_d
    li = np.zeros(n, dtype=np.int64)
    li[inside] = np.searchsorted(days, listed[inside])
    li = np.minimum(li, T - 1)
    listed[inside] = days[li[inside]]
    wd = (listed.astype("datetime64[D]").view("int64") - 4) % 7   # 0 = Monday
    listed = np.where(~inside & (wd >= 5), listed - (wd - 4).astype("timedelta64[D]"), listed)
    pre = ~inside

    candidates = np.flatnonzero(~special)
    n_nyl = max(1, round(n * 0.004))
    not_yet = rng.choice(candidates, size=n_nyl, replace=False)
    n_del = max(1, round(n * 0.025))
    del_pool = np.setdiff1d(np.flatnonzero(pre & ~special), not_yet)
    delisted = rng.choice(del_pool, size=min(n_del, len(del_pool)), replace=False)
    di = np.full(n, T, dtype=np.int64)
    di[delisted] = rng.integers(int(T * 0.2), T - 5, size=len(delisted))
    li[not_yet] = T
    di[not_yet] = T
    alive = (np.arange(T)[:, None] >= li[None, :]) & (np.arange(T)[:, None] < di[None, :])

    sector = rng.choice(30, size=n, p=np.array(F.SECTOR_WEIGHTS) / sum(F.SECTOR_WEIGHTS))
    sector[special] = 20                 # the two example ids are banks
    is_new_board = np.isin(prefix, ["688", "300", "301"])

    # ---------------------------------------------------------------- ST spells
    between_steps()
    st = np.zeros((T, n), dtype=bool)
    for i in delisted:
        a = max(li[i], di[i] - int(rng.integers(120, 300)))
        st[a:di[i], i] = True
    n_st = max(1, round(n * 0.04))
    st_pool = np.setdiff1d(np.flatnonzero((li < T - 300) & ~special), np.concatenate([delisted, not_yet]))
    for i in rng.choice(st_pool, size=min(n_st, len(st_pool)), replace=False):
        a = int(rng.integers(li[i] + 250 if li[i] + 250 < T - 60 else li[i], T - 50))
        st[a:min(T, a + int(rng.integers(150, 450))), i] = True
    st &= alive

    # ---------------------------------------------------------------- suspensions
    between_steps()
    susp = np.zeros((T, n), dtype=bool)
    starts = np.argwhere((rng.random((T, n)) < 0.0007) & alive)
    lengths = np.where(rng.random(len(starts)) < 0.1, rng.integers(20, 80, len(starts)),
                       rng.geometric(0.3, len(starts)))
    for (t, i), L in zip(starts, lengths):
        if t > li[i] and not special[i]:
            susp[t:t + L, i] = True
    susp &= alive
    susp[li[li < T], np.flatnonzero(li < T)] = False        # never suspended on the listing day
    bar = alive & ~susp

    # ---------------------------------------------------------------- latent characteristics
    between_steps()
    lcap = rng.normal(np.log(7e9), 1.0, n) + np.where(sector == 20, 2.0, 0.0) + np.where(prefix == "688", 0.3, 0)
    z_size = (lcap - lcap.mean()) / lcap.std()
    price0 = np.clip(np.exp(rng.normal(2.6, 0.6, n)) * np.where(prefix == "688", 2.0, 1.0), 3, 300)
    price0 = _round2(price0)
    float_ratio = rng.uniform(0.45, 1.0, n)
    a_ratio = np.where(rng.random(n) < 0.04, 0.7, 1.0)
    capital0 = np.round(np.exp(lcap) / price0 / float_ratio / 100) * 100
    beta = np.clip(rng.normal(1.0, 0.25, n), 0.3, 1.9)
    sigma = 0.018 * np.exp(-0.15 * z_size) * np.exp(rng.normal(0, 0.2, n)) * np.where(is_new_board, 1.3, 1.0)
    roe_base = rng.normal(0.09, 0.06, n)
    z_roe = (roe_base - roe_base.mean()) / roe_base.std()
    pb0 = np.exp(rng.normal(np.log(2.2), 0.5, n)) * np.where(sector == 20, 0.35, 1.0)
    z_bp = -(np.log(pb0) - np.log(pb0).mean()) / np.log(pb0).std()

    # ---------------------------------------------------------------- returns
    between_steps()
    from scipy.signal import lfilter

    h = lfilter([1.0], [1.0, -0.985], rng.normal(0, 0.12, T))
    sig_m = 0.011 * np.exp(h - h.mean())
    t4 = lambda size: rng.standard_t(4, size) / np.sqrt(2.0)
    mkt = sig_m * t4(T) + 0.0002
    ind = rng.normal(0, 0.007, (T, 30))
    f_size = rng.normal(-0.0001, 0.003, T)
    f_val = rng.normal(0.0001, 0.002, T)
    between_steps()
    shocks = rng.normal(0, SIGMA_MU * np.sqrt(1 - 0.996 ** 2), (T + 250, n))
    ar = _by_columns(lambda x: lfilter([1.0], [1.0, -0.996], x, axis=0), shocks)[250:]
    between_steps()
    mu = QUALITY_PREMIUM * z_roe[None, :] + ar
    between_steps()
    u = sigma[None, :] * t4((T, n))
    between_steps()
    past5 = _by_columns(lambda x: lfilter(np.ones(5), [1.0], x, axis=0), np.vstack([np.zeros((1, n)), u[:-1]]))
    between_steps()
    e = u - REVERSAL * past5
    between_steps()
    jumps = rng.random((T, n)) < 0.0015
    between_steps()
    signs = np.where(rng.random((T, n)) < 0.55, 1, -1)
    between_steps()
    jump = np.where(jumps, signs * rng.uniform(0.12, 0.35, (T, n)), 0.0)
    between_steps()
    r = (beta[None, :] * mkt[:, None] + ind[:, sector] + z_size[None, :] * f_size[:, None]
         + z_bp[None, :] * f_val[:, None] + mu + e + jump)

    # ---------------------------------------------------------------- dividends and bonus shares
    cash_div = np.zeros((T, n))
    bonus = np.zeros((T, n))
    between_steps()
    years = np.unique(days.astype("datetime64[Y]"))
    for y in years:
        between_steps()
        win = np.flatnonzero((days >= np.datetime64(f"{y}-06-01")) & (days <= np.datetime64(f"{y}-07-31")))
        if len(win) == 0:
            continue
        pay = rng.random(n) < 0.7
        t_ex = rng.choice(win, size=n)
        dy = rng.uniform(0.004, 0.035, n) * np.where(sector == 20, 1.6, 1.0)
        bon = np.where(rng.random(n) < 0.07, rng.choice([0.2, 0.3, 0.5, 1.0], size=n), 0.0)
        ok = pay & bar[t_ex, np.arange(n)] & (t_ex > li + 60) & ~st[t_ex, np.arange(n)]
        cash_div[t_ex[ok], np.flatnonzero(ok)] = dy[ok]            # as a yield; priced in the loop
        okb = ok & (bon > 0)
        bonus[t_ex[okb], np.flatnonzero(okb)] = bon[okb]

    # ---------------------------------------------------------------- price recursion with limits
    close = np.full((T, n), np.nan)
    ref = np.full((T, n), np.nan)       # previous close after ex-rights adjustment
    lu_a = np.full((T, n), np.nan)
    ld_a = np.full((T, n), np.nan)
    locked = np.zeros((T, n), dtype=bool)
    factor = np.ones((T, n))
    capital = np.zeros((T, n))
    cash_ps = np.zeros((T, n))          # cash dividend per share on ex-dates

    last = price0.copy()
    carry = np.zeros(n)
    adjf = np.where(pre, np.exp(rng.uniform(0, 1.2, n)), 1.0)
    cap_now = capital0.copy()
    gem_reformed = days >= GEM_REFORM
    main_ipo = ~is_new_board
    ipo_total = np.log(rng.uniform(1.8, 4.0, n))
    ipo_pop = np.clip(rng.normal(0.7, 0.5, n), -0.3, 2.5)
    prefix_300 = prefix == "300"
    prefix_688_301 = np.isin(prefix, ["688", "301"])
    for t in range(T):
        between_steps()          # (a Ctrl-C inside a korvane call stops the build here)
        b = bar[t]
        a = alive[t]
        first = (li == t)
        since = t - li
        # ex-rights on this day: reference price drops, factor and shares step up
        cd = cash_div[t] * last
        cd = np.floor(cd * 1000) / 1000
        bn = bonus[t]
        exr = (cd > 0) | (bn > 0)
        refp = np.where(exr, _round2((last - cd) / (1 + bn)), last)
        adjf = np.where(exr, adjf * last / refp, adjf)
        cap_now = np.where(bn > 0, np.round(cap_now * (1 + bn) / 100) * 100, cap_now)
        cash_ps[t] = np.where(exr, cd, 0.0)
        # limits
        reg = gem_reformed[t] & (prefix_300 | np.isin(prefix, ["301"]))
        wide = (prefix == "688") | reg
        lim = np.where(wide, 0.2, np.where(st[t], 0.05, 0.10))
        no_limit = (wide & (since < 5) & (since >= 0) & ~pre) | (first & ~pre)
        ipo_main = first & ~pre & ~(wide | prefix_688_301)
        up = np.where(ipo_main, 0.44, lim)
        dn = np.where(ipo_main, 0.36, lim)
        lu = np.where(no_limit & ~ipo_main, np.inf, _round2(refp * (1 + up)))
        ld = np.where(no_limit & ~ipo_main, 0.01, _round2(refp * (1 - dn)))
        intended = r[t] + carry
        intended = np.where(first & ~pre, np.where(ipo_main, ipo_total, ipo_pop), intended)
        target = refp * np.exp(intended)
        c = np.maximum(np.clip(_round2(target), ld, lu), 0.01)
        hit = (c >= lu) | (c <= ld)
        lk = b & hit & ((target >= lu * 1.015) | (target <= ld * 0.985))
        carry = np.where(b, np.where(hit, 0.85 * np.log(target / c), 0.0), np.where(a, carry + r[t], 0.0))
        close[t] = np.where(b, c, np.nan)
        ref[t] = np.where(b, refp, np.nan)
        lu_a[t] = np.where(b, np.where(np.isfinite(lu), lu, _round2(refp * 10)), np.nan)
        ld_a[t] = np.where(b, ld, np.nan)
        locked[t] = lk
        factor[t] = adjf
        capital[t] = cap_now
        last = np.where(b, c, last)

    # ---------------------------------------------------------------- OHLC, volume
    between_steps()
    lr = np.log(close / ref)
    z = lambda: rng.standard_normal((T, n))
    s = sigma[None, :]
    between_steps()
    opn = ref * np.exp(0.35 * lr + 0.4 * s * z())
    between_steps()
    opn = np.clip(_round2(opn), ld_a, lu_a)
    between_steps()
    hi_ = np.minimum(_round2(np.fmax(opn, close) * np.exp(np.abs(z()) * s * 0.5)), lu_a)
    between_steps()
    lo_ = np.maximum(_round2(np.fmin(opn, close) * np.exp(-np.abs(z()) * s * 0.5)), ld_a)
    between_steps()
    hi_ = np.fmax(hi_, np.fmax(opn, close))
    lo_ = np.fmin(lo_, np.fmin(opn, close))
    between_steps()
    opn = np.where(locked, close, opn)
    hi_ = np.where(locked, close, hi_)
    lo_ = np.where(locked, close, lo_)

    between_steps()
    since_list = np.arange(T)[:, None] - li[None, :]
    fr_t = np.where(pre[None, :] | (since_list >= 250), float_ratio[None, :], 0.25) * a_ratio[None, :]
    between_steps()
    float_sh = capital * fr_t
    base_tr = np.exp(rng.normal(np.log(0.012), 0.6, n)) * np.where(is_new_board, 1.5, 1.0)
    between_steps()
    ret_abs = np.abs(np.expm1(lr))
    activity = np.exp(0.5 * (h - h.mean()))
    between_steps()
    tr = base_tr[None, :] * (1 + 25 * ret_abs)
    between_steps()
    tr = tr * np.exp(rng.normal(0, 0.35, (T, n)))
    between_steps()
    tr = tr * activity[:, None]
    between_steps()
    tr = np.where(locked, tr * 0.12, tr)
    between_steps()
    tr = np.where((since_list == 0) & ~locked, rng.uniform(0.4, 0.8, (T, n)), tr)
    tr = np.minimum(tr, 0.9)
    between_steps()
    volume = np.maximum(np.round(tr * float_sh / 100) * 100, 100)
    between_steps()
    vwap = np.clip(_round2((opn + hi_ + lo_ + close) / 4 * (1 + 0.002 * z())), lo_, hi_)
    between_steps()
    turnover = np.round(volume * vwap, 2)
    trade_size = np.exp(rng.normal(np.log(2000), 0.3, n))
    between_steps()
    num_trades = np.maximum(np.round(volume / trade_size[None, :]), 1)

    # ---------------------------------------------------------------- daily frames
    between_steps()
    ti, si = np.nonzero(bar.T)          # stock-major order: si is the day, ti the stock
    columns = {"iid": ti.astype(np.int32), "date": days[si]}
    for name, grid in (("open", opn), ("high", hi_), ("low", lo_), ("close", close), ("limit_up", lu_a),
                       ("limit_down", ld_a), ("volume", volume), ("total_turnover", turnover), ("num_trades", num_trades)):
        between_steps()
        columns[name] = grid[si, ti]
    bars = _frame(columns)

    between_steps()
    adj_rows = []
    for i in range(n):
        between_steps()
        if li[i] >= T:
            continue
        f = factor[li[i]:di[i], i]
        ch = np.flatnonzero(np.diff(f) != 0) + 1
        idx = np.concatenate([[0], ch]) + li[i]
        adj_rows.append(pd.DataFrame({"iid": np.int32(i), "ex_date": days[idx], "factor": factor[idx, i]}))
    adj = pd.concat(adj_rows, ignore_index=True)

    # close carried over suspensions, for valuations
    between_steps()
    close_ff = pd.DataFrame(np.where(bar, close, np.nan)).ffill().to_numpy()
    close_ff = np.where(alive, close_ff, np.nan)
    between_steps()
    mcap = close_ff * capital
    mcap = np.where(alive, mcap, np.nan)

    # ---------------------------------------------------------------- fundamentals
    between_steps()
    fund, rep = _fundamentals(rng, n, days, li, listed, pre, sector, lcap, pb0, roe_base, ar, capital, float_sh)

    # point-in-time lookup of each day's latest published report, per stock
    between_steps()
    rep_idx = np.full((T, n), -1, dtype=np.int64)
    ann = rep["ann"]
    for i in range(n):
        between_steps()
        rows = np.flatnonzero(rep["iid"] == i)
        if len(rows) == 0:
            continue
        k = np.searchsorted(ann[rows], days, side="right") - 1
        rep_idx[:, i] = np.where(k >= 0, rows[np.maximum(k, 0)], -1)
    between_steps()
    have = (rep_idx >= 0) & alive

    def asof(key):
        between_steps()
        v = np.asarray(rep[key], dtype=float)[np.maximum(rep_idx, 0)]
        return np.where(have, v, np.nan)

    between_steps()
    ttm_np = asof("ttm_np")
    ttm_rev = asof("ttm_rev")
    ttm_ebit = asof("ttm_ebit")
    equity_p = asof("equity_parent")
    between_steps()
    annual_np = asof("annual_np")
    ibd = asof("ibd")
    cash_bs = asof("cash")
    liab = asof("liab")
    between_steps()
    growth_np = asof("growth_np")
    growth_rev = asof("growth_rev")
    lev = asof("debt_to_asset")

    between_steps()
    dps_ttm = pd.DataFrame(cash_ps).rolling(250, min_periods=1).sum().to_numpy()
    ratios = {
        "market_cap": lambda: mcap,
        "a_share_market_val": lambda: close_ff * capital * a_ratio[None, :],
        "a_share_market_val_2": lambda: close_ff * float_sh,
        "ev": lambda: mcap + ibd - cash_bs,
        "ev_2": lambda: mcap + liab - cash_bs,
        "ev_to_ebit": lambda: (mcap + ibd - cash_bs) / ttm_ebit,
        "dividend_yield": lambda: dps_ttm / close_ff * 100,
        "pe_ratio": lambda: mcap / ttm_np,
        "pe_ratio_1": lambda: mcap / annual_np,
        "peg_ratio": lambda: (mcap / ttm_np) / growth_np,
        "ps_ratio": lambda: mcap / ttm_rev,
        "pb_ratio": lambda: mcap / equity_p,
    }
    val = {}
    with np.errstate(divide="ignore", invalid="ignore"):
        for k, ratio in ratios.items():
            between_steps()
            val[k] = ratio()
    between_steps()
    ai, at = np.nonzero(alive.T)
    valuation = pd.DataFrame({"iid": ai.astype(np.int32), "date": days[at]})
    for k in F.VALUATION_FIELDS:
        between_steps()
        v = val[k][at, ai]
        v = np.where(np.isfinite(v), v, np.nan)
        valuation[k] = np.round(v, 2) if k.startswith(("market", "a_share", "ev")) and k != "ev_to_ebit" else np.round(v, 4)

    # capital as point-in-time records on change dates
    between_steps()
    cap_rows = []
    for i in range(n):
        between_steps()
        if li[i] >= T:
            continue
        cseg = capital[li[i]:di[i], i]
        ch = np.flatnonzero(np.diff(cseg) != 0) + 1
        idx = np.concatenate([[0], ch]) + li[i]
        d0 = days[idx].copy()
        d0[0] = min(listed[i], days[li[i]])
        cap_rows.append(pd.DataFrame({"iid": np.int32(i), "date": d0, "report_date": d0, "value": capital[idx, i]}))
    cap_df = pd.concat(cap_rows, ignore_index=True)

    # ---------------------------------------------------------------- private factors
    between_steps()
    priv = []
    zmu = ar / SIGMA_MU
    between_steps()
    sent = 0.5 * zmu + rng.standard_normal((T, n))
    between_steps()
    pi, pt = np.nonzero(bar.T)
    between_steps()
    priv.append(_frame({"iid": lambda: pi.astype(np.int32), "date": lambda: days[pt], "report_date": lambda: days[pt],
                        "value": lambda: np.round(sent[pt, pi], 4)}))
    between_steps()
    priv[-1]["name"] = "private.sentiment"
    between_steps()
    fridays = np.flatnonzero(((days.view("int64") - 4) % 7 == 4) | (np.arange(T) == T - 1))
    rev = np.diff(np.vstack([np.zeros((1, n)), zmu[fridays]]), axis=0) + 0.7 * rng.standard_normal((len(fridays), n))
    ok = alive[fridays]
    between_steps()
    qi, qt = np.nonzero(ok.T)
    priv.append(pd.DataFrame({"iid": qi.astype(np.int32), "date": days[fridays][qt], "report_date": days[fridays][qt],
                              "value": np.round(rev[qt, qi], 4), "name": "private.analyst_revision"}))

    # ---------------------------------------------------------------- catalogue and long fundamentals
    between_steps()
    names = [f for f in F.FUNDAMENTAL_FIELDS if f not in F.VALUATION_FIELDS and f != "num_trades"]
    field_rows = [(k + 1, name, "pit") for k, name in enumerate(names)]
    nf = len(field_rows)
    field_rows += [(nf + 1 + k, name, "valuation") for k, name in enumerate(F.VALUATION_FIELDS)]
    field_rows += [(nf + 1 + len(F.VALUATION_FIELDS) + k, name, "pit") for k, name in enumerate(F.PRIVATE_FIELDS)]
    fields = pd.DataFrame(field_rows, columns=["field_id", "name", "kind"])
    fid = dict(zip(fields["name"], fields["field_id"]))
    parts = []
    between_steps()
    base = pd.DataFrame({"iid": rep["iid"].astype(np.int32), "date": rep["ann"], "report_date": rep["period"]})
    for name in names:
        between_steps()
        if name == "capital":
            d = cap_df.copy()
        else:
            d = base.copy()
            d["value"] = np.round(np.asarray(fund[name], dtype=float), 4)
        d.insert(0, "field_id", np.int16(fid[name]))
        parts.append(d)
    for p in priv:
        between_steps()
        p = p.copy()
        p.insert(0, "field_id", np.int16(fid[p.pop("name").iloc[0]]))
        parts.append(p)
    fundamentals = _finite_rows(parts)

    # ---------------------------------------------------------------- styles
    between_steps()
    simple_r = np.where(bar, close / ref - 1, np.nan)
    between_steps()
    styles = _styles(days, alive, bar, simple_r, mcap, float_sh, volume, ttm_np, equity_p, growth_rev, lev)

    # ---------------------------------------------------------------- indexes
    between_steps()
    idx_members, idx_bars = _indexes(days, alive, bar, st, li, exch, mcap, float_sh, close_ff,
                                                   simple_r, opn, hi_, lo_, close, ref, volume, turnover, n)

    # ---------------------------------------------------------------- industries
    between_steps()
    industry = _industries(rng, n, days, listed, li, sector)

    # ---------------------------------------------------------------- instruments table
    between_steps()
    listed_s = np.array([str(d) for d in listed.astype("datetime64[D]")], dtype=object)
    listed_s[not_yet] = "2999-12-31"
    delist_s = np.array(["0000-00-00"] * n, dtype=object)
    for i in delisted:
        delist_s[i] = str(days[di[i]])
    symbols = _symbols(rng, sector, special)
    stocks = pd.DataFrame({"order_book_id": obids, "symbol": symbols, "type": "CS", "exchange": exch,
                           "board_type": board, "listed_date": listed_s, "de_listed_date": delist_s})
    between_steps()
    ind_rows = [(k, v[0], "INDX", "XSHG", "Index", v[1], "0000-00-00") for k, v in F.INDEXES.items()]
    indexes = pd.DataFrame(ind_rows, columns=["order_book_id", "symbol", "type", "exchange", "board_type",
                                              "listed_date", "de_listed_date"])
    # Stock ids keep iids 0..n-1 (their sorted order); indexes follow.
    instruments = pd.concat([stocks, indexes], ignore_index=True)
    instruments.insert(0, "iid", np.arange(len(instruments), dtype=np.int32))
    index_iid = {k: n + j for j, k in enumerate(F.INDEXES)}
    between_steps()
    idx_bars["iid"] = idx_bars["index"].map(index_iid).astype(np.int32)
    idx_bars = idx_bars.drop(columns="index")
    between_steps()
    bars = pd.concat([bars, idx_bars[bars.columns]], ignore_index=True)
    between_steps()
    adj = pd.concat([adj, pd.DataFrame({"iid": np.array(list(index_iid.values()), dtype=np.int32),
                                        "ex_date": days[0], "factor": 1.0})], ignore_index=True)
    between_steps()
    idx_members["index_iid"] = idx_members["index"].map(index_iid).astype(np.int32)
    idx_members = idx_members.drop(columns="index")[["index_iid", "date", "iid"]]

    between_steps()
    sti, stt = np.nonzero(st.T)
    st_days = pd.DataFrame({"iid": sti.astype(np.int32), "date": days[stt]})
    between_steps()
    sui, sut = np.nonzero(susp.T)
    susp_days = pd.DataFrame({"iid": sui.astype(np.int32), "date": days[sut]})

    between_steps()
    calendar = pd.DataFrame({"date": np.concatenate([days, future]),
                             "published": np.r_[np.ones(T, bool), np.zeros(len(future), bool)]})
    meta = {"seed": str(int(seed)), "n_instruments": str(n), "start": str(days[0]), "end": str(days[-1]),
            "published_through": str(days[-1]), "origin": "synthetic"}
    tables = dict(calendar=calendar, instruments=instruments, bars=bars, adj_factors=adj, fields=fields,
                  fundamentals=fundamentals, valuation=valuation, index_members=idx_members,
                  industry=industry, st_days=st_days, suspended_days=susp_days, style_exposure=styles)
    # iids follow order_book_id order across stocks and indexes alike (answers come out sorted)
    between_steps()
    rank = np.empty(len(instruments), dtype=np.int32)
    rank[np.argsort(instruments["order_book_id"].to_numpy(dtype=object), kind="stable")] = np.arange(len(instruments))
    for v in tables.values():
        for c in ("iid", "index_iid"):
            if c in v.columns:
                between_steps()
                v[c] = rank[v[c].to_numpy()]
    between_steps()
    tables["instruments"] = instruments.sort_values("iid", ignore_index=True)
    for k, v in tables.items():
        if "date" in v.columns:
            between_steps()
            v["date"] = pd.to_datetime(v["date"]).astype("datetime64[s]")
        for c in ("ex_date", "report_date", "start_date"):
            if c in v.columns:
                between_steps()
                v[c] = pd.to_datetime(v[c]).astype("datetime64[s]")
    return tables, meta


def _finite_rows(parts):
    """``pd.concat(parts, ignore_index=True)`` less its rows whose value is not finite, labelled as
    that concatenation labels them; built in steps of one column of one part (millions of rows in all)."""
    keep = []
    for d in parts:
        between_steps()
        keep.append(np.flatnonzero(np.isfinite(d["value"].to_numpy())))
    total = sum(map(len, keep))
    labels, at, first = np.empty(total, dtype=np.int64), 0, 0
    for d, k in zip(parts, keep):
        between_steps()
        labels[at:at + len(k)] = k + first
        at += len(k)
        first += len(d)
    columns = {}
    for c in parts[0].columns:
        out = np.empty(total, dtype=parts[0][c].dtype)
        at = 0
        for d, k in zip(parts, keep):
            between_steps()
            if d[c].dtype != out.dtype:
                raise TypeError(f"column {c}: {d[c].dtype} beside {out.dtype}")     # (one dtype a column)
            out[at:at + len(k)] = d[c].to_numpy()[k]
            at += len(k)
        columns[c] = out
    between_steps()
    return _frame(columns, pd.Index(labels, copy=False))


def _frame(columns, index=None):
    """``pd.DataFrame(columns, index)`` made a column at a time (a column may be given as a function
    that makes it): pandas' own construction copies every column into its blocks in one step, and so
    does adding a column to a frame; frames of one column each, put side by side, are not copied."""
    frames = []
    for name, column in columns.items():
        between_steps()
        frames.append(pd.DataFrame({name: column() if callable(column) else column}, index=index, copy=False))
    between_steps()
    return pd.concat(frames, axis=1)


def _by_columns(fn, x, width=100):
    """``fn(x)`` for an ``fn`` that works on each column of ``x`` alone, in steps of ``width`` columns."""
    parts = []
    for k in range(0, x.shape[1], width):
        between_steps()
        parts.append(fn(x[:, k:k + width]))
    between_steps()
    return np.hstack(parts)


_NAME_HEADS = ("华夏", "东方", "中科", "海通", "天宇", "金隆", "长江", "南山", "北辰", "西部", "新华", "光明", "瑞丰",
               "恒信", "宏达", "华茂", "远东", "国泰", "安信", "德润", "永安", "兴业", "泰和", "鼎盛", "正元",
               "同方", "汇通", "龙腾", "三元", "万向", "中泰", "联创", "博远", "凯盛", "华锦", "天润", "宝钢", "神州")
_NAME_TAILS = {0: "石化", 1: "能源", 2: "矿业", 3: "电力", 4: "钢铁", 5: "化工", 6: "建设", 7: "建材", 8: "家居",
               9: "重工", 10: "新能", 11: "防务", 12: "汽车", 13: "商业", 14: "旅游", 15: "电器", 16: "纺织",
               17: "药业", 18: "食品", 19: "农业", 20: "银行", 21: "证券", 22: "地产", 23: "物流", 24: "电子",
               25: "通信", 26: "科技", 27: "传媒", 28: "股份", 29: "控股"}


def _symbols(rng, sector, special):
    heads = rng.choice(len(_NAME_HEADS), size=len(sector))
    names = [_NAME_HEADS[h] + _NAME_TAILS[s] for h, s in zip(heads, sector)]
    for i in np.flatnonzero(special):
        names[i] = "平安银行" if i == 0 else "浦发银行"
    return names


# ====================================================================== fundamentals
def _fundamentals(rng, n, days, li, listed, pre, sector, lcap, pb0, roe_base, ar, capital, float_sh):
    """Quarterly reports: single-quarter flows accumulate to year-to-date figures, balances
    evolve with retained profit, and every listed field derives from a few coherent items."""
    T = len(days)
    y0 = int(str(days[0])[:4]) - 2
    y1 = int(str(days[-1])[:4])
    periods = []
    for y in range(y0, y1 + 1):
        for m, d in ((3, 31), (6, 30), (9, 30), (12, 31)):
            periods.append(np.datetime64(f"{y}-{m:02d}-{d:02d}"))
    periods = np.array(periods)
    P = len(periods)
    q_of = np.arange(P) % 4          # 0: Q1 .. 3: annual
    # announcement dates per (period, stock)
    yr = np.array([int(str(p)[:4]) for p in periods])
    annual_ann = np.array([np.datetime64(f"{y + 1}-01-20") for y in yr])[:, None] + rng.integers(0, 90, (P, n)).astype("timedelta64[D]")
    ann = np.empty((P, n), dtype="datetime64[D]")
    for k in range(P):
        between_steps()
        y = yr[k]
        if q_of[k] == 0:
            lo = annual_ann[k - 1] + np.timedelta64(1, "D") if k >= 1 else np.full(n, np.datetime64(f"{y}-04-08"))
            hi = np.datetime64(f"{y}-04-30")
            span = np.maximum((hi - lo).astype(int), 0)
            ann[k] = lo + (rng.random(n) * (span + 1)).astype(int).astype("timedelta64[D]")
        elif q_of[k] == 1:
            ann[k] = np.datetime64(f"{y}-07-14") + rng.integers(0, 48, n).astype("timedelta64[D]")
        elif q_of[k] == 2:
            ann[k] = np.datetime64(f"{y}-10-09") + rng.integers(0, 22, n).astype("timedelta64[D]")
        else:
            ann[k] = annual_ann[k]

    # quality at each quarter end: the time-varying drift standardised
    t_q = np.clip(np.searchsorted(days, periods), 0, T - 1)
    zq = ar[t_q] / SIGMA_MU
    zq[periods < days[0]] = zq[0][None, :] * 0.6 + rng.normal(0, 0.8, ((periods < days[0]).sum(), n))

    cap0 = np.exp(lcap)
    E0 = cap0 / pb0
    em = np.where(sector == 20, rng.uniform(10, 14, n), np.where(sector == 21, rng.uniform(3, 6, n), rng.uniform(1.4, 3.2, n)))
    asset_turn = np.where(sector == 20, 0.03, rng.uniform(0.4, 1.3, n))     # annual revenue / assets
    R0 = E0 * em * asset_turn / 4
    nm = np.clip(roe_base / (em * asset_turn), -0.3, 0.45)
    gm = np.clip(np.abs(nm) + rng.uniform(0.05, 0.35, n), 0.05, 0.9)
    g_mean = rng.normal(0.10, 0.12, n)
    season = np.array([0.88, 1.0, 1.0, 1.12])

    rev = np.zeros((P, n)); np_ = np.zeros((P, n)); E = np.zeros((P, n))
    g = g_mean.copy()
    lr = np.log(R0)
    e_prev = E0 * 0.8 ** ((P // 4) / 4)
    for k in range(P):
        between_steps()
        g = 0.7 * g + 0.3 * g_mean + rng.normal(0, 0.06, n)
        lr = lr + g / 4 + rng.normal(0, 0.04, n)
        rev[k] = np.exp(lr) * season[q_of[k]]
        nmq = nm + 0.04 * zq[k] + rng.normal(0, 0.01, n)
        np_[k] = rev[k] * nmq
        e_prev = np.maximum(e_prev + 0.7 * np_[k], 0.05 * E0)
        E[k] = e_prev
    A = E * em[None, :]
    L = A - E

    def ytd(x):
        out = np.empty_like(x)
        acc = np.zeros(x.shape[1])
        for k in range(P):
            between_steps()
            acc = x[k] if q_of[k] == 0 else acc + x[k]
            out[k] = acc
        return out

    def ttm(x):
        c = np.cumsum(x, axis=0)
        out = c.copy()
        out[4:] = c[4:] - c[:-4]
        out[:4] = c[:4] * 4 / (np.arange(4)[:, None] + 1)
        return out

    def yoy(x):
        out = np.full_like(x, np.nan)
        with np.errstate(divide="ignore", invalid="ignore"):
            out[4:] = (x[4:] - x[:-4]) / np.abs(x[:-4]) * 100
        return out

    frac = lambda lo, hi: rng.uniform(lo, hi, n)[None, :] * np.exp(rng.normal(0, 0.05, (P, n)))
    cap_q = np.array([capital[min(max(t, 0), T - 1)] for t in t_q])
    cap_q = np.where(cap_q > 0, cap_q, np.nanmax(capital, axis=0)[None, :])
    cap_q = np.where(cap_q > 0, cap_q, 1e8)
    fl = {}
    # income statement, single quarter
    between_steps()
    cogs = rev * (1 - gm[None, :])
    gross = rev - cogs
    sell = rev * frac(0.02, 0.12)
    ga = rev * frac(0.03, 0.10)
    fin = L * frac(0.002, 0.008)
    tax_s = rev * frac(0.004, 0.01)
    dep = A * frac(0.004, 0.012)
    pbt = np_ / 0.8
    inc_tax = pbt - np_
    nonop_rev = rev * frac(0.0, 0.01)
    nonop_exp = rev * frac(0.0, 0.006)
    pfo = pbt - nonop_rev + nonop_exp
    inv_inc = pfo - (gross - sell - ga - fin - tax_s - dep)
    ebit = pbt + fin
    minority_share = rng.uniform(0.0, 0.12, n)[None, :]
    np_parent = np_ * (1 - minority_share)
    cfo = np_ * frac(0.5, 1.5) + dep
    cfi = -A * frac(0.005, 0.03)
    cff = -cfo * frac(0.1, 0.6)
    nonrec = np_ * frac(-0.05, 0.15)
    fl.update(revenue=rev, operating_revenue=rev, total_income=np_ * 1.0, cost_of_goods_sold=cogs, gross_profit=gross,
              selling_expense=sell, ga_expense=ga, financing_expense=fin, sales_tax=tax_s, asset_depreciation=dep,
              profit_before_tax=pbt, income_tax=inc_tax, non_operating_revenue=nonop_rev,
              non_operating_expense=nonop_exp, profit_from_operation=pfo, investment_income=inv_inc, ebit=ebit,
              ebitda=ebit + dep, depreciation_and_amortization=dep, net_profit=np_, net_profit_parent_company=np_parent,
              total_income_parent_company=np_parent, total_income_minority=np_ - np_parent,
              non_recurring_profit_and_loss=nonrec, adjusted_net_profit=np_parent - nonrec,
              cash_flow_from_operating_activities=cfo, cash_from_operating_activities=cfo,
              cash_flow_from_investing_activities=cfi, cash_flow_from_financing_activities=cff,
              total_expense=cogs + sell + ga + fin + tax_s, operating_expense=sell + ga,
              fcff=cfo + cfi, fcfe=cfo + cfi + cff * 0.3)
    between_steps()
    flows_ytd = {k: ytd(v) for k, v in fl.items()}

    # balance sheet
    between_steps()
    cash = A * frac(0.05, 0.2)
    recv = A * frac(0.03, 0.15)
    inven = A * frac(0.02, 0.2) * np.where(sector == 20, 0, 1)[None, :]
    ca = cash + recv + inven + A * frac(0.02, 0.1)
    nca = A - ca
    cl = L * frac(0.4, 0.8)
    ncl = L - cl
    stl = cl * frac(0.1, 0.4)
    ltl = ncl * frac(0.3, 0.7)
    bonds = ncl * frac(0.0, 0.2)
    ibd = stl + ltl + bonds
    paid = cap_q * 1.0
    cap_res = E * frac(0.1, 0.3)
    sur_res = E * frac(0.03, 0.1)
    minority = E * minority_share
    und = E - paid - cap_res - sur_res - minority
    eq_parent = E - minority
    fixed = nca * frac(0.3, 0.7)
    bal = dict(total_assets=A, total_liabilities=L, total_equity=E, total_equity_and_liabilities=A, cash=cash,
               accts_receivable=recv, net_accts_receivable=recv * 0.97, inventory=inven, net_inventory=inven * 0.98,
               current_assets=ca, non_current_assets=nca, current_liabilities=cl, non_current_liabilities=ncl,
               short_term_loans=stl, long_term_loans=ltl, bond_payable=bonds, interest_bearing_debt=ibd,
               net_debt=ibd - cash, paid_in_capital=paid, capital_reserve=cap_res, surplus_reserve=sur_res,
               undistributed_profit=und, minority_interest=minority, equity_parent_company=eq_parent,
               net_fixed_assets=fixed, total_fixed_assets=fixed, working_capital=ca - cl, net_working_capital=ca - cl - cash,
               retained_earnings=und + sur_res, invested_capital=E + ibd)

    avgE = np.vstack([E[:1], (E[1:] + E[:-1]) / 2])
    avgA = np.vstack([A[:1], (A[1:] + A[:-1]) / 2])
    npy = flows_ytd["net_profit"]
    revy = flows_ytd["revenue"]
    with np.errstate(divide="ignore", invalid="ignore"):
        ratios = dict(
            return_on_equity=npy / avgE * 100,
            return_on_equity_weighted_average=npy / avgE * 100 * 0.99,
            return_on_equity_diluted=npy / E * 100,
            adjusted_return_on_equity_weighted_average=flows_ytd["adjusted_net_profit"] / avgE * 100,
            adjusted_return_on_equity_diluted=flows_ytd["adjusted_net_profit"] / E * 100,
            adjusted_return_on_equity_average=flows_ytd["adjusted_net_profit"] / avgE * 100,
            annual_return_on_equity=npy / avgE * 100 * 4 / (q_of[:, None] + 1),
            return_on_asset=(flows_ytd["ebit"]) / avgA * 100,
            return_on_asset_net_profit=npy / avgA * 100,
            annual_return_on_asset=flows_ytd["ebit"] / avgA * 100 * 4 / (q_of[:, None] + 1),
            annual_return_on_asset_net_profit=npy / avgA * 100 * 4 / (q_of[:, None] + 1),
            return_on_invested_capital=npy / (E + ibd) * 100,
            net_profit_margin=npy / revy * 100, gross_profit_margin=flows_ytd["gross_profit"] / revy * 100,
            cost_to_sales=flows_ytd["cost_of_goods_sold"] / revy * 100, net_profit_to_revenue=npy / revy * 100,
            profit_from_operation_to_revenue=flows_ytd["profit_from_operation"] / revy * 100,
            ebit_to_revenue=flows_ytd["ebit"] / revy * 100, expense_to_revenue=flows_ytd["total_expense"] / revy * 100,
            operating_profit_to_profit_before_tax=flows_ytd["profit_from_operation"] / flows_ytd["profit_before_tax"] * 100,
            invesment_profit_to_profit_before_tax=flows_ytd["investment_income"] / flows_ytd["profit_before_tax"] * 100,
            non_operating_profit_to_profit_before_tax=(flows_ytd["non_operating_revenue"] - flows_ytd["non_operating_expense"]) / flows_ytd["profit_before_tax"] * 100,
            income_tax_to_profit_before_tax=flows_ytd["income_tax"] / flows_ytd["profit_before_tax"] * 100,
            adjusted_profit_to_total_profit=flows_ytd["adjusted_net_profit"] / npy * 100,
            debt_to_asset_ratio=L / A * 100, equity_multiplier=A / E, du_equity_multiplier=avgA / avgE,
            debt_to_equity_ratio=L / E * 100, equity_to_debt_ratio=E / L, equity_to_interest_bearing_debt=E / ibd,
            current_asset_to_total_asset=ca / A * 100, non_current_asset_to_total_asset=nca / A * 100,
            interest_bearing_debt_to_capital=ibd / (ibd + E) * 100, current_debt_to_total_debt=cl / L * 100,
            non_current_debt_to_total_debt=ncl / L * 100, current_ratio=ca / cl, quick_ratio=(ca - inven) / cl,
            super_quick_ratio=(cash + recv) / cl, ebit_to_debt=flows_ytd["ebit"] / L,
            ocf_to_debt=flows_ytd["cash_flow_from_operating_activities"] / L,
            ocf_to_interest_bearing_debt=flows_ytd["cash_flow_from_operating_activities"] / ibd,
            ocf_to_current_ratio=flows_ytd["cash_flow_from_operating_activities"] / cl,
            ocf_to_net_debt=flows_ytd["cash_flow_from_operating_activities"] / (ibd - cash),
            time_interest_earned_ratio=flows_ytd["ebit"] / flows_ytd["financing_expense"],
            total_asset_turnover=revy / avgA, du_asset_turnover_ratio=revy / avgA,
            current_asset_turnover=revy / ca, fixed_asset_turnover=revy / fixed,
            inventory_turnover=np.where(inven > 0, flows_ytd["cost_of_goods_sold"] / np.where(inven > 0, inven, 1), np.nan),
            account_receivable_turnover_rate=revy / recv,
            account_receivable_turnover_days=90 * (q_of[:, None] + 1) / (revy / recv),
            account_payable_turnover_rate=flows_ytd["cost_of_goods_sold"] / (cl * 0.3),
            account_payable_turnover_days=90 * (q_of[:, None] + 1) / (flows_ytd["cost_of_goods_sold"] / (cl * 0.3)),
            du_return_on_equity=npy / avgE * 100, du_profit_margin=npy / revy * 100,
            du_return_on_sales=flows_ytd["ebit"] / revy * 100,
        )
        per_share = dict(
            earnings_per_share=flows_ytd["net_profit_parent_company"] / cap_q,
            basic_earnings_per_share=flows_ytd["net_profit_parent_company"] / cap_q,
            fully_diluted_earnings_per_share=flows_ytd["net_profit_parent_company"] / cap_q,
            diluted_earnings_per_share=flows_ytd["net_profit_parent_company"] / cap_q,
            adjusted_earnings_per_share=flows_ytd["adjusted_net_profit"] / cap_q,
            adjusted_fully_diluted_earnings_per_share=flows_ytd["adjusted_net_profit"] / cap_q,
            adjusted_diluted_earnings_per_share=flows_ytd["adjusted_net_profit"] / cap_q,
            book_value_per_share=eq_parent / cap_q,
            operating_cash_flow_per_share=flows_ytd["cash_flow_from_operating_activities"] / cap_q,
            cash_flow_from_operations_per_share=flows_ytd["cash_flow_from_operating_activities"] / cap_q,
            operating_total_revenue_per_share=revy / cap_q, operating_revenue_per_share=revy / cap_q,
            capital_reserve_per_share=cap_res / cap_q, earned_reserve_per_share=sur_res / cap_q,
            undistributed_profit_per_share=und / cap_q, retained_earnings_per_share=(und + sur_res) / cap_q,
            ebit_per_share=flows_ytd["ebit"] / cap_q, free_cash_flow_company_per_share=flows_ytd["fcff"] / cap_q,
            free_cash_flow_equity_per_share=flows_ytd["fcfe"] / cap_q,
            dividend_per_share=np.where(q_of[:, None] == 3, np.maximum(npy, 0) * 0.3 / cap_q, 0.0),
        )
        growth = dict(
            inc_revenue=yoy(revy), inc_operating_revenue=yoy(revy), inc_gross_profit=yoy(flows_ytd["gross_profit"]),
            inc_profit_before_tax=yoy(flows_ytd["profit_before_tax"]), inc_net_profit=yoy(npy),
            inc_adjusted_net_profit=yoy(flows_ytd["adjusted_net_profit"]),
            inc_cash_from_operations=yoy(flows_ytd["cash_flow_from_operating_activities"]),
            inc_earnings_per_share=yoy(per_share["earnings_per_share"]),
            inc_diluted_earnings_per_share=yoy(per_share["diluted_earnings_per_share"]),
            inc_return_on_equity=yoy(ratios["return_on_equity"]), inc_book_per_share=yoy(per_share["book_value_per_share"]),
            inc_total_asset=yoy(A),
        )
    fund = {}
    fund.update(flows_ytd); fund.update(bal); fund.update(ratios); fund.update(per_share); fund.update(growth)
    # remaining statement items: proportions of the item they belong to
    between_steps()
    names = [f for f in F.FUNDAMENTAL_FIELDS if f not in F.VALUATION_FIELDS and f not in ("num_trades", "capital")]
    for name in names:
        between_steps()
        if name in fund:
            continue
        if "cash" in name or name.startswith(("refunds", "rental")):
            v = revy * rng.uniform(0.005, 0.3, n)[None, :] * np.where("paid" in name, -1, 1)
        elif any(w in name for w in ("payable", "liabilit", "loan", "debt", "deferred_income", "accrued",
                                     "estimated", "advance", "proxy", "grants", "housing", "provision",
                                     "walfare", "deferred_revenue")):
            v = L * rng.uniform(0.002, 0.08, n)[None, :]
        elif any(w in name for w in ("reserve", "capital", "profit_available", "retained_profit", "investment_refund",
                                     "unrealised_investment_loss", "preferred", "ordinary", "dividends")):
            v = E * rng.uniform(0.002, 0.05, n)[None, :]
        elif any(w in name for w in ("expense", "income", "revenue", "tax", "gains", "loss", "discount",
                                     "profit", "shrinkage", "subsidy", "pnl")):
            v = revy * rng.uniform(0.001, 0.03, n)[None, :]
        else:
            v = A * rng.uniform(0.002, 0.06, n)[None, :]
        fund[name] = v * np.exp(rng.normal(0, 0.05, (P, n)))

    # keep the periods each stock reports: from three years before listing, announced by the end
    between_steps()
    keep = (periods[:, None] >= (listed.astype("datetime64[D]") - np.timedelta64(3 * 365, "D"))[None, :]) & (ann <= days[-1])
    keep &= (li < T)[None, :]
    ann_eff = np.maximum(ann, listed.astype("datetime64[D]")[None, :])
    pk, ik = np.nonzero(keep.T)      # stock-major: pk is the stock, ik the period
    order = np.lexsort((periods[ik], ann_eff[ik, pk], pk))
    pk, ik = pk[order], ik[order]
    between_steps()
    out = {name: np.asarray(fund[name])[ik, pk] for name in names}
    annual_np_arr = np.full((P, n), np.nan)
    last_annual = np.full(n, np.nan)
    for k in range(P):
        between_steps()
        if q_of[k] == 3:
            last_annual = flows_ytd["net_profit_parent_company"][k]
        annual_np_arr[k] = last_annual
    between_steps()
    ttm_np = ttm(np_parent)
    rep = dict(iid=pk, ann=ann_eff[ik, pk], period=periods[ik],
               ttm_np=ttm_np[ik, pk], ttm_rev=ttm(rev)[ik, pk], ttm_ebit=ttm(ebit)[ik, pk],
               equity_parent=eq_parent[ik, pk], annual_np=annual_np_arr[ik, pk], ibd=ibd[ik, pk], cash=cash[ik, pk],
               liab=L[ik, pk], growth_np=yoy(ttm_np)[ik, pk], growth_rev=yoy(ttm(rev))[ik, pk],
               debt_to_asset=(L / A)[ik, pk])
    return out, rep


# ====================================================================== styles
def _styles(days, alive, bar, r, mcap, float_sh, volume, ttm_np, equity_p, growth_rev, lev):
    T, n = r.shape
    R = pd.DataFrame(r)
    w = np.where(bar, np.nan_to_num(np.vstack([mcap[:1], mcap[:-1]])), 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        mkt = np.nansum(np.nan_to_num(r) * w, axis=1) / w.sum(axis=1)
    M = pd.Series(mkt)
    roll = lambda df, k, mp: df.rolling(k, min_periods=mp)
    between_steps()
    rm = R.mul(M, axis=0)
    between_steps()
    e_r = roll(R, 252, 60).mean()
    e_m = roll(pd.DataFrame(np.where(np.isnan(r), np.nan, mkt[:, None])), 252, 60).mean()
    between_steps()
    e_rm = roll(rm, 252, 60).mean()
    between_steps()
    e_mm = roll(pd.DataFrame(np.where(np.isnan(r), np.nan, (mkt ** 2)[:, None])), 252, 60).mean()
    between_steps()
    beta = ((e_rm - e_r * e_m) / (e_mm - e_m ** 2)).to_numpy()
    between_steps()
    lr = np.log1p(R)
    between_steps()
    between_steps()
    mom = roll(lr, 231, 100).sum().shift(21).to_numpy()
    between_steps()
    resid = R - pd.DataFrame(beta) * M.to_numpy()[:, None]
    between_steps()
    rvol = roll(resid, 252, 60).std().to_numpy()
    between_steps()
    size = np.log(mcap)
    between_steps()
    turn = pd.DataFrame(np.where(bar, volume / float_sh, np.nan))
    between_steps()
    liq = np.log(roll(turn, 21, 5).mean().to_numpy())
    with np.errstate(invalid="ignore", divide="ignore"):
        raw = dict(size=size, beta=beta, momentum=mom, residual_volatility=rvol, non_linear_size=size ** 3,
                   book_to_price=equity_p / mcap, liquidity=liq, earnings_yield=ttm_np / mcap,
                   growth=growth_rev, leverage=lev)

    def standardise(x):
        x = np.where(alive & np.isfinite(x), x, np.nan)
        m = np.nanmean(x, axis=1, keepdims=True)
        s = np.nanstd(x, axis=1, keepdims=True)
        s = np.where(s > 0, s, np.nan)
        return np.clip((x - m) / s, -3, 3)

    out = {}
    with np.errstate(invalid="ignore", divide="ignore"), __import__("warnings").catch_warnings():
        __import__("warnings").simplefilter("ignore", RuntimeWarning)
        for k, v in raw.items():
            between_steps()
            out[k] = standardise(v)
        # non-linear size: the cube's part orthogonal to size, per date
        between_steps()
        s_, c_ = out["size"], standardise(raw["non_linear_size"])
        between_steps()
        ok = np.isfinite(s_) & np.isfinite(c_)
        num = np.nansum(np.where(ok, s_ * c_, 0), axis=1, keepdims=True)
        den = np.nansum(np.where(ok, s_ * s_, 0), axis=1, keepdims=True)
        between_steps()
        out["non_linear_size"] = standardise(c_ - num / np.where(den > 0, den, np.nan) * s_)
    between_steps()
    ai, at = np.nonzero((alive & np.isfinite(out["size"])).T)
    df = pd.DataFrame({"iid": ai.astype(np.int32), "date": days[at]})
    for k in F.STYLE_FACTORS:
        between_steps()
        df[k] = np.round(out[k][at, ai], 4)
    return df


# ====================================================================== indexes
def _rebalance_days(days):
    out = [0]
    for y in np.unique(days.astype("datetime64[Y]")):
        for m in (6, 12):
            first = np.datetime64(f"{y}-{m:02d}-01")
            wd = (first.astype("datetime64[D]").view("int64") - 4) % 7
            second_friday = first + np.timedelta64(int((4 - wd) % 7) + 7, "D")
            k = np.searchsorted(days, second_friday, side="right")
            if 0 < k < len(days):
                out.append(int(k))
    return sorted(set(out))


def _indexes(days, alive, bar, st, li, exch, mcap, float_sh, close_ff, r, opn, hi_, lo_, close, ref, volume,
             turnover, n):
    T = len(days)
    between_steps()
    fcap = np.where(alive, close_ff * float_sh, np.nan)
    rebal = _rebalance_days(days)
    sizes = {k: max(v[3] * n, 5 if k != "000016.XSHG" else 3) for k, v in F.INDEXES.items()}
    n300, n500, n1000, n50 = (int(round(sizes[k])) for k in F.INDEXES)
    members = {k: np.zeros((T, n), dtype=bool) for k in F.INDEXES}
    rows = []
    for j, t in enumerate(rebal):
        between_steps()
        t_end = rebal[j + 1] if j + 1 < len(rebal) else T
        lookback = slice(max(0, t - 60), max(t, 1))
        avg = np.nanmean(fcap[lookback], axis=0) if t > 0 else fcap[0]
        seasoned = (t - li) >= min(60, max(t, 0))
        elig = alive[t] & ~st[t] & np.isfinite(avg) & (seasoned | (t == 0))
        cand = np.flatnonzero(elig)
        ranked = cand[np.argsort(-avg[cand], kind="stable")]
        sel = {
            "000300.XSHG": ranked[:n300],
            "000905.XSHG": ranked[n300:n300 + n500],
            "000852.XSHG": ranked[n300 + n500:n300 + n500 + n1000],
            "000016.XSHG": ranked[exch[ranked] == "XSHG"][:n50],
        }
        for k, ids in sel.items():
            members[k][t:t_end, ids] = True
            for i in np.sort(ids):
                rows.append((k, days[t], np.int32(i)))
    between_steps()
    idx_members = pd.DataFrame(rows, columns=["index", "date", "iid"])

    bars = []
    between_steps()
    prev_cap = np.vstack([fcap[:1], fcap[:-1]])
    for k, (sym, _, base, _) in F.INDEXES.items():
        between_steps()
        mem = members[k] & bar
        w = np.where(mem, np.nan_to_num(prev_cap), 0.0)
        tot = w.sum(axis=1)
        tot = np.where(tot > 0, tot, np.nan)
        with np.errstate(invalid="ignore"):
            rr = np.nansum(np.where(mem, r, 0.0) * w, axis=1) / tot
            between_steps()
            ro = np.nansum(np.where(mem, opn / ref - 1, 0.0) * w, axis=1) / tot
            between_steps()
            rh = np.nansum(np.where(mem, hi_ / ref - 1, 0.0) * w, axis=1) / tot
            between_steps()
            rl = np.nansum(np.where(mem, lo_ / ref - 1, 0.0) * w, axis=1) / tot
        rr = np.nan_to_num(rr)
        level = base * np.cumprod(1 + rr)
        prev = np.r_[base, level[:-1]]
        o = prev * (1 + np.nan_to_num(ro))
        hh = np.maximum.reduce([prev * (1 + np.nan_to_num(rh)), o, level])
        ll = np.minimum.reduce([prev * (1 + np.nan_to_num(rl)), o, level])
        bars.append(pd.DataFrame({
            "index": k, "date": days, "open": np.round(o, 4), "high": np.round(hh, 4), "low": np.round(ll, 4),
            "close": np.round(level, 4), "limit_up": np.nan, "limit_down": np.nan,
            "volume": np.where(mem, volume, 0).sum(axis=1).astype(float),
            "total_turnover": np.round(np.where(mem, turnover, 0).sum(axis=1), 2),
            "num_trades": np.nan}))
    return idx_members, pd.concat(bars, ignore_index=True)


# ====================================================================== industries
def _industries(rng, n, days, listed, li, sector):
    T = len(days)
    rows = []
    listed = listed.astype("datetime64[D]")
    reclass = rng.random(n) < 0.03
    re_t = rng.integers(int(T * 0.2), T - 1, n)
    new_sector = (sector + rng.integers(1, 30, n)) % 30
    v2_start, v3_start = np.datetime64("2014-01-02"), np.datetime64("2021-08-02")
    for i in range(n):
        if li[i] >= T:
            continue        # not yet listed: unclassified
        d0 = listed[i]
        segs = [(d0, sector[i])]
        if reclass[i] and days[re_t[i]] > d0:
            segs.append((days[re_t[i]], new_sector[i]))
        for d, s in segs:
            rows.append(("citics_2019", 0, i, d, F.CITICS_2019[s]))
            rows.append(("citics", 0, i, d, F.CITICS[s]))
            rows.append(("jy", 0, i, d, F.JY[s]))
            # sws: one entry per scheme version in force from that date on
            if d <= np.datetime64("2014-01-01"):
                rows.append(("sws", 1, i, d, F.SWS_2014[s]))
            if d <= np.datetime64("2021-07-31"):
                rows.append(("sws", 2, i, max(d, v2_start), F.SWS_2014[s]))
            if max(d, v3_start) <= days[-1]:
                rows.append(("sws", 3, i, max(d, v3_start), F.SWS_2021[s]))
    df = pd.DataFrame(rows, columns=["source", "version", "iid", "start_date", "first_industry_name"])
    # a later reclassification supersedes an earlier row of the same version and date
    df = df.drop_duplicates(["source", "version", "iid", "start_date"], keep="last")
    df = df.sort_values(["source", "iid", "start_date", "version"], kind="stable").reset_index(drop=True)
    df["iid"] = df["iid"].astype(np.int32)
    df["version"] = df["version"].astype(np.int16)
    return df
