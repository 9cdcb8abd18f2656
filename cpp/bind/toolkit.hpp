// Binding toolkit shared by every deliverable module.
//
// A module file should read as the list of what the module defines. This header gives it:
//   - classes created by calling `type(name, bases, namespace)` over Python bases, with C++
//     callables as methods, properties, static and class methods;
//   - `Function`, a callable with the metadata of a Python function (__name__, __qualname__,
//     __module__, __doc__, __defaults__, __kwdefaults__, __annotations__, an inspect signature,
//     binding as a method) and the interpreter's own argument-error messages;
//   - `Expr`, a value type whose operators call the Python number protocol, so factor formulas
//     can be written in C++ as they read in Python.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "lazy.hpp"
#include "runtime/pool.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zv {
namespace py = pybind11;

// ---------------------------------------------------------------------------------------------
// Small helpers

inline py::object import(const char* module) { return py::module_::import(module); }

inline py::object import_from(const char* module, const char* name) {
    py::object m = py::module_::import(module);
    if (!py::hasattr(m, name)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw py::error_already_set();
    }
    return m.attr(name);
}

// Raise AssertionError without a message: structural checks always run, also under -O.
[[noreturn]] inline void assertion_failed() {
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}
inline void require(bool ok) {
    if (!ok) assertion_failed();
}
// The same check with its cause named, where a bare assertion would leave the caller guessing.
[[noreturn]] inline void assertion_failed(const std::string& message) {
    PyErr_SetObject(PyExc_AssertionError, py::str(message).ptr());
    throw py::error_already_set();
}
inline void require(bool ok, const std::string& message) {
    if (!ok) assertion_failed(message);
}

// Raise `type` with `message` as its single argument.
[[noreturn]] inline void raise(py::handle type, const std::string& message) {
    PyErr_SetObject(type.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}
[[noreturn]] inline void raise(PyObject* type, const std::string& message) {
    raise(py::handle(type), message);
}
// Raise the package's exception `name` (zelvanto.exception) with `message`.
[[noreturn]] inline void raise_package(const char* name, const std::string& message) {
    raise(import_from("zelvanto.exception", name), message);
}

// A real-number argument as a double. A value that is none keeps the interpreter's TypeError and
// its text, followed by the function, the argument and the value.
inline double real_argument(py::handle v, const char* function, const char* param) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        py::error_already_set e;
        raise(PyExc_TypeError, py::str(e.value()).cast<std::string>() + ": " + function + " got " + param + "=" +
                                   py::repr(v).cast<std::string>());
    }
    return d;
}

// warnings.warn(message, category, stacklevel)
inline void warn(const std::string& message, PyObject* category = PyExc_UserWarning, int stacklevel = 1) {
    if (PyErr_WarnEx(category, message.c_str(), stacklevel) < 0) throw py::error_already_set();
}

// What a refused argument was, for a message: its type and its repr, cut to one short line.
inline std::string described(py::handle obj) {
    std::string r = py::repr(obj).cast<std::string>();
    for (char& c : r)
        if (c == '\n') c = ' ';
    if (r.size() > 80) r.replace(77, std::string::npos, "...");
    return py::type::handle_of(obj).attr("__name__").cast<std::string>() + " " + r;
}

// str.format through Python, so placeholders behave exactly as the interpreter's.
template <typename... Ts>
inline std::string format(const char* fmt, Ts&&... args) {
    return py::str(fmt).attr("format")(std::forward<Ts>(args)...).template cast<std::string>();
}

// bool(o), isinstance(o, cls) and o == text as the interpreter evaluates them; an exception
// raised by __bool__, __instancecheck__ or __eq__ propagates.
inline bool truthy(py::handle o) {
    const int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

inline bool is_instance(py::handle o, py::handle cls) {
    const int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// label -> position of its first occurrence in `labels` (a frame's columns, a list of ids).
inline py::dict first_positions(const py::list& labels) {
    py::dict out;
    const Py_ssize_t n = PyList_GET_SIZE(labels.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* label = PyList_GET_ITEM(labels.ptr(), i);
        const int has = PyDict_Contains(out.ptr(), label);
        if (has < 0) throw py::error_already_set();
        if (!has) out[py::handle(label)] = py::int_(i);
    }
    return out;
}

inline bool equals(py::handle a, const char* text) {
    PyObject* r = PyObject_RichCompare(a.ptr(), py::str(text).ptr(), Py_EQ);
    if (!r) throw py::error_already_set();
    return truthy(py::reinterpret_steal<py::object>(r));
}

// ---------------------------------------------------------------------------------------------
// Exit with threads inside our calls (see runtime::exit_gate)

namespace exit_detail {

// Milliseconds the exit hook waits for calls in flight before finalisation goes ahead anyway:
// zelvanto._exit.WAIT seconds as the hook runs, read by the rule korvane reads its own exit wait
// by (`korvane._interrupt.seconds`: 10 when it is not a number from 0 up to a million).
constexpr long kDrainMs = 10'000;
// Past that deadline, how long the threads still in flight get to park (those in native work
// park as it ends, those running Python code at their next event); one blocked in a system call
// that only comes back later is left to finalisation.
constexpr long kSettleMs = 2'000;

// A failure of the read (a Ctrl-C landing in it included) drains with the default: the calls in
// flight are waited for whatever happens; a Ctrl-C is kept in `cut`, to leave once they have.
inline long drain_ms(py::handle settings, std::optional<py::error_already_set>& cut) {
    try {
        py::object wait = py::getattr(settings, "WAIT", py::none());
        py::object read = py::module_::import("korvane._interrupt").attr("seconds")(wait, kDrainMs / 1000.0);
        return static_cast<long>(read.cast<double>() * 1000);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) cut.emplace(std::move(e));  // a Ctrl-C stays one
    } catch (const std::exception&) {
    }
    return kDrainMs;
}

// The thread's calls stop here for good, holding nothing: the GIL goes back first.
[[noreturn]] inline void park() {
    PyEval_SaveThread();
    runtime::exit_gate::park();
}

// Past the drain's deadline, a thread in flight that runs Python code (called from our C++, or
// waiting for the GIL in it) parks at its next line or call: left running, it would take the GIL
// once the interpreter finalises and be ended by a forced unwind through our frames, whose
// objects would then be released without the GIL while finalisation frees them too.
inline int park_at_event(PyObject*, PyFrameObject*, int, PyObject*) {
    if (runtime::exit_gate::in_flight(PyThread_get_thread_ident())) park();
    PyEval_SetTrace(nullptr, nullptr);  // (3.12 on: set on every thread) not one of ours
    return 0;
}

inline void park_at_next_event() {
#if PY_VERSION_HEX >= 0x030C0000
    PyEval_SetTraceAllThreads(park_at_event, nullptr);
    PyEval_SetTrace(nullptr, nullptr);  // the exiting thread itself goes on
#else
    PyThreadState* self = PyThreadState_Get();
    for (PyThreadState* t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)); t;
         t = PyThreadState_Next(t))
        if (t != self && runtime::exit_gate::in_flight(t->thread_id) && _PyEval_SetTrace(t, park_at_event, nullptr) < 0)
            PyErr_Clear();  // (an audit hook refused it: that thread is left as it was)
#endif
}

// The exception the interpreter's Ctrl-C handler raised at a block boundary of native work
// (nogil's interrupt hook), kept for the call to raise once the work has ended. Kept in the
// runtime library: the exception translator that raises it may be another module's.
struct PendingError {
    PyObject** slots = runtime::stop::pending_error();
    PyObject*& type() const { return slots[0]; }
    PyObject*& value() const { return slots[1]; }
    PyObject*& traceback() const { return slots[2]; }
};

// Native work was cut short (runtime::stop), with the GIL held again. At exit the thread parks.
// On Ctrl-C the exception the handler raised at the block boundary leaves the call; a signal
// not yet seen has its handler run now, as it would have once the call returned, and its
// exception leaves the call.
inline void on_stopped() {
    if (runtime::stop::exiting()) park();
    runtime::stop::clear_interrupt();
    const PendingError e;
    if (e.type()) {
        PyErr_Restore(e.type(), e.value(), e.traceback());
        e.type() = e.value() = e.traceback() = nullptr;
        throw py::error_already_set();
    }
    if (PyErr_CheckSignals() < 0) throw py::error_already_set();
}

// The stack level of the first frame outside the import machinery and the package itself: a
// warning raised while the package loads then points at the caller's import line, not at
// importlib. 1 (the innermost frame) when the package is called from outside an import.
inline int caller_stacklevel() {
    int level = 1;
    py::object frame = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
    while (frame && !frame.is_none()) {
        py::object name = py::getattr(frame, "f_globals").attr("get")("__name__", py::str(""));
        const std::string n = PyUnicode_Check(name.ptr()) ? name.cast<std::string>() : std::string();
        auto under = [&](const std::string& package) { return n == package || n.rfind(package + ".", 0) == 0; };
        if (!under("importlib") && !under("zelvanto")) return level;
        py::object back = py::getattr(frame, "f_back", py::none());
        if (back.is_none()) return level;  // nothing outside: the outermost frame
        frame = back;
        ++level;
    }
    return 1;
}

// The more threads than cores OMP_NUM_THREADS asks for are not started: said once, at the line
// that first loads or calls the package.
inline void warn_if_pool_capped() {
    const long asked = runtime::requested_threads();
    const std::size_t cores = runtime::machine_cores();
    if (asked > 0 && static_cast<std::size_t>(asked) > cores)
        warn("OMP_NUM_THREADS=" + std::to_string(asked) + " is more than the machine's " + std::to_string(cores) +
                 " cores: zelvanto runs " + std::to_string(cores) + " threads",
             PyExc_RuntimeWarning, caller_stacklevel());
}

// The exit hook, registered once per process on the first call. multiprocessing's own exit hook
// (which stops the engine's thread pools) is registered first, so it runs after ours: calls in
// flight still get their loads done while we wait for them. So is korvane's, which closes its
// stores when it runs: after the calls in flight that read them have ended; and DuckDB's, which
// korvane loads with itself and which interrupts the queries still running.
inline void ensure_hook() {
    if (!runtime::exit_gate::claim_hook()) return;
    py::module_::import("multiprocessing.util");
    try {
        py::module_::import("korvane._store");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    py::object settings = py::module_::import("zelvanto._exit");
    py::cpp_function hook([settings] {
        std::optional<py::error_already_set> cut;
        const long wait = drain_ms(settings, cut);
        bool drained;
        {
            py::gil_scoped_release nogil;  // the threads we wait for need the GIL to finish
            drained = runtime::exit_gate::close_and_drain(wait);
        }
        if (!drained) {
            park_at_next_event();
            py::gil_scoped_release nogil;  // they reach that event with the GIL
            runtime::exit_gate::settle(kSettleMs);
        }
        if (cut) throw std::move(*cut);
    });
    py::module_::import("atexit").attr("register")(hook);
    // Work cut short inside a callable that is not a Function (a pool task, a method)
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const runtime::stop::Stopped&) {
            try {
                on_stopped();
            } catch (py::error_already_set& e) {
                e.restore();
                return;
            }
            PyErr_SetNone(PyExc_KeyboardInterrupt);  // it cannot run again from here
        }
    });
    warn_if_pool_capped();
}

// The interpreter's main thread, where Ctrl-C raises its exception (in a forked child, the
// thread that forked). Asked with the GIL held.
inline bool on_main_thread() {
    static unsigned long ident = 0;
    static std::uint64_t forks = ~std::uint64_t(0);
    if (forks != runtime::forks()) {
        ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
        forks = runtime::forks();
    }
    return PyThread_get_thread_ident() == ident;
}

// Takes the GIL back after native work, unless the exit hook's deadline has passed: the
// interpreter then finalises, and a thread taking the GIL would be ended by a forced unwind.
inline void take_gil(PyThreadState* state) {
    if (!runtime::exit_gate::resume()) runtime::exit_gate::park();
    PyEval_RestoreThread(state);
    if (!runtime::exit_gate::resumed()) park();
}

}  // namespace exit_detail

// Native work without the GIL: py::gil_scoped_release, and besides
//   - the work may be cut short (runtime::stop): on Ctrl-C when this is the interpreter's main
//     thread, and when the process exits; Stopped then leaves the block, for Function::call;
//   - on Ctrl-C the interpreter's handler runs at the next block boundary, with the GIL taken
//     back for it: an exception it raises ends the work (and leaves the call), a handler that
//     raises nothing lets the work go on with the remaining blocks;
//   - after the exit hook's deadline the thread parks instead of taking the GIL back.
// A signal that came while the GIL was held is dealt with first, as the interpreter would at
// its next step.
class nogil {
public:
    nogil() {
        auto scope = runtime::stop::Scope::Exit;
        if (exit_detail::on_main_thread()) {
            if (runtime::stop::watch_due()) runtime::stop::watch_interrupts();
            runtime::stop::clear_interrupt();
            if (PyErr_CheckSignals() < 0) throw py::error_already_set();
            scope = runtime::stop::Scope::ExitOrInterrupt;
            hooked_ = true;
            outer_hook_ = runtime::stop::set_interrupt_hook({&nogil::on_interrupt, this});
        }
        outer_ = runtime::stop::set_scope(scope);
        state_ = PyEval_SaveThread();
    }
    ~nogil() {
        runtime::stop::set_scope(outer_);
        if (hooked_) runtime::stop::set_interrupt_hook(outer_hook_);
        exit_detail::take_gil(state_);
    }
    nogil(const nogil&) = delete;
    nogil& operator=(const nogil&) = delete;

private:
    // The interpreter's handlers, run with the GIL; true (stop) when one raised, its exception
    // kept for the call.
    static bool on_interrupt(void* self) {
        auto& n = *static_cast<nogil*>(self);
        exit_detail::take_gil(n.state_);
        // native code the handler calls with the GIL held is not this work's to stop
        const auto scope = runtime::stop::set_scope(runtime::stop::Scope::None);
        const auto hook = runtime::stop::set_interrupt_hook({});
        const bool raised = PyErr_CheckSignals() < 0;
        runtime::stop::set_interrupt_hook(hook);
        runtime::stop::set_scope(scope);
        if (raised) {
            const exit_detail::PendingError e;
            Py_XDECREF(e.type());
            Py_XDECREF(e.value());
            Py_XDECREF(e.traceback());
            PyErr_Fetch(&e.type(), &e.value(), &e.traceback());
        }
        n.state_ = PyEval_SaveThread();
        return raised;
    }

    PyThreadState* state_;
    runtime::stop::Scope outer_;
    bool hooked_ = false;
    runtime::stop::Hook outer_hook_;
};

// ---------------------------------------------------------------------------------------------
// Classes over Python bases

// Wrap a C++ callable so that, stored in a class namespace, it binds `self` like a `def`.
template <typename F, typename... Extra>
py::object method(F&& f, const Extra&... extra) {
    py::cpp_function cf(std::forward<F>(f), extra...);
    PyObject* m = PyInstanceMethod_New(cf.ptr());
    if (!m) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(m);
}

template <typename F>
py::object property(F&& getter, const char* doc = nullptr) {
    py::object prop = py::module_::import("builtins").attr("property");
    py::cpp_function g(std::forward<F>(getter));
    return doc ? prop(g, py::none(), py::none(), py::str(doc)) : prop(g);
}

template <typename G, typename S>
py::object property_rw(G&& getter, S&& setter) {
    py::object prop = py::module_::import("builtins").attr("property");
    return prop(py::cpp_function(std::forward<G>(getter)), py::cpp_function(std::forward<S>(setter)));
}

template <typename F, typename... Extra>
py::object static_method(F&& f, const Extra&... extra) {
    return py::module_::import("builtins").attr("staticmethod")(py::cpp_function(std::forward<F>(f), extra...));
}

template <typename F, typename... Extra>
py::object class_method(F&& f, const Extra&... extra) {
    return py::module_::import("builtins").attr("classmethod")(py::cpp_function(std::forward<F>(f), extra...));
}

// A class namespace under construction: members keep their insertion order, as a class
// body's would.
struct ClassBody {
    py::dict ns;
    ClassBody& operator()(const char* name, py::object value) {
        ns[name] = std::move(value);
        return *this;
    }
};

// type(name, bases, namespace) with __module__ (and __qualname__, __doc__ when given) set as a
// class statement in `module` would set them. The class is also bound in the module.
inline py::object make_class(py::module_& module, const char* name, py::tuple bases, ClassBody body,
                             std::optional<std::string> doc = std::nullopt, const char* qualname = nullptr,
                             bool bind = true) {
    py::dict ns = body.ns;
    // __module__ and __qualname__ lead the namespace, as the compiler emits them.
    py::dict full;
    full["__module__"] = module.attr("__name__");
    full["__qualname__"] = py::str(qualname ? qualname : name);
    if (doc) full["__doc__"] = py::str(*doc);
    for (auto item : ns) full[item.first] = item.second;
    py::object metatype = py::module_::import("builtins").attr("type");
    if (bases.size() > 0) metatype = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(bases[0].ptr()));
    py::object cls = metatype(py::str(name), bases, full);
    if (bind) module.attr(name) = cls;
    return cls;
}

// ---------------------------------------------------------------------------------------------
// Function: a callable with Python function metadata

enum class ArgStyle {
    Python,  // the interpreter's messages for functions defined with `def`
    Cython,  // the messages of compiled extension functions ("takes at most 3 positional arguments (4 given)")
};

struct Param {
    enum Kind { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword, PositionalOnly };
    bool positional() const { return kind == PositionalOrKeyword || kind == PositionalOnly; }
    std::string name;
    Kind kind = PositionalOrKeyword;
    py::object default_value;  // null handle: required
    py::object annotation;     // null handle: none
    bool has_default() const { return static_cast<bool>(default_value); }
};

// Parameter builders: arg("x"), arg("n", py::int_(5)), posonly("n") (before a `/`), kwonly("y", value),
// varargs("args"), varkw("kwargs").
inline Param arg(std::string name) { return Param{std::move(name), Param::PositionalOrKeyword, {}, {}}; }
inline Param arg(std::string name, py::object def) {
    return Param{std::move(name), Param::PositionalOrKeyword, std::move(def), {}};
}
inline Param posonly(std::string name) { return Param{std::move(name), Param::PositionalOnly, {}, {}}; }
inline Param kwonly(std::string name) { return Param{std::move(name), Param::KeywordOnly, {}, {}}; }
inline Param kwonly(std::string name, py::object def) {
    return Param{std::move(name), Param::KeywordOnly, std::move(def), {}};
}
inline Param varargs(std::string name = "args") { return Param{std::move(name), Param::VarPositional, {}, {}}; }
inline Param varkw(std::string name = "kwargs") { return Param{std::move(name), Param::VarKeyword, {}, {}}; }
inline Param annotated(Param p, py::object annotation) {
    p.annotation = std::move(annotation);
    return p;
}

// The bound arguments handed to a Function's body, in parameter order. A *args parameter
// holds a tuple, a **kwargs parameter a dict.
struct Args {
    std::vector<py::object> values;
    const std::vector<Param>* params = nullptr;
    py::object& operator[](size_t i) { return values.at(i); }
    const py::object& operator[](size_t i) const { return values.at(i); }
    py::object& operator[](const std::string& name) {
        for (size_t i = 0; i < params->size(); ++i)
            if ((*params)[i].name == name) return values[i];
        throw std::out_of_range("no parameter " + name);
    }
    size_t size() const { return values.size(); }
};

struct Function {
    std::string name;
    std::string qualname;
    std::vector<Param> params;
    ArgStyle style = ArgStyle::Python;
    std::function<py::object(Args&)> body;
    // Runs with the error set when a call fails, argument errors included (a traceback entry, say).
    std::function<void()> on_error;

    py::object call(py::args args, py::kwargs kwargs) const {
        if (!runtime::exit_gate::enter()) exit_detail::park();
        struct Leave {
            ~Leave() { runtime::exit_gate::leave(); }
        } leave;
        exit_detail::ensure_hook();
        if (!on_error) return run(args, kwargs);
        try {
            return run(args, kwargs);
        } catch (py::error_already_set& e) {
            e.restore();
        } catch (const py::builtin_exception& e) {
            e.set_error();
        }
        on_error();
        throw py::error_already_set();
    }

private:
    py::object run(const py::args& args, const py::kwargs& kwargs) const {
        while (true) {
            try {
                return bind_and_run(args, kwargs);
            } catch (const runtime::stop::Stopped&) {
                exit_detail::on_stopped();  // raises what the handler raised; else runs again
            }
        }
    }

    py::object bind_and_run(const py::args& args, const py::kwargs& kwargs) const {
        Args bound;
        bound.params = &params;
        bind(args, kwargs, bound);
        return body(bound);
    }

    [[noreturn]] static void type_error(const std::string& msg) { raise(PyExc_TypeError, msg); }

    static std::string quoted_list(const std::vector<std::string>& names) {
        // CPython: 'a'; 'a' and 'b'; 'a', 'b', and 'c'
        std::string out;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i > 0) {
                if (names.size() == 2)
                    out += " and ";
                else if (i + 1 == names.size())
                    out += ", and ";
                else
                    out += ", ";
            }
            out += "'" + names[i] + "'";
        }
        return out;
    }

    void bind(const py::args& args, const py::kwargs& kwargs, Args& out) const {
        const size_t np = params.size();
        out.values.assign(np, py::object());
        size_t n_positional_params = 0, n_required_positional = 0;
        long var_pos = -1, var_kw = -1;
        for (size_t i = 0; i < np; ++i) {
            const auto& p = params[i];
            if (p.positional()) {
                ++n_positional_params;
                if (!p.has_default()) ++n_required_positional;
            } else if (p.kind == Param::VarPositional) {
                var_pos = static_cast<long>(i);
            } else if (p.kind == Param::VarKeyword) {
                var_kw = static_cast<long>(i);
            }
        }
        const size_t nargs = args.size();
        const size_t nkw = kwargs ? kwargs.size() : 0;
        const std::string& shown = style == ArgStyle::Python ? qualname : name;

        if (style == ArgStyle::Cython && np == 0) {
            if (nkw > 0) type_error(shown + "() takes no keyword arguments");
            if (nargs > 0) type_error(shown + "() takes no arguments (" + std::to_string(nargs) + " given)");
            return;
        }
        if (style == ArgStyle::Cython && nkw > 0) {
            for (auto item : kwargs)
                if (!PyUnicode_Check(item.first.ptr())) type_error(shown + "() keywords must be strings");
        }

        // Positional arguments.
        if (nargs > n_positional_params && var_pos < 0) {
            if (style == ArgStyle::Cython) {
                bool exact = n_required_positional == n_positional_params;
                size_t expected = n_positional_params;
                type_error(shown + "() takes " + (exact ? "exactly" : "at most") + " " + std::to_string(expected) +
                           " positional argument" + (expected == 1 ? "" : "s") + " (" + std::to_string(nargs) +
                           " given)");
            }
            std::string takes;
            if (n_required_positional == n_positional_params)
                takes = std::to_string(n_positional_params) + " positional argument" +
                        (n_positional_params == 1 ? "" : "s");
            else
                takes = "from " + std::to_string(n_required_positional) + " to " + std::to_string(n_positional_params) +
                        " positional arguments";
            type_error(shown + "() takes " + takes + " but " + std::to_string(nargs) +
                       (nargs == 1 ? " was given" : " were given"));
        }
        size_t pi = 0;
        for (size_t i = 0; i < np && pi < nargs; ++i) {
            if (!params[i].positional()) continue;
            out.values[i] = args[pi++];
        }
        if (var_pos >= 0) {
            py::tuple rest(nargs > pi ? nargs - pi : 0);
            for (size_t k = pi; k < nargs; ++k) rest[k - pi] = args[k];
            out.values[var_pos] = rest;
        }

        // Keyword arguments.
        py::dict extra_kw;
        if (nkw > 0) {
            for (auto item : kwargs) {
                if (!PyUnicode_Check(item.first.ptr())) type_error(shown + "() keywords must be strings");
                std::string key = item.first.cast<std::string>();
                long found = -1;
                for (size_t i = 0; i < np; ++i) {
                    if ((params[i].kind == Param::PositionalOrKeyword || params[i].kind == Param::KeywordOnly) &&
                        params[i].name == key) {
                        found = static_cast<long>(i);
                        break;
                    }
                }
                if (found < 0) {
                    if (var_kw >= 0) {
                        extra_kw[item.first] = item.second;
                        continue;
                    }
                    // As the interpreter words it: the offending names in parameter order, in one quote.
                    std::string posonly_named;
                    for (const auto& p : params)
                        if (p.kind == Param::PositionalOnly && kwargs.contains(py::str(p.name)))
                            posonly_named += (posonly_named.empty() ? "" : ", ") + p.name;
                    if (!posonly_named.empty())
                        type_error(shown + "() got some positional-only arguments passed as keyword arguments: '" +
                                   posonly_named + "'");
                    type_error(shown + "() got an unexpected keyword argument '" + key + "'");
                }
                if (out.values[found]) {
                    if (style == ArgStyle::Cython)
                        type_error(shown + "() got multiple values for keyword argument '" + key + "'");
                    type_error(shown + "() got multiple values for argument '" + key + "'");
                }
                out.values[found] = py::reinterpret_borrow<py::object>(item.second);
            }
        }
        if (var_kw >= 0) out.values[var_kw] = extra_kw;

        // Defaults and missing arguments.
        std::vector<std::string> missing_pos, missing_kw;
        for (size_t i = 0; i < np; ++i) {
            if (out.values[i]) continue;
            const auto& p = params[i];
            if (p.kind == Param::VarPositional || p.kind == Param::VarKeyword) continue;
            if (p.has_default()) {
                out.values[i] = p.default_value;
            } else if (p.positional()) {
                missing_pos.push_back(p.name);
            } else {
                missing_kw.push_back(p.name);
            }
        }
        if (!missing_pos.empty()) {
            if (style == ArgStyle::Cython) {
                bool exact = n_required_positional == n_positional_params;
                type_error(shown + "() takes " + (exact ? "exactly" : "at least") + " " +
                           std::to_string(n_required_positional) + " positional argument" +
                           (n_required_positional == 1 ? "" : "s") + " (" + std::to_string(nargs) + " given)");
            }
            type_error(shown + "() missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                       (missing_pos.size() == 1 ? "" : "s") + ": " + quoted_list(missing_pos));
        }
        if (!missing_kw.empty()) {
            if (style == ArgStyle::Cython) type_error(shown + "() needs keyword-only argument " + missing_kw[0]);
            type_error(shown + "() missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                       (missing_kw.size() == 1 ? "" : "s") + ": " + quoted_list(missing_kw));
        }
    }
};

namespace detail {
// The Python type behind Function objects: registered once per module (module-local), named
// "function" like the interpreter's own, with an instance dict for the metadata.
inline py::object function_type(py::module_& module) {
    // One type per extension module (each .so has its own copy of this header); it is never
    // freed, like the module's other types.
    static PyObject* cached = nullptr;
    if (cached) return py::reinterpret_borrow<py::object>(cached);
    auto cls = py::class_<Function>(module, "function", py::module_local(), py::dynamic_attr());
    cls.def("__call__", [](const Function& f, py::args args, py::kwargs kwargs) { return f.call(args, kwargs); });
    cls.def("__get__", [](py::object self, py::object obj, py::object) -> py::object {
        if (obj.is_none()) return self;
        // types.MethodType(self, obj), without the import on every attribute access
        PyObject* bound = PyMethod_New(self.ptr(), obj.ptr());
        if (!bound) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(bound);
    }, py::arg("obj"), py::arg("type") = py::none());
    cls.def("__repr__", [](py::object self) {
        py::object builtins = py::module_::import("builtins");
        return "<function " + self.attr("__qualname__").cast<std::string>() + " at " +
               builtins.attr("hex")(builtins.attr("id")(self)).cast<std::string>() + ">";
    });
    cached = cls.ptr();
    Py_INCREF(cached);
    // Not a name of the module: only its functions are.
    py::delattr(module, "function");
    return py::reinterpret_borrow<py::object>(cached);
}

inline py::object signature_of(const std::vector<Param>& params) {
    py::module_ inspect = py::module_::import("inspect");
    py::object P = inspect.attr("Parameter");
    py::list ps;
    for (const auto& p : params) {
        py::object kind;
        switch (p.kind) {
            case Param::PositionalOrKeyword: kind = P.attr("POSITIONAL_OR_KEYWORD"); break;
            case Param::PositionalOnly: kind = P.attr("POSITIONAL_ONLY"); break;
            case Param::KeywordOnly: kind = P.attr("KEYWORD_ONLY"); break;
            case Param::VarPositional: kind = P.attr("VAR_POSITIONAL"); break;
            case Param::VarKeyword: kind = P.attr("VAR_KEYWORD"); break;
        }
        py::dict kw;
        if (p.has_default()) kw["default"] = p.default_value;
        if (p.annotation) kw["annotation"] = p.annotation;
        ps.append(P(p.name, kind, **kw));
    }
    return inspect.attr("Signature")(ps);
}
}  // namespace detail

struct FunctionDecl {
    std::string name;
    std::vector<Param> params;
    std::function<py::object(Args&)> body;
    std::optional<std::string> doc;        // nullopt: __doc__ is None
    ArgStyle style = ArgStyle::Python;
    std::string qualname;                  // empty: the name
    py::object return_annotation;          // null: none
    bool bind = true;                      // also bind under `name` in the module
    std::function<void()> on_error;        // see Function::on_error
};

// Create a Function object in `module`: the metadata a `def` would give it.
inline py::object make_function(py::module_& module, FunctionDecl decl) {
    py::object type = detail::function_type(module);
    Function f;
    f.name = decl.name;
    f.qualname = decl.qualname.empty() ? decl.name : decl.qualname;
    f.params = decl.params;
    f.style = decl.style;
    f.body = std::move(decl.body);
    f.on_error = std::move(decl.on_error);
    py::object self = py::cast(std::move(f), py::return_value_policy::move);
    const Function& fr = self.cast<const Function&>();

    py::dict d = self.attr("__dict__");
    d["__name__"] = py::str(fr.name);
    d["__qualname__"] = py::str(fr.qualname);
    d["__module__"] = module.attr("__name__");
    d["__doc__"] = decl.doc ? py::object(py::str(*decl.doc)) : py::object(py::none());

    py::list defaults;
    py::dict kwdefaults, annotations;
    for (const auto& p : fr.params) {
        if (p.positional() && p.has_default()) defaults.append(p.default_value);
        if (p.kind == Param::KeywordOnly && p.has_default()) kwdefaults[py::str(p.name)] = p.default_value;
        if (p.annotation) annotations[py::str(p.name)] = p.annotation;
    }
    if (decl.return_annotation) annotations["return"] = decl.return_annotation;
    d["__defaults__"] = defaults.size() ? py::object(py::tuple(defaults)) : py::object(py::none());
    d["__kwdefaults__"] = kwdefaults.size() ? py::object(kwdefaults) : py::object(py::none());
    d["__annotations__"] = annotations;
    py::object sig = detail::signature_of(fr.params);
    if (decl.return_annotation) sig = sig.attr("replace")(py::arg("return_annotation") = decl.return_annotation);
    d["__signature__"] = sig;
    if (decl.bind) module.attr(fr.name.c_str()) = self;
    return self;
}

// A module-level function as a `def` in `module` would make it (bound in the module unless
// `bind` is false; `qualname` defaults to the name).
inline py::object def(py::module_& module, const char* name, std::vector<Param> params,
                      std::function<py::object(Args&)> body, std::optional<std::string> doc = std::nullopt,
                      const char* qualname = nullptr, bool bind = true) {
    return make_function(module, {name, std::move(params), std::move(body), std::move(doc), ArgStyle::Python,
                                  qualname ? std::string(qualname) : std::string(), {}, bind});
}

// A method as a `def` in the body of class `cls` would make it: qualified name, doc, not bound
// in the module (the class namespace holds it).
inline py::object def_method(py::module_& module, const char* cls, const char* name, std::vector<Param> params,
                             std::function<py::object(Args&)> body, std::optional<std::string> doc = std::nullopt) {
    return make_function(module, {name, std::move(params), std::move(body), std::move(doc), ArgStyle::Python,
                                  std::string(cls) + "." + name, {}, false});
}

// ---------------------------------------------------------------------------------------------
// Expr: formulas in C++ with Python semantics

class Expr {
public:
    Expr() : o_(py::none()) {}
    Expr(py::object o) : o_(std::move(o)) {}                       // NOLINT(implicit)
    Expr(py::handle h) : o_(py::reinterpret_borrow<py::object>(h)) {}  // NOLINT(implicit)
    Expr(int v) : o_(py::int_(v)) {}                                // NOLINT(implicit): ints stay ints
    Expr(long v) : o_(py::int_(v)) {}                               // NOLINT(implicit)
    Expr(long long v) : o_(py::int_(v)) {}                          // NOLINT(implicit)
    Expr(double v) : o_(py::float_(v)) {}                           // NOLINT(implicit)

    const py::object& obj() const { return o_; }
    operator py::object() const { return o_; }  // NOLINT(implicit)
    PyObject* ptr() const { return o_.ptr(); }

    template <typename... Ts>
    Expr operator()(Ts&&... args) const {
        return Expr(o_(std::forward<Ts>(args)...));
    }
    Expr attr(const char* name) const { return Expr(o_.attr(name)); }
    std::string repr() const { return py::repr(o_).cast<std::string>(); }

#define ZV_BINOP(op, fn)                                                       \
    friend Expr operator op(const Expr& a, const Expr& b) {                    \
        PyObject* r = fn(a.ptr(), b.ptr());                                    \
        if (!r) throw py::error_already_set();                                 \
        return Expr(py::reinterpret_steal<py::object>(r));                     \
    }
    ZV_BINOP(+, PyNumber_Add)
    ZV_BINOP(-, PyNumber_Subtract)
    ZV_BINOP(*, PyNumber_Multiply)
    ZV_BINOP(/, PyNumber_TrueDivide)
    ZV_BINOP(&, PyNumber_And)
    ZV_BINOP(|, PyNumber_Or)
#undef ZV_BINOP

#define ZV_CMPOP(op, code)                                                     \
    friend Expr operator op(const Expr& a, const Expr& b) {                    \
        PyObject* r = PyObject_RichCompare(a.ptr(), b.ptr(), code);            \
        if (!r) throw py::error_already_set();                                 \
        return Expr(py::reinterpret_steal<py::object>(r));                     \
    }
    ZV_CMPOP(<, Py_LT)
    ZV_CMPOP(<=, Py_LE)
    ZV_CMPOP(>, Py_GT)
    ZV_CMPOP(>=, Py_GE)
    ZV_CMPOP(==, Py_EQ)
    ZV_CMPOP(!=, Py_NE)
#undef ZV_CMPOP

    friend Expr operator-(const Expr& a) {
        PyObject* r = PyNumber_Negative(a.ptr());
        if (!r) throw py::error_already_set();
        return Expr(py::reinterpret_steal<py::object>(r));
    }
    friend Expr pow(const Expr& a, const Expr& b) {  // a ** b
        PyObject* r = PyNumber_Power(a.ptr(), b.ptr(), Py_None);
        if (!r) throw py::error_already_set();
        return Expr(py::reinterpret_steal<py::object>(r));
    }
    friend Expr abs(const Expr& a) {
        PyObject* r = PyNumber_Absolute(a.ptr());
        if (!r) throw py::error_already_set();
        return Expr(py::reinterpret_steal<py::object>(r));
    }

private:
    py::object o_;
};

// Look a name up in a module namespace at call time (then builtins), as Python code would.
inline Expr global(py::handle module, const char* name) {
    PyObject* g = PyModule_GetDict(module.ptr());  // borrowed
    if (!g) throw py::error_already_set();
    PyObject* hit = PyDict_GetItemString(g, name);  // borrowed
    if (hit) return Expr(py::reinterpret_borrow<py::object>(hit));
    PyObject* b = PyEval_GetBuiltins();  // borrowed; the builtins of the running frame
    if (!b) b = PyModule_GetDict(py::module_::import("builtins").ptr());
    hit = PyDict_GetItemString(b, name);
    if (hit) return Expr(py::reinterpret_borrow<py::object>(hit));
    // A name the module resolves on first access (lazy.hpp). Asked after the builtins, which no
    // deferred name shadows, so looking a builtin up never pays for a failed attribute access.
    if (PyDict_GetItemString(g, "__getattr__")) {
        PyObject* value = PyObject_GetAttrString(module.ptr(), name);
        if (value) return Expr(py::reinterpret_steal<py::object>(value));
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

// The module a file defines, for call-time lookups of its globals (a user may rebind them). Set
// first thing in the module's init. The reference is never released: functions of the module
// may still run while the interpreter tears the module down.
class ModuleState {
public:
    void set(py::module_& m) {
        Py_INCREF(m.ptr());
        ptr_ = m.ptr();
    }
    py::module_ module() const { return py::reinterpret_borrow<py::module_>(ptr_); }
    PyObject* ptr() const { return ptr_; }
    Expr global(const char* name) const { return zv::global(ptr_, name); }

private:
    PyObject* ptr_ = nullptr;
};

// `from <module> import *`: fetch every name of its __all__ first, then bind them all.
inline void import_star(py::module_& into, const char* module) {
    py::object src = py::module_::import(module);
    // The names: __all__ as listed (read by index until it ends), else the public keys of __dict__.
    py::object names;
    bool skip_private = false;
    if (py::hasattr(src, "__all__")) {
        names = src.attr("__all__");
    } else if (py::hasattr(src, "__dict__")) {
        PyObject* keys = PyMapping_Keys(src.attr("__dict__").ptr());
        if (!keys) throw py::error_already_set();
        names = py::reinterpret_steal<py::object>(keys);
        skip_private = true;
    } else {
        raise(PyExc_ImportError, "from-import-* object has no __dict__ and no __all__");
    }
    // Every value is fetched before any is bound, so a missing name binds nothing. A name the
    // source resolves on first access stays deferred here too: reading it imports nothing now.
    py::set deferred = deferred_names(src);
    py::list later;
    py::dict fetched;
    for (Py_ssize_t pos = 0;; ++pos) {
        PyObject* item = PySequence_GetItem(names.ptr(), pos);
        if (!item) {
            if (!PyErr_ExceptionMatches(PyExc_IndexError)) throw py::error_already_set();
            PyErr_Clear();
            break;
        }
        py::object name = py::reinterpret_steal<py::object>(item);
        if (skip_private && PyUnicode_Check(name.ptr()) && PyUnicode_GetLength(name.ptr()) > 0 &&
            PyUnicode_READ_CHAR(name.ptr(), 0) == '_')
            continue;
        if (deferred.contains(name)) {
            later.append(name);
            continue;
        }
        PyObject* value = PyObject_GetAttr(src.ptr(), name.ptr());
        if (!value) throw py::error_already_set();
        fetched[name] = py::reinterpret_steal<py::object>(value);
    }
    for (auto item : fetched)
        if (PyObject_SetAttr(into.ptr(), item.first.ptr(), item.second.ptr()) < 0) throw py::error_already_set();
    if (later.empty()) return;
    Lazy lazy(into);
    for (auto name : later) lazy.forward(py::reinterpret_borrow<py::object>(name), src);
}

}  // namespace zv

namespace pybind11::detail {
// Expr passes to Python calls as the object it holds.
template <>
struct type_caster<zv::Expr> {
    PYBIND11_TYPE_CASTER(zv::Expr, const_name("object"));
    bool load(handle src, bool) {
        value = zv::Expr(reinterpret_borrow<object>(src));
        return true;
    }
    static handle cast(const zv::Expr& e, return_value_policy, handle) { return e.obj().inc_ref(); }
};
}  // namespace pybind11::detail

// ---------------------------------------------------------------------------------------------
// ZV_MODULE(name, m): PYBIND11_MODULE, except that an exception raised while the module loads
// reaches the importer as it was raised (a NameError stays a NameError) instead of being wrapped
// in ImportError("initialization failed"), as a module written in Python would fail.
#if PYBIND11_VERSION_MAJOR >= 3
#define ZV_MODULE(name, variable)                                                                    \
    PYBIND11_MODULE_PYINIT(name)                                                                     \
    static void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_&);                         \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                       \
        try {                                                                                        \
            ::pybind11::detail::ensure_internals();                                                  \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                        \
            if (!::pybind11::detail::get_cached_module(m.attr("__spec__").attr("name"))) {           \
                PYBIND11_CONCAT(pybind11_init_, name)(m);                                            \
                ::pybind11::detail::cache_completed_module(m);                                       \
            }                                                                                        \
            return 0;                                                                                \
        } catch (::pybind11::error_already_set & e) {                                                \
            e.restore();                                                                             \
        } catch (const std::exception& e) {                                                          \
            ::pybind11::set_error(PyExc_ImportError, e.what());                                      \
        }                                                                                            \
        return -1;                                                                                   \
    }                                                                                                \
    void PYBIND11_CONCAT(pybind11_init_, name)(::pybind11::module_ & variable)
#else
#define ZV_MODULE(name, variable) PYBIND11_MODULE(name, variable)
#endif
