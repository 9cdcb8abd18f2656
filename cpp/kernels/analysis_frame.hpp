// Date-by-instrument kernels of the analysis frame: growth index and forward returns.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zv::kernels {

// Growth index per column of a row-major (rows x cols) return matrix: the running product of
// (1 + r) down the rows, a missing return leaving the product unchanged. With `ffill` the missing
// cells take the last product above them (rows before the first valid return stay NaN);
// without it they stay NaN, as a skip-NaN cumulative product leaves them.
inline void growth_index(const double* ret, std::size_t rows, std::size_t cols, bool ffill, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t j = 0; j < cols; ++j) {
        double acc = nan;
        for (std::size_t i = 0; i < rows; ++i) {
            const double r = ret[i * cols + j];
            if (std::isnan(r)) {
                out[i * cols + j] = ffill ? acc : nan;
                continue;
            }
            acc = std::isnan(acc) ? (1.0 + r) : acc * (1.0 + r);
            out[i * cols + j] = acc;
        }
    }
}

// Forward return over `p` rows from a growth index: C[t + p] / C[t] - 1 (NaN outside the rows).
// A negative p looks backwards, as a shift by -p would.
inline void forward_return(const double* cum, std::size_t rows, std::size_t cols, std::int64_t p, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto n = static_cast<std::int64_t>(rows);
    for (std::int64_t i = 0; i < n; ++i) {
        // compared before adding, so a huge p cannot overflow
        const bool inside = p >= 0 ? p < n - i : -p <= i;
        const std::int64_t s = inside ? i + p : 0;
        for (std::size_t j = 0; j < cols; ++j)
            out[i * cols + j] = inside ? cum[s * cols + j] / cum[i * cols + j] - 1.0 : nan;
    }
}

}  // namespace zv::kernels
