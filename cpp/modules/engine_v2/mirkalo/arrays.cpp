// zelvanto.engine_v2.mirkalo: what a loaded frame becomes once, for the walk to read by position.
#include "mirkalo.hpp"

namespace zv::mirkalo {

py::dict instance_dict(py::handle self) { return self.attr("__dict__"); }

// The cache is keyed by the frame's identity (the entry tuple keeps the frame alive), which
// costs no hashing of factor nodes on the hot path.
py::object frame_key(py::handle frame) { return py::reinterpret_steal<py::object>(PyLong_FromVoidPtr(frame.ptr())); }

// The arrays already built for this very frame, if any.
std::optional<Arrays> cached_arrays(py::handle self, py::handle frame) {
    py::dict d = instance_dict(self);
    PyObject* cache = PyDict_GetItemString(d.ptr(), keys::kArrays);
    if (!cache) return std::nullopt;
    PyObject* hit = PyDict_GetItemWithError(cache, frame_key(frame).ptr());
    if (!hit) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::nullopt;
    }
    py::tuple t = py::reinterpret_borrow<py::tuple>(hit);
    return Arrays{py::reinterpret_borrow<py::object>(frame), t[1].cast<py::array>(), t[2].cast<py::dict>()};
}

// The arrays of a frame, built on first use.
Arrays arrays_for(py::handle self, py::object frame) {
    if (auto hit = cached_arrays(self, frame)) return *hit;
    py::dict d = instance_dict(self);
    if (!d.contains(keys::kArrays)) d[keys::kArrays] = py::dict();
    py::dict cache = d[keys::kArrays];
    // Frames are read by position against the context's dates: put them on those dates first.
    py::object index = self.attr("index");
    py::object aligned = frame;
    if (!frame.attr("index").attr("equals")(index).cast<bool>()) aligned = frame.attr("reindex")(index);
    py::array values = aligned.attr("to_numpy")();
    // each column's dates one after another is all the readers need: a view whose columns lie
    // apart (a block of a wider array) is read in place
    if (values.ndim() != 2 || values.strides(0) != values.itemsize() || values.strides(1) < 0 ||
        values.strides(1) % values.itemsize() != 0)
        values = M->np.attr("asfortranarray")(values);
    // the labels as one list: iterating an Index of strings converts them one call at a time
    py::dict columns = zv::first_positions(aligned.attr("columns").attr("tolist")());
    cache[frame_key(frame)] = py::make_tuple(frame, values, columns);
    return Arrays{frame, values, columns};
}

bool plain_numeric(const py::array& a) {
    char k = a.dtype().kind();
    return (k == 'f' || k == 'i' || k == 'u' || k == 'b') && a.ndim() == 2;
}

}  // namespace zv::mirkalo
