// Traceback entries for functions written in C++.
//
// An exception leaving a Python function carries a traceback entry for that function's frame;
// one leaving a C++ function carries none, so a traceback would not say which function of the
// module failed. `TracebackEntry` adds the entry a Python-defined function would leave: a frame
// whose code names the function and its file, and whose globals are the module's namespace.
// Nothing is compiled: the code object is the interpreter's empty stub, carrying only names and
// a line number.
#pragma once

#include "bind/toolkit.hpp"

#include <frameobject.h>

#include <string>

namespace zv {

class TracebackEntry {
public:
    // `filename` is what the traceback shows as the file: a name in angle brackets marks it as
    // having no source text, so traceback printers do not look for one.
    TracebackEntry(const std::string& filename, const std::string& function, int line, py::handle module) {
        PyCodeObject* code = PyCode_NewEmpty(filename.c_str(), function.c_str(), line);
        if (!code) throw py::error_already_set();
        code_ = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
        globals_ = py::reinterpret_borrow<py::object>(PyModule_GetDict(module.ptr()));
    }

    // With an exception set: add this entry to its traceback, as the interpreter does for each
    // frame the exception leaves. The exception itself is left as it was, even where the frame
    // cannot be made.
    void add() const {
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* raised = PyErr_GetRaisedException();
        PyFrameObject* frame = make_frame();
        PyErr_SetRaisedException(raised);
#else
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyFrameObject* frame = make_frame();
        PyErr_Restore(type, value, traceback);
#endif
        if (!frame) return;
        PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }

private:
    PyFrameObject* make_frame() const {
        PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code_.ptr()),
                                           globals_.ptr(), nullptr);
        if (!frame) PyErr_Clear();
        return frame;
    }

    py::object code_;
    py::object globals_;
};

}  // namespace zv
