// Rules on a caller's frames that both analysis roads (the step engine and the one-call
// analysis) apply alike, so that one frame is accepted or refused by both.
#pragma once

#include "bind/toolkit.hpp"

#include <string>

namespace zv::frame_rules {

// Columns are instruments: a repeated one would be counted twice in every cross-section and
// cannot be aligned with its returns. `name` is the argument the frame was given as. A ValueError,
// and the package's user error.
inline void refuse_duplicate_columns(const py::object& frame, const std::string& name) {
    py::object columns = frame.attr("columns");
    if (!zv::truthy(columns.attr("has_duplicates"))) return;
    py::list repeated = columns[columns.attr("duplicated")()].attr("unique")().attr("tolist")();
    zv::raise(zv::import_from("zelvanto.exception", "InvalidUserArgument"),
              zv::format("{}: duplicate order_book_id columns {}", name, repeated));
}

}  // namespace zv::frame_rules
