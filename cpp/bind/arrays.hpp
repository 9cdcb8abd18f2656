// Arrays taken from Python. numpy hands over views whose data is not aligned for their type (a
// view into a byte buffer at an odd offset); the kernels read through typed pointers, where such
// a read is undefined, so a misaligned array is copied once, here, before any kernel sees it.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace zv {
namespace py = pybind11;

inline bool is_aligned(const py::array& a) {
    return (a.flags() & py::detail::npy_api::NPY_ARRAY_ALIGNED_) != 0;
}

// `a` itself when its data is aligned, else an aligned copy with the same values and type.
inline py::array aligned(py::array a) {
    if (is_aligned(a)) return a;
    return py::module_::import("numpy").attr("array")(a, py::arg("copy") = true);
}

}  // namespace zv
