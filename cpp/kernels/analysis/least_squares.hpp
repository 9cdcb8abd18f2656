// Least-squares residuals of one cross-section regressed on group dummies (industries) and further
// regressors (styles, market value), without an intercept, rows with a missing value left out.
// Both the neutralize function and the step engine's neutralization call this.
//
// The dummies never enter the solver as dense columns: by the Frisch-Waugh-Lovell theorem the
// residual of y on [dummies, X] equals the residual of the group-demeaned y on the group-demeaned
// X, so only X goes to the least-squares solver (minimum norm, so a rank-deficient design gives
// the pseudo-inverse residual). That keeps a cross-section of thousands of instruments and dozens
// of industries at the cost of its few real regressors.
#pragma once

#include "kernels/regression.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zv::kernels::analysis {

// Which rows take part: those where y and every regressor are finite, or merely not NaN (an
// infinity then spoils the whole fit, as it does in a plain solver).
enum class RowRule { finite, not_nan };

// y: n values. x: n rows by k columns, column-major. group: n codes in [0, groups) or -1 for a
// row without a group (its dummy row is all zero). out (n values) receives the residual at the
// rows that take part and NaN elsewhere. Returns the number of rows that took part.
inline std::size_t group_demeaned_residuals(const double* y, const double* x, std::size_t n, std::size_t k,
                                            const std::int64_t* group, std::size_t groups, double* out,
                                            RowRule rule = RowRule::finite) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double eps = std::numeric_limits<double>::epsilon();
    std::vector<std::uint8_t> keep(n);
    std::size_t m = 0;
    for (std::size_t r = 0; r < n; ++r) {
        auto usable = [rule](double v) { return rule == RowRule::finite ? std::isfinite(v) : !std::isnan(v); };
        bool ok = usable(y[r]);
        for (std::size_t c = 0; ok && c < k; ++c) ok = usable(x[c * n + r]);
        keep[r] = ok;
        m += ok;
        out[r] = nan;
    }
    if (m == 0) return 0;

    // Work on copies: y and the columns of x, demeaned within each group over the kept rows.
    std::vector<double> yw(y, y + n), xw(x, x + n * k);
    if (group && groups > 0) {
        std::vector<double> sum(groups);
        std::vector<std::size_t> count(groups);
        auto demean = [&](double* v) {
            std::fill(sum.begin(), sum.end(), 0.0);
            std::fill(count.begin(), count.end(), 0);
            for (std::size_t r = 0; r < n; ++r)
                if (keep[r] && group[r] >= 0) {
                    sum[static_cast<std::size_t>(group[r])] += v[r];
                    ++count[static_cast<std::size_t>(group[r])];
                }
            for (std::size_t g = 0; g < groups; ++g)
                if (count[g]) sum[g] /= static_cast<double>(count[g]);
            for (std::size_t r = 0; r < n; ++r)
                if (keep[r] && group[r] >= 0) v[r] -= sum[static_cast<std::size_t>(group[r])];
        };
        demean(yw.data());
        for (std::size_t c = 0; c < k; ++c) {
            double* col = xw.data() + c * n;
            double before = 0.0, after = 0.0;
            for (std::size_t r = 0; r < n; ++r)
                if (keep[r]) before = std::max(before, std::fabs(col[r]));
            demean(col);
            for (std::size_t r = 0; r < n; ++r)
                if (keep[r]) after = std::max(after, std::fabs(col[r]));
            // A column the dummies already span leaves only rounding behind: it is no regressor
            // (the solver scales columns to unit length and would take the rounding for one).
            if (after <= before * static_cast<double>(m) * eps)
                for (std::size_t r = 0; r < n; ++r) col[r] = 0.0;
        }
    }

    if (k == 0) {
        for (std::size_t r = 0; r < n; ++r)
            if (keep[r]) out[r] = yw[r];
        return m;
    }
    std::vector<double> coef(k);
    LstsqWorkspace ws;
    lstsq_min_norm(xw.data(), n, k, 1, static_cast<std::ptrdiff_t>(n), keep.data(), yw.data(), 1, coef.data(), out,
                   1, ws);
    return m;
}

}  // namespace zv::kernels::analysis
