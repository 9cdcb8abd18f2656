"""How long a test waits for a subprocess (or for anything another process does), sized from how
fast this machine runs now.

A row names what its subprocess may take on an idle machine (a few times what it does take
there); ``limit`` stretches that by the slowdown measured now. The slowdown is a busy loop of
this process's own, timed by the wall clock and by the CPU time it got: on a loaded machine this
process and its subprocess get the same fraction of a core, so a row that runs several times
slower than alone still passes, while a hang still fails, after a bounded wait."""
import time

# The busy loop under-counts a crowded machine by a quarter or so (a thread that slept gets its
# turn sooner than one that keeps running), and the load can rise while a row runs.
MARGIN = 1.5
# So that a hang fails within hours, not never, on a machine too slow to finish the suite anyway.
MOST = 20.0
# Measured again after this long; the rows of a table share one measure.
FRESH = 5.0

_measured = (float("-inf"), 1.0)    # (time.monotonic() when measured, slowdown)


def slowdown():
    """How many times longer than on an idle machine CPU-bound work takes now (1.0 at least)."""
    global _measured
    now = time.monotonic()
    if now - _measured[0] > FRESH:
        _measured = (now, _busy_loop())
    return _measured[1]


def _busy_loop():
    # At least 20 ms of CPU time (a few of the scheduler's slices, so one lucky slice does not
    # decide it) and 50 ms of wall time; given up at MOST times that, which is the bound anyway.
    wall, cpu = time.perf_counter(), time.thread_time()
    while True:
        took, got = time.perf_counter() - wall, time.thread_time() - cpu
        if (got >= 0.02 and took >= 0.05) or took >= MOST * 0.05:
            return min(max(took / max(got, 1e-9), 1.0), MOST)


def limit(idle_seconds):
    """Seconds to allow for what takes at most ``idle_seconds`` on an idle machine."""
    return idle_seconds * MARGIN * slowdown()


def first_line(stream, idle_seconds):
    """The first line a subprocess writes to the pipe ``stream``, or TimeoutError when none has
    come within ``limit(idle_seconds)``: a bare readline would wait for ever on one that hangs."""
    import selectors

    wait = limit(idle_seconds)
    with selectors.DefaultSelector() as waiting:
        waiting.register(stream, selectors.EVENT_READ)
        if not waiting.select(wait):
            raise TimeoutError(f"no line from the subprocess within {wait:.0f} s")
    return stream.readline()
