// zelvanto._gluvet: the kernels of the recursive moving averages.
#include <pybind11/numpy.h>

#include <cstring>

#include "bind/guards.hpp"
#include "bind/toolkit.hpp"
#include "kernels/recursive.hpp"

namespace py = pybind11;

namespace {

// A one-dimensional buffer of doubles, in any stride, asked for as writable (the kernels never
// write to it, but a read-only one is refused with the buffer protocol's ValueError, as callers
// of these kernels expect). A refused buffer keeps the buffer protocol's error and text, then
// names the function's argument and its value (`function`, `param`).
class DoubleBuffer {
public:
    DoubleBuffer(py::handle obj, const char* function, const char* param) {
        auto refuse = [&](PyObject* type, const std::string& text) {
            std::string shown = py::repr(obj).cast<std::string>();
            if (shown.size() > 80) shown.replace(77, std::string::npos, "...");
            zv::raise(type, text + ": " + function + " got " + param + "=" + shown);
        };
        if (obj.is_none()) refuse(PyExc_TypeError, "a buffer of float64 values is required, not 'NoneType'");
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT | PyBUF_WRITABLE) != 0) {
            py::error_already_set e;
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw e;
            refuse(e.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError, py::str(e.value()));
        }
        held_ = true;
        if (view_.ndim != 1)
            refuse(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got " +
                                         std::to_string(view_.ndim) + ")");
        const char* f = view_.format ? view_.format : "B";
        if (*f == '@' || *f == '=' || *f == '<') ++f;  // native little-endian markers
        if (std::strcmp(f, "d") != 0 || view_.itemsize != sizeof(double))
            refuse(PyExc_ValueError, std::string("Buffer dtype mismatch, expected 'double' but got '") +
                                         (view_.format ? view_.format : "B") + "'");
    }
    DoubleBuffer(const DoubleBuffer&) = delete;
    DoubleBuffer& operator=(const DoubleBuffer&) = delete;
    ~DoubleBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    Py_ssize_t size() const { return view_.shape[0]; }
    zv::kernels::Strided<double> strided() const {
        return {static_cast<const char*>(view_.buf), view_.strides[0], view_.shape[0]};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace

ZV_MODULE(_gluvet, m) {
    py::options options;
    options.disable_function_signatures();

    m.attr("np") = py::module_::import("numpy");

    zv::make_function(m, {"dma", {zv::arg("s"), zv::arg("alpha")},
        [](zv::Args& a) -> py::object {
            DoubleBuffer s(a[0], "dma", "s");
            const double alpha = zv::real_argument(a[1], "dma", "alpha");
            py::array_t<double> result(s.size());
            double* out = result.mutable_data();
            zv::kernels::with_view(s.strided(), [&](const auto& sv) { zv::kernels::dma(sv, alpha, out); });
            return result;
        }, std::nullopt, zv::ArgStyle::Cython});

    zv::make_function(m, {"dma_array", {zv::arg("s"), zv::arg("alpha")},
        [](zv::Args& a) -> py::object {
            DoubleBuffer s(a[0], "dma_array", "s");
            DoubleBuffer alpha(a[1], "dma_array", "alpha");
            zv::require(s.size() == alpha.size());
            py::array_t<double> result(s.size());
            double* out = result.mutable_data();
            zv::kernels::with_view(s.strided(), [&](const auto& sv) {
                zv::kernels::with_view(alpha.strided(), [&](const auto& av) { zv::kernels::dma_array(sv, av, out); });
            });
            return result;
        }, std::nullopt, zv::ArgStyle::Cython});

    // the tree utilities recognise recursive averages by these objects
    py::object record = zv::import("zelvanto.utils").attr("_register");
    record("recursive", m.attr("dma"));
    record("recursive", m.attr("dma_array"));
    // what the engine's native walk stands in for, kept for it (bind/guards.hpp)
    zv::guards::keep(m, {"dma", "dma_array"});
}
