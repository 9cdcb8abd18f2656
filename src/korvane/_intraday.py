"""Minute bars and tick snapshots synthesised from a day's stored bar.

A day's price path runs from the open through the day's high and low (at random minutes)
to the close and never leaves [low, high], so the minute bars aggregate back to the daily
bar exactly: first open, last close, highest high, lowest low, summed volume and turnover.
The randomness is seeded by (instrument, date) only, so answers do not depend on the span.
"""
from __future__ import annotations

import zlib

import numpy as np
import pandas as pd

from ._rows import _adj_factor

MINUTES = np.r_[np.arange(9 * 60 + 31, 11 * 60 + 31), np.arange(13 * 60 + 1, 15 * 60 + 1)]   # 240 bar ends
_MAX_ROWS = 20_000_000


def _rng(order_book_id, day):
    return np.random.default_rng([zlib.crc32(order_book_id.encode()), int(day)])


def _path(rng, o, h, l, c, steps):
    """Prices x[0..steps] with x[0] = o, x[-1] = c, max = h, min = l."""
    x = np.empty(steps + 1)
    if h <= l:
        x[:] = c
        return x
    kh, kl = rng.choice(np.arange(1, steps), size=2, replace=False)
    anchors = sorted({0: o, steps: c, int(kh): h, int(kl): l}.items())
    for (a, pa), (b, pb) in zip(anchors[:-1], anchors[1:]):
        m = b - a
        t = np.arange(m + 1) / m
        walk = np.r_[0.0, np.cumsum(rng.standard_normal(m))]
        bridge = walk - t * walk[-1]
        seg = pa + (pb - pa) * t + bridge * (h - l) * 0.25 / np.sqrt(max(m, 1))
        x[a:b + 1] = seg
    x = np.clip(np.round(x, 2), l, h)
    x[0], x[-1], x[kh], x[kl] = o, c, h, l
    return x


def _split(rng, total, weights, lot):
    w = weights * np.exp(rng.normal(0, 0.3, len(weights)))
    cum = np.round(total * np.cumsum(w) / w.sum() / lot) * lot
    cum[-1] = total
    return np.diff(np.r_[0.0, cum])


_U = 1 + 1.5 * (np.exp(-np.arange(240) / 20) + np.exp(-(239 - np.arange(240)) / 20))


def intraday_rows(store, iids, lo, hi, frequency, flds, adjust_type):
    per_day = 240 if frequency == "1m" else 4801
    if len(iids) == 0:
        return np.zeros(0, np.int64), np.zeros(0, store.cal.dtype), {f: np.zeros(0) for f in flds}
    d_lo, d_hi = store.day(lo), store.day(hi - 1)
    r = store.query(
        "SELECT iid, date, open, high, low, close, volume, total_turnover, limit_up, limit_down, prev_close FROM ("
        "SELECT *, lag(close) OVER (PARTITION BY iid ORDER BY date) AS prev_close FROM bars "
        "WHERE date <= ? AND iid IN (SELECT UNNEST(?::INTEGER[]))) WHERE date >= ? ORDER BY iid, date",
        [d_hi, iids.astype(np.int64).tolist(), d_lo])
    n_bars = len(r["iid"])
    if n_bars * per_day > _MAX_ROWS:
        raise ValueError(f"{frequency} data for {n_bars} instrument-days is too large a request; "
                         f"ask for fewer instruments or a shorter span")
    out_iid, out_dt, cols = [], [], {f: [] for f in flds}
    for k in range(n_bars):
        i = int(r["iid"][k])
        day = np.datetime64(r["date"][k], "D")
        o, h, l, c = (float(r[f][k]) for f in ("open", "high", "low", "close"))
        v, t = float(r["volume"][k]), float(r["total_turnover"][k])
        rng = _rng(store.ids[i], day.astype(int))
        x = _path(rng, o, h, l, c, 240)
        vol = _split(rng, v, _U, 100.0 if v >= 100 * 240 else 1.0)
        mid = (x[:-1] + x[1:]) / 2
        amt = vol * mid
        amt = amt * (t / amt.sum()) if amt.sum() > 0 else amt
        base = day.astype(store.cal.dtype)          # the unit of the calendar's labels
        if frequency == "1m":
            stamps = base + (MINUTES * 60).astype("timedelta64[s]")
            data = {"open": x[:-1], "close": x[1:], "high": np.maximum(x[:-1], x[1:]),
                    "low": np.minimum(x[:-1], x[1:]), "volume": vol, "total_turnover": amt}
        else:
            stamps, data = _ticks(rng, base, x, vol, amt, r, k)
        out_iid.append(np.full(len(stamps), i, np.int64))
        out_dt.append(stamps)
        for f in flds:
            cols[f].append(np.asarray(data.get(f, np.full(len(stamps), np.nan)), dtype=float))
    iid = np.concatenate(out_iid) if out_iid else np.zeros(0, np.int64)
    dts = np.concatenate(out_dt) if out_dt else np.zeros(0, store.cal.dtype)
    cols = {f: (np.concatenate(v) if v else np.zeros(0)) for f, v in cols.items()}
    if adjust_type != "none" and len(iid):
        fac = _adj_factor(store, iid, dts.astype("datetime64[D]").view("int64"))
        for f in cols:
            if f in ("open", "close", "high", "low", "last", "prev_close", "limit_up", "limit_down", "a1", "b1"):
                cols[f] = cols[f] * fac
            elif f == "volume" and adjust_type == "post_volume":
                cols[f] = cols[f] / fac
    return iid, dts, cols


def _ticks(rng, base, x, vol, amt, r, k):
    """3-second snapshots: the opening auction at 09:25, then 20 per minute; cumulative volume."""
    sub = 20
    frac = np.arange(1, sub + 1) / sub
    a, b = x[:-1, None], x[1:, None]
    noise = rng.normal(0, 0.3, (240, sub)) * np.abs(b - a) + rng.normal(0, 0.004, (240, sub)) * a
    last = np.clip(np.round(a + (b - a) * frac + noise, 2), np.minimum(a, b), np.maximum(a, b))
    last[:, -1] = x[1:]
    last = np.r_[x[0], last.ravel()]
    v = np.r_[0.0, np.repeat(vol / sub, sub)]
    m = np.r_[0.0, np.repeat(amt / sub, sub)]
    seconds = np.r_[9 * 3600 + 25 * 60,
                    (MINUTES[:, None] * 60 - 60 + frac[None, :] * 60).ravel().round().astype(int)]
    stamps = base + seconds.astype("timedelta64[s]")
    lu, ld = float(r["limit_up"][k]), float(r["limit_down"][k])
    prev = float(r["prev_close"][k])
    a1 = np.round(last + 0.01, 2)
    b1 = np.round(last - 0.01, 2)
    if np.isfinite(lu):
        a1 = np.where(last >= lu, 0.0, np.minimum(a1, lu))
    if np.isfinite(ld):
        b1 = np.where(last <= ld, 0.0, np.maximum(b1, ld))
    n = len(last)
    data = {"last": last, "open": np.full(n, x[0]), "high": np.maximum.accumulate(last),
            "low": np.minimum.accumulate(last), "prev_close": np.full(n, prev), "volume": np.cumsum(v),
            "total_turnover": np.cumsum(m), "limit_up": np.full(n, lu), "limit_down": np.full(n, ld),
            "a1": a1, "b1": b1, "a1_v": np.round(rng.uniform(1, 50, n)) * 100,
            "b1_v": np.round(rng.uniform(1, 50, n)) * 100}
    return stamps, data
