"""Ctrl-C during the main thread's DuckDB statements.

DuckDB runs Python's signal handlers between the tasks of a statement and replaces whatever the
handler raised with its own RuntimeError("Query interrupted"). So the main thread's statements
run in a helper thread, where no handler runs, while the main thread waits as Python code does:
a handler that raises stops the statement (its connection is interrupted and its end awaited, so
a transaction rolls back whole) and its exception leaves the call; one that raises nothing lets
the statement carry on. Other threads, where Ctrl-C raises nothing, run their statements as
they are.
"""
from __future__ import annotations

import os
import queue
import threading


class _Job:
    __slots__ = ("call", "done", "result", "error")

    def __init__(self, call):
        self.call = call
        self.done = threading.Event()
        self.result = self.error = None

    def run(self):
        try:
            self.result = self.call()
        except BaseException as exc:  # noqa: BLE001 - handed to the waiting thread
            self.error = exc
        finally:
            self.call = None
            self.done.set()


_jobs = None


def _serve(jobs):
    while True:
        jobs.get().run()


def _queue():
    global _jobs
    if _jobs is None:
        _jobs = queue.SimpleQueue()   # put() may be called again from a signal handler
        threading.Thread(target=_serve, args=(_jobs,), name="korvane-statements", daemon=True).start()
    return _jobs


# Seconds between interrupts of a statement being stopped: one sent before it began is not seen.
_NUDGE = 0.05


def run(con, call):
    """``call()``, a statement on the DuckDB connection ``con``, stopped by Ctrl-C as Python code is."""
    if threading.current_thread() is not threading.main_thread():
        return call()
    job = _Job(call)
    _queue().put(job)
    try:
        job.done.wait()
    except BaseException:
        while True:
            con.interrupt()
            try:
                if job.done.wait(_NUDGE):
                    break
            except BaseException:  # noqa: BLE001 - a further Ctrl-C: the first one leaves
                pass
        raise
    error, job.error = job.error, None
    if error is not None:
        try:
            raise error
        finally:
            error = None
    return job.result


class Connection:
    """A DuckDB connection whose statements (``execute``, ``executemany``) Ctrl-C stops as it
    stops Python code (see ``run``); everything else is the connection's own."""

    __slots__ = ("_con",)

    def __init__(self, con):
        self._con = con

    def execute(self, *args, **kwargs):
        run(self._con, lambda: self._con.execute(*args, **kwargs))
        return self

    def executemany(self, *args, **kwargs):
        run(self._con, lambda: self._con.executemany(*args, **kwargs))
        return self

    def __getattr__(self, name):
        return getattr(self._con, name)


def _start_over_in_child():
    global _jobs
    _jobs = None       # the helper thread stayed in the parent


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
