"""The command line's first moments. ``python -m korvane`` (and the ``korvane`` script) imports
this package before the command line's code runs, and the package's imports (numpy, pandas,
DuckDB) take most of a second: a Ctrl-C there ends the command as at any later moment, with one
line, status 130 and no traceback; so does one once the command's work is done, as it exits.

The handler installed here only records the Ctrl-C. Raising from it would raise inside whatever
module is loading, native code's own initialisation included (DuckDB's aborts the process when an
exception comes out of the enum classes it creates through Python), and the import could then
finish anyway after the line was printed. The command line asks ``release()`` first, once every
module has loaded and before any work: a recorded Ctrl-C ends it there. Should the command line
never get that far (a module that fails to load), the Ctrl-C still ends the process as one, as it
exits. Once its work is done (``ended``) a Ctrl-C is recorded again, and korvane's last exit hook
ends the process: as interrupted, or with the command's status.

The package imports this module first. It changes the SIGINT handler only when the package is
being run as that command (a program that imports korvane keeps its own), and only from Python's
default (an ignored SIGINT, as in a background job, stays ignored)."""
import atexit
import os
import signal
import sys

# as a shell reports a command that Ctrl-C ended: 128 + SIGINT
STATUS = 130

_pressed = False        # a Ctrl-C came while the command line loaded
_answered = False       # the command line has taken over: it reports any Ctrl-C itself
_status = None          # the status the command returned (``exit_status``)


def interrupted():
    """Say that a Ctrl-C ended the command; -> its exit status."""
    print("korvane: interrupted", file=sys.stderr)
    return STATUS


def _while_loading(signum, frame):
    global _pressed
    _pressed = True


def _ending(signum, frame):
    """The command's Ctrl-C, once it runs: a KeyboardInterrupt as Python's own handler raises, and
    from then on a Ctrl-C is only recorded, so the command unwinds, says its line and exits
    without a second KeyboardInterrupt cutting into that (a traceback, a clean-up left half-done)."""
    signal.signal(signal.SIGINT, _while_loading)
    raise KeyboardInterrupt


def _run_as_command():
    argv = sys.argv
    if argv[:1] != ["-m"]:
        # the installed script: the main module is the file named korvane that the process runs
        main = getattr(sys.modules.get("__main__"), "__file__", None)
        return bool(argv) and main == argv[0] and os.path.basename(main) == "korvane"
    # While ``-m`` looks the module up, sys.argv[0] is "-m" and sys.argv[1:] are the command's own
    # arguments, which end sys.orig_argv: the module's name comes just before them.
    if len(sys.orig_argv) < len(argv):
        return False
    name = sys.orig_argv[-len(argv)]
    if name.startswith("-"):            # "-mkorvane", options and m run together
        name = name.partition("m")[2]
    return name in ("korvane", "korvane.__main__")


def release():
    """The command line's modules have loaded: a handler that raises KeyboardInterrupt once
    (``_ending``), if this module installed its own. -> whether a Ctrl-C came while they loaded:
    the command then only ends (``interrupted()``), and the handler that records stays, so a
    further Ctrl-C adds no line."""
    global _answered
    if signal.getsignal(signal.SIGINT) is not _while_loading:
        return False
    _answered = True
    if _pressed:
        return True
    signal.signal(signal.SIGINT, _ending)
    # A Ctrl-C just before the swap was recorded; one after it raises KeyboardInterrupt, which the
    # caller catches as at any later moment.
    if _pressed:
        signal.signal(signal.SIGINT, _while_loading)
        return True
    return False


def ended():
    """The command's work and output are done: a Ctrl-C from here on, its exit hooks included, is
    recorded, not raised (an exception out of an exit hook is only printed, and the status already
    chosen would stand), and the process ends as interrupted once they have run (``_unanswered``).
    Nothing when the command line's handler is not in place (a Ctrl-C already answered, or a
    program's own handler)."""
    global _answered
    if signal.getsignal(signal.SIGINT) is not _ending:
        return
    signal.signal(signal.SIGINT, _while_loading)
    # (after the swap: a Ctrl-C that _ending turned into a KeyboardInterrupt just before it is
    # answered by the caller, and not a second time at exit)
    _answered = False


def exit_status(status):
    """The command returns ``status``: the process ends with it (``_unanswered``); -> it."""
    global _status
    _status = status
    return status


def _unanswered():
    """At exit, korvane's last exit hook. A Ctrl-C that the command line never answered (it came
    while loading and the command never ran, or once the command's work was done: see ``ended``)
    ends the process as that Ctrl-C ends it; else a command that returned ends here with its
    status. Past this point Python's own end puts the default action of SIGINT back, and a Ctrl-C
    would kill the process without a word. What was to be written is out already (a module's
    traceback, or the command's output, flushed here)."""
    unanswered = _pressed and not _answered
    if not unanswered and _status is None:
        return                      # (an error the command did not catch: Python's own end)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (AttributeError, OSError, ValueError):
            pass
    if unanswered:
        try:
            interrupted()
            sys.stderr.flush()
        except (AttributeError, OSError, ValueError):
            pass
    os._exit(STATUS if unanswered else _status)


if _run_as_command() and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    atexit.register(_unanswered)
    signal.signal(signal.SIGINT, _while_loading)
