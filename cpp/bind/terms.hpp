// Terms: factor formulas written in C++ that build in the interpreter's order of evaluation.
//
// C++ leaves the order of function arguments and of an operator's operands open, so a formula
// written with `Expr` may look up the names of its arguments before the operator's own name, or
// build the right operand first. Where the order shows (which unbound name a NameError reports,
// which side effect comes first), a formula is written with `Term`s instead: each term only
// records what to do, and running the whole term does it as Python would: the callee is looked
// up before its arguments, arguments go from left to right and the left operand of an infix
// operation before the right one.
//
// Names resolve at run time in the namespace given to `resolve_names_in` (then the builtins),
// one namespace per extension module: each module has its own copy of this header.
#pragma once

#include "bind/toolkit.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace zv {

inline py::handle& term_namespace() {
    static py::handle module;
    return module;
}
inline void resolve_names_in(py::handle module) { term_namespace() = module; }

struct Term {
    std::function<py::object()> run;

    Term(int v) : run([v] { return py::object(py::int_(v)); }) {}        // NOLINT(implicit): ints stay ints
    Term(double v) : run([v] { return py::object(py::float_(v)); }) {}  // NOLINT(implicit)
    // An object already at hand (an argument, a node built earlier): nothing to look up.
    Term(py::object v) : run([v = std::move(v)] { return v; }) {}  // NOLINT(implicit)
    explicit Term(std::function<py::object()> r) : run(std::move(r)) {}
};

// A global name, looked up when the term runs.
inline Term name_term(const char* name) {
    return Term([name] { return py::object(global(term_namespace(), name)); });
}

// A call of the global `name` with the given arguments.
template <typename... Ts>
Term op(const char* name, const Ts&... args) {
    std::vector<Term> terms{Term(args)...};
    return Term([name, terms = std::move(terms)] {
        py::object callee = global(term_namespace(), name);
        py::tuple values(terms.size());
        for (size_t i = 0; i < terms.size(); ++i) values[i] = terms[i].run();
        PyObject* r = PyObject_Call(callee.ptr(), values.ptr(), nullptr);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
}

// Run a term now: a named intermediate of a formula is one node, built where it is defined and
// reused wherever its name stands.
inline Term build(const Term& t) { return Term(t.run()); }

template <typename Fn>
Term infix(const Term& a, const Term& b, Fn fn) {
    return Term([a, b, fn] {
        py::object left = a.run();
        py::object right = b.run();
        PyObject* r = fn(left.ptr(), right.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
}

inline Term operator+(const Term& a, const Term& b) { return infix(a, b, PyNumber_Add); }
inline Term operator-(const Term& a, const Term& b) { return infix(a, b, PyNumber_Subtract); }
inline Term operator*(const Term& a, const Term& b) { return infix(a, b, PyNumber_Multiply); }
inline Term operator/(const Term& a, const Term& b) { return infix(a, b, PyNumber_TrueDivide); }
inline Term operator&(const Term& a, const Term& b) { return infix(a, b, PyNumber_And); }
inline Term operator|(const Term& a, const Term& b) { return infix(a, b, PyNumber_Or); }
// a ** b
inline Term pow(const Term& a, const Term& b) {
    return infix(a, b, [](PyObject* x, PyObject* y) { return PyNumber_Power(x, y, Py_None); });
}

#define ZV_TERM_CMPOP(op_, code)                                                                  \
    inline Term operator op_(const Term& a, const Term& b) {                                      \
        return infix(a, b, [](PyObject* x, PyObject* y) { return PyObject_RichCompare(x, y, code); }); \
    }
ZV_TERM_CMPOP(<, Py_LT)
ZV_TERM_CMPOP(<=, Py_LE)
ZV_TERM_CMPOP(>, Py_GT)
ZV_TERM_CMPOP(>=, Py_GE)
ZV_TERM_CMPOP(==, Py_EQ)
ZV_TERM_CMPOP(!=, Py_NE)
#undef ZV_TERM_CMPOP

}  // namespace zv
