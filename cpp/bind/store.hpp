// Whether a data client's function is still the embedded store's own. A module that may read the
// store through korvane's private paths does so only while the function the Parts call is
// korvane.api's own object (checked at call time, guards.hpp): a client or function a user put in
// its place is always asked through its public function.
#pragma once

#include "bind/guards.hpp"

namespace zv {

// `client.<name>` is korvane.api's `<name>` (korvane.api loaded, the attribute present on both).
inline bool is_store_function(py::handle client, const char* name) { return guards::same_as(client, "korvane.api", name); }

}  // namespace zv
