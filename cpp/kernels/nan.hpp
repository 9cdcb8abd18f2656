// The missing-value constant shared by kernels that may be included together.
#pragma once

#include <limits>

namespace zv::kernels {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace zv::kernels
