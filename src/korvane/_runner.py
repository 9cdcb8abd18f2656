"""The main thread's DuckDB calls, run by a helper thread while the main thread waits.

DuckDB runs Python's signal handlers between the tasks of a statement and replaces whatever the
handler raised with its own RuntimeError("Query interrupted"). So a DuckDB call of the main
thread runs in the helper, where no handler runs, while the main thread waits as Python code
does: a handler that raises stops the call (``stop()``, an interrupt of its connection, is sent
until it has ended, so a transaction rolls back whole, or commits whole when its COMMIT had
begun) and its exception leaves the call; one that raises nothing lets the call carry on.

A handler may raise at any line of the main thread, so the hand-over is built from steps that
each leave a whole state: a job is put on the queue in one step; one ``dict.setdefault`` settles
who has it (the helper, which runs it, or a waiter that gave up on it before it began); a job
that ``must`` run is run whatever its waiter does; and what a job made for a waiter that left
(an opened connection) is undone (``undo``), by the waiter or, when the waiter left first, by
the helper, never left to a traceback.

The helper takes no lock of korvane's: a handler may call korvane at any instruction of the main
thread, holding whatever that thread holds, and its call must still be served. It is a thread of
the low-level module, no thread of ``threading``'s: a program that lists or joins its threads
never meets it.
"""
from __future__ import annotations

import _thread
import os
import queue
import time


class _Job:
    """A call handed to the helper. ``claim`` settles once who has it, the helper or a waiter
    that gave up before it began; ``left`` settles once who is the last to see a result made,
    the helper or a waiter that left without it, and so undoes it. ``done`` is held until the
    call has ended."""

    __slots__ = ("call", "stop", "must", "undo", "claim", "left", "done", "ended", "result", "error")

    def __init__(self, call, stop, must=False, undo=None):
        self.call = call
        self.stop = stop
        self.must = must
        self.undo = undo
        self.claim = {}
        self.left = {}
        self.ended = False
        self.result = self.error = None
        self.done = _thread.allocate_lock()
        self.done.acquire()


def _serve(jobs, alive):
    me = _thread.get_ident()
    alive[me] = True               # marked by the helper itself: no starter's step can be cut apart
    try:
        while True:
            job = None
            try:
                job = jobs.get()
                mine = object()
                if job.ended or job.claim.setdefault("by", mine) is not mine:
                    continue                # given up before it began, or put twice and run
                try:
                    job.result = job.call()
                except BaseException as exc:  # noqa: BLE001 - handed to the waiting thread
                    job.error = exc
                finally:
                    job.call = None
                    job.ended = True
                    job.done.release()
                _undo_if_left(job, "helper")
            except BaseException:  # noqa: BLE001 - the helper outlives whatever a job does
                pass
            finally:
                job = None
    finally:
        alive.pop(me, None)


def _undo_if_left(job, who):
    """Undo what ``job`` made when the other party (helper or waiter) has already left."""
    if job.undo is None or job.result is None or job.left.setdefault("by", who) == who:
        return
    made, job.result = job.result, None
    job.undo(made)


_jobs = queue.SimpleQueue()
_alive = {}        # the helpers serving now (thread ident -> True), each marked by itself


def is_helper():
    """Whether the calling thread is a helper."""
    return _thread.get_ident() in _alive


def _ensure_helper():
    """Start a helper when none serves. One started a moment ago may not have marked itself yet:
    a second one then serves beside it, which is harmless (a job runs once, by its claim)."""
    if not _alive:
        _thread.start_new_thread(_serve, (_jobs, _alive))


# Seconds a call being stopped is still waited for after a further Ctrl-C; it then ends unwatched.
_GIVE_UP = 1.0
# Seconds between looks at the signals while waiting (where a lock's wait does not see them)
_POLL = 0.25
# Seconds between interrupts of a call being stopped: an interrupt sent before a statement
# began is not seen.
NUDGE = 0.05


def run(call, stop=None, must=False, undo=None):
    """``call()`` in the helper, the calling (main) thread waiting as Python code does. A signal
    handler that raises meanwhile stops it: ``stop()`` (an interrupt of its connection) is sent
    until it has ended, and the handler's exception leaves. A call that ``must`` run (a close)
    is run whatever its waiter does, and waited for as one that had begun. ``undo(result)``
    undoes what the call made when its waiter leaves without it."""
    job = _Job(call, stop, must, undo)
    try:
        _ensure_helper()
        _jobs.put(job)
        while not job.done.acquire(timeout=_POLL):
            _ensure_helper()
        if job.error is not None:
            error, job.error = job.error, None
            try:
                raise error
            finally:
                error = None
        return job.result
    except BaseException:
        _stop(job)
        raise


def _stop(job):
    """The job after a Ctrl-C of the waiting thread: given up when the helper had not begun it
    (one that ``must`` run is put on the queue, in case the Ctrl-C came before it was), else
    stopped and waited for; what it made is then undone. A further Ctrl-C meanwhile leaves within
    ``_GIVE_UP`` seconds (the first one's exception leaves; the helper undoes what it makes)."""
    give_up = None
    waiter = object()
    handed = False
    while True:
        try:
            if job.ended:
                break
            if job.must:
                if not handed and not job.claim:
                    handed = True
                    _jobs.put(job)      # (a job put twice runs once)
                    _ensure_helper()
            elif job.claim.setdefault("by", waiter) is waiter:
                return
            if job.stop is not None:
                job.stop()
            if job.done.acquire(timeout=NUDGE) or job.ended:
                break
        except BaseException:  # noqa: BLE001 - a further Ctrl-C
            if give_up is None:
                give_up = time.monotonic() + _GIVE_UP
        if give_up is not None and time.monotonic() >= give_up:
            break
    _undo_if_left(job, "waiter")


def _start_over_in_child():
    global _jobs, _alive
    _jobs, _alive = queue.SimpleQueue(), {}    # the helper stayed in the parent


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_start_over_in_child)
