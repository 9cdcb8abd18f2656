"""The main thread's DuckDB calls, run by a helper thread while the main thread waits.

DuckDB runs Python's signal handlers between the tasks of a statement and replaces whatever the
handler raised with its own RuntimeError("Query interrupted"). So a DuckDB call of the main
thread runs in the helper, where no handler runs, while the main thread waits as Python code
does: a handler that raises stops the call (``stop()``, an interrupt of its connection, is sent
until it has ended, so a transaction rolls back whole, or commits whole when its COMMIT had
begun) and its exception leaves the call; one that raises nothing lets the call carry on.

The helper takes no lock of korvane's: a handler may call korvane at any instruction of the main
thread, holding whatever that thread holds, and its call must still be served. The main thread
waits on a per-job plain lock that the helper releases, and one ``dict.setdefault`` settles who
has a job, so a handler raising at any instruction leaves nothing half-held.
"""
from __future__ import annotations

import _thread
import os
import queue
import threading
import time


class _Job:
    """A call handed to the helper. ``claim`` settles once who has it, in one step whatever
    instruction a handler raises at: the helper, which runs it, or the waiting thread, which gave
    up on it before it began. ``done`` is held until the call has ended."""

    __slots__ = ("call", "stop", "must", "queued", "claim", "done", "ended", "result", "error")

    def __init__(self, call, stop, must=False):
        self.call = call
        self.stop = stop
        self.must = must
        self.queued = False
        self.claim = {}
        self.ended = False
        self.result = self.error = None
        self.done = threading.Lock()
        self.done.acquire()


def _serve(jobs, alive):
    try:
        while True:
            job = None
            try:
                job = jobs.get()
                if job.claim.setdefault("by", "helper") != "helper":
                    continue                # given up before it began
                try:
                    job.result = job.call()
                except BaseException as exc:  # noqa: BLE001 - handed to the waiting thread
                    job.error = exc
                finally:
                    job.call = None
                    job.ended = True
                    job.done.release()
            except BaseException:  # noqa: BLE001 - the helper outlives whatever a job does
                pass
            finally:
                job = None
    finally:
        alive.clear()


_jobs = None
_alive = set()     # holds a mark while the helper serves


def _ensure_helper():
    """Start a helper when none serves (a new one takes over the jobs queued). A thread of the
    low-level module: starting it waits for nothing that a handler could leave half-held."""
    global _jobs, _alive
    if _jobs is None:
        _jobs = queue.SimpleQueue()
    if not _alive:
        _alive = {True}
        _thread.start_new_thread(_serve, (_jobs, _alive))


def _hand_over(job):
    _ensure_helper()
    _jobs.put(job)
    job.queued = True


# Seconds a call being stopped is still waited for after a further Ctrl-C; it then ends unwatched.
_GIVE_UP = 1.0
# Seconds between looks at the signals while waiting (where a lock's wait does not see them)
_POLL = 0.25
# Seconds between interrupts of a call being stopped: an interrupt sent before a statement
# began is not seen.
NUDGE = 0.05


def run(call, stop=None, must=False):
    """``call()`` in the helper, the calling (main) thread waiting as Python code does. A signal
    handler that raises meanwhile stops it: ``stop()`` (an interrupt of its connection) is sent
    until it has ended, and the handler's exception leaves. A call that ``must`` run (a close)
    is never given up before it began: it is waited for as one that had begun."""
    job = _Job(call, stop, must)
    try:
        _hand_over(job)
        while not job.done.acquire(timeout=_POLL):
            _ensure_helper()
    except BaseException:
        _stop(job)
        raise
    error, job.error = job.error, None
    if error is not None:
        try:
            raise error
        finally:
            error = None
    return job.result


def _stop(job):
    """The job after a Ctrl-C of the waiting thread: given up when the helper had not begun it,
    else stopped and waited for. A further Ctrl-C meanwhile leaves within ``_GIVE_UP`` seconds
    (the first one's exception leaves)."""
    give_up = None
    while True:
        try:
            if job.ended:
                return
            if job.must:
                if not job.queued:      # (one handed over runs whoever waits for it)
                    return
            elif job.claim.setdefault("by", "waiter") == "waiter":
                return
            if job.stop is not None:
                job.stop()
            if job.done.acquire(timeout=NUDGE) or job.ended:
                return
        except BaseException:  # noqa: BLE001 - a further Ctrl-C
            if give_up is None:
                give_up = time.monotonic() + _GIVE_UP
        if give_up is not None and time.monotonic() >= give_up:
            return


def _start_over_in_child():
    global _jobs, _alive
    _jobs, _alive = None, set()    # the helper stayed in the parent


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
