"""The main thread's DuckDB statements, run by a helper thread while the main thread waits.

DuckDB runs Python's signal handlers between the tasks of a statement and replaces whatever a
handler raised with its own RuntimeError("Query interrupted"). So a statement of a read or an
import on the main thread runs in the helper, where no handler runs, while the main thread waits
where the program's handlers may run (``_signals.wait``): a handler that raises stops the
statement (``stop()``, an interrupt of its connection, is sent until it has ended, so a
transaction rolls back whole, or commits whole when its COMMIT had begun) and its exception
leaves once the statement has returned; one that raises nothing lets it carry on.

The waiter always waits for its job to end (or to be passed over, when the handler raised before
the helper took it): what a job holds is never left to nobody. That wait runs with the recorder
in place (see ``_signals``), so no handler cuts it. A child that a handler forks at the wait has
no helper (it stayed in the parent): there the call is refused instead.

The helper takes no lock of korvane's: a signal handler may call korvane while the main thread
holds one, and its call must still be served. One helper serves at a time, marked by its starter.
It is a thread of the low-level module, no thread of ``threading``'s: a program that lists or
joins its threads never meets it.
"""
from __future__ import annotations

import _thread
import os
import queue

from . import _signals
from ._fork import ParentsCall


class _Job:
    __slots__ = ("call", "passed", "ended", "result", "error", "done")

    def __init__(self, call):
        self.call = call
        self.passed = False     # the waiter left before the helper took it: not run
        self.ended = False
        self.result = self.error = None
        self.done = _thread.allocate_lock()
        self.done.acquire()


def _serve(jobs):
    global _helper
    _helper = (os.getpid(), _thread.get_ident())
    while True:
        try:
            _serve_one(jobs.get())
        except BaseException:  # noqa: BLE001 - the helper outlives whatever a job does
            pass


def _serve_one(job):
    if not job.passed:
        try:
            job.result = job.call()
        except BaseException as exc:  # noqa: BLE001 - handed to the waiting thread
            job.error = exc
    job.call = None
    job.ended = True
    job.done.release()


# This process's helper: its queue, the process that started it (marked by the starter, before it
# runs) and, once it runs, its process and thread. Told by the process's id rather than reset by an
# at-fork hook, which a signal could cut short: a forked child finds its parent's helper absent (it
# stayed in the parent) and starts one of its own, on a queue of its own.
_jobs = queue.SimpleQueue()
_started_in = None
_helper = None


def is_helper():
    """Whether the calling thread is the helper."""
    return _helper == (os.getpid(), _thread.get_ident())


def _ensure_helper():
    global _jobs, _started_in
    here = os.getpid()
    if _started_in != here:
        _jobs, _started_in = queue.SimpleQueue(), here
        try:
            _thread.start_new_thread(_serve, (_jobs,))
        except BaseException:
            _started_in = None
            raise


# Seconds between interrupts of a statement being stopped: an interrupt sent before a statement
# began is not seen.
NUDGE = 0.05


def run(call, stop=None):
    """``call()`` in the helper, the calling (main) thread waiting, inside a korvane call (see
    ``_signals.deferring``). A handler run meanwhile that raises stops it: ``stop()`` is sent until
    it has ended, and the handler's exception leaves."""
    job = _Job(call)
    here = os.getpid()
    _ensure_helper()
    _jobs.put(job)
    try:
        while not job.ended:
            _signals.wait(job.done)
            if os.getpid() != here:
                _refuse_in_child()
    except BaseException:
        job.passed = True
        # (in a child the job is the parent's helper's: nothing here can stop it or see it end)
        while not job.ended and os.getpid() == here:
            if stop is not None:
                stop()
            job.done.acquire(timeout=NUDGE)
        raise
    if job.error is not None:
        error, job.error = job.error, None
        try:
            raise error
        finally:
            error = None
    return job.result


def _refuse_in_child():
    """A handler run at the wait forked this process and returned in the child: the statement
    waited for is the parent's helper's, which this process does not have."""
    raise ParentsCall
