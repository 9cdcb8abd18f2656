"""The command line's first moments. ``python -m korvane`` (and the ``korvane`` script) imports
this package before the command line's code runs, and the package's imports (numpy, pandas,
DuckDB) take most of a second: a Ctrl-C there ends the command as at any later moment, with one
line, status 130 and no traceback.

The package imports this module first. It changes the SIGINT handler only when the package is
being run as that command (a program that imports korvane keeps its own), and only from Python's
default (an ignored SIGINT, as in a background job, stays ignored). The command line puts Python's
handler back once it catches the KeyboardInterrupt itself."""
import os
import signal
import sys

# as a shell reports a command that Ctrl-C ended: 128 + SIGINT
STATUS = 130


def interrupted():
    """Say that a Ctrl-C ended the command; -> its exit status."""
    print("korvane: interrupted", file=sys.stderr)
    return STATUS


def _while_loading(signum, frame):
    raise SystemExit(interrupted())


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
    """Python's own SIGINT handler again, if this module installed its own."""
    if signal.getsignal(signal.SIGINT) is _while_loading:
        signal.signal(signal.SIGINT, signal.default_int_handler)


if _run_as_command() and signal.getsignal(signal.SIGINT) is signal.default_int_handler:
    signal.signal(signal.SIGINT, _while_loading)
