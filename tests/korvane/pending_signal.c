/* A trace function that leaves a signal pending at a chosen line of korvane's files.

   A Python trace function cannot do this: whatever bytecode it runs after tripping the signal is
   itself a place where the interpreter runs signal handlers, so the handler would run inside the
   trace function, not where the traced code would next meet it. This one, written in C, trips
   the signal (PyErr_SetInterruptEx, as if it had arrived) and returns: the handler then runs at
   the traced code's next check point (a C call's return, a function's entry, ...), which may lie
   in a frame of no korvane line at all (contextlib's, threading's).

   Installed on the calling thread only (PyEval_SetTrace): signal handlers run on the main thread.
   Three modes:
   - listing: every (file, line) first run in a frame whose file lies under `package` is added to
     the given set;
   - cut: at the first run of the target (file, line) the signal is tripped; once its handler's
     exception (an instance of `landing`) has been raised, line events of any file are counted,
     and at the `second`-th one (0: never) the signal is tripped again. Where each exception was
     raised is noted (see place);
   - counting: from the call of arm() on, line events (or, counting_calls, the calls of functions)
     in frames under `package` are counted, and at the `at`-th one the signal is tripped (the trace
     is installed before arm(), so that the frames already running then are traced too). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

static PyObject *package;       /* str: the folder, with its trailing separator */
static PyObject *seen;          /* set: listing mode */
static PyObject *target;        /* str: the target's file (cut mode) */
static int target_line;
static int signum;
static PyObject *landing;       /* the class of the exception the handler raises */
static long second;
static int tripped, tripped_again;
static long after;              /* line events since the first exception was raised */
static void *first;             /* the first exception raised (only told apart from others: no
                                   reference is kept, which would keep its frames alive) */
static PyObject *landed;        /* where it was raised (see place) */
static PyObject *landed_again;  /* where the second one was raised */
static long count_at;           /* counting mode: the event to trip the signal at (0: off) */
static int count_what;          /* counting mode: the events counted (PyTrace_LINE or PyTrace_CALL) */
static int armed;
static long counted;

static void
forget(void)
{
    Py_CLEAR(package);
    Py_CLEAR(seen);
    Py_CLEAR(target);
    Py_CLEAR(landing);
    first = NULL;
    Py_CLEAR(landed);
    Py_CLEAR(landed_again);
    tripped = tripped_again = 0;
    after = second = 0;
    target_line = -1;
    count_at = counted = 0;
    armed = 0;
}

static int
under_package(PyObject *file)
{
    return PyUnicode_Check(file) && PyUnicode_Tailmatch(file, package, 0, PY_SSIZE_T_MAX, -1) == 1;
}

static int
lasti(PyFrameObject *frame)
{
#if PY_VERSION_HEX >= 0x030B0000
    return PyFrame_GetLasti(frame);
#else
    return frame->f_lasti;
#endif
}

/* Where an exception is raised: (file, function, instruction) of the frame and of each frame
   that called it. Two cuts whose exceptions are raised at one such place, reached through the
   same calls, take one road from there on. */
static PyObject *
place(PyFrameObject *frame)
{
    PyObject *where = PyList_New(0);
    PyFrameObject *f = frame;
    Py_XINCREF(f);
    while (where != NULL && f != NULL) {
        PyCodeObject *code = PyFrame_GetCode(f);
        PyObject *one = Py_BuildValue("(OOi)", code->co_filename, code->co_name, lasti(f));
        Py_DECREF(code);
        if (one == NULL || PyList_Append(where, one) < 0)
            Py_CLEAR(where);
        Py_XDECREF(one);
        PyFrameObject *back = PyFrame_GetBack(f);
        Py_DECREF(f);
        f = back;
    }
    Py_XDECREF(f);
    if (where == NULL)
        return NULL;
    PyObject *result = PyList_AsTuple(where);
    Py_DECREF(where);
    return result;
}

static int
trace(PyObject *unused, PyFrameObject *frame, int what, PyObject *arg)
{
    if (what == PyTrace_EXCEPTION) {
        /* the handler's exception (an instance of `landing`), raised here: the first one, or
           once the signal was tripped again, another instance */
        if (!tripped || landing == NULL || arg == NULL || !PyTuple_Check(arg) || PyTuple_GET_SIZE(arg) < 2)
            return 0;
        PyObject *type = PyTuple_GET_ITEM(arg, 0), *value = PyTuple_GET_ITEM(arg, 1);
        if (!PyType_Check(type) || !PyType_IsSubtype((PyTypeObject *)type, (PyTypeObject *)landing))
            return 0;
        if (landed == NULL) {
            landed = place(frame);
            first = value;
            return landed == NULL ? -1 : 0;
        }
        if (tripped_again && landed_again == NULL && (void *)value != first) {
            landed_again = place(frame);
            return landed_again == NULL ? -1 : 0;
        }
        return 0;
    }
    if (count_at > 0) {
        if (what == count_what && armed && !tripped) {
            PyCodeObject *code = PyFrame_GetCode(frame);
            if (under_package(code->co_filename) && ++counted == count_at) {
                tripped = 1;
                PyErr_SetInterruptEx(signum);
            }
            Py_DECREF(code);
        }
        return 0;
    }
    if (what != PyTrace_LINE)
        return 0;
    if (landed != NULL) {
        after++;
        if (second > 0 && after == second && !tripped_again) {
            tripped_again = 1;
            PyErr_SetInterruptEx(signum);
        }
        return 0;
    }
    if (seen == NULL && (target == NULL || tripped))
        return 0;
    PyCodeObject *code = PyFrame_GetCode(frame);
    PyObject *file = code->co_filename;
    int line = PyFrame_GetLineNumber(frame);
    int result = 0;
    if (under_package(file)) {
        if (seen != NULL) {
            PyObject *key = Py_BuildValue("(Oi)", file, line);
            if (key == NULL || PySet_Add(seen, key) < 0)
                result = -1;
            Py_XDECREF(key);
        } else if (line == target_line && PyUnicode_Compare(file, target) == 0) {
            tripped = 1;
            PyErr_SetInterruptEx(signum);
        }
    }
    Py_DECREF(code);
    return result;
}

/* listing(package, set): note the lines run from now on */
PyObject *
listing(PyObject *folder, PyObject *into)
{
    forget();
    Py_INCREF(folder);
    package = folder;
    Py_INCREF(into);
    seen = into;
    PyEval_SetTrace(trace, NULL);
    Py_RETURN_NONE;
}

/* cut(package, file, line, signum, landing, second): trip the signal at the first run of the line */
PyObject *
cut(PyObject *folder, PyObject *file, int line, int sig, PyObject *raised, long again)
{
    forget();
    Py_INCREF(folder);
    package = folder;
    Py_INCREF(file);
    target = file;
    target_line = line;
    signum = sig;
    Py_INCREF(raised);
    landing = raised;
    second = again;
    PyEval_SetTrace(trace, NULL);
    Py_RETURN_NONE;
}

static PyObject *
count(PyObject *folder, long at, int sig, int what)
{
    forget();
    Py_INCREF(folder);
    package = folder;
    count_at = at;
    count_what = what;
    signum = sig;
    PyEval_SetTrace(trace, NULL);
    Py_RETURN_NONE;
}

/* counting(package, at, signum): trip the signal at the at-th line event under package after arm() */
PyObject *
counting(PyObject *folder, long at, int sig)
{
    return count(folder, at, sig, PyTrace_LINE);
}

/* counting_calls(package, at, signum): the same, at the at-th call of a function under package
   (the handler then runs at the function's entry) */
PyObject *
counting_calls(PyObject *folder, long at, int sig)
{
    return count(folder, at, sig, PyTrace_CALL);
}

/* arm(): start counting (see counting) */
PyObject *
arm(void)
{
    armed = 1;
    Py_RETURN_NONE;
}

/* off(): trace no more (what the cut saw stays for state()) */
PyObject *
off(void)
{
    PyEval_SetTrace(NULL, NULL);
    Py_RETURN_NONE;
}

/* state() -> (tripped, where the exception was raised or None, tripped again, where the second
   one was raised or None, line events since the first one was raised) */
PyObject *
state(void)
{
    return Py_BuildValue("(iOiOl)", tripped, landed ? landed : Py_None, tripped_again,
                         landed_again ? landed_again : Py_None, after);
}

/* run the handlers of the signals pending now, as the interpreter does at a check point */
int
check_signals(void)
{
    return PyErr_CheckSignals();
}
