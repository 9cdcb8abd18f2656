// Least-squares residuals of one date's cross-section on industry indicators and style exposures,
// without a constant, for the neutralisation step.
//
// The indicator columns never enter the solver: regressing on a complete set of group dummies
// equals demeaning within the groups (Frisch-Waugh-Lovell), so only the style columns go to a
// Householder QR with column pivoting. Directions whose pivot falls below a relative tolerance are
// left out, which gives the same residual as a pseudo-inverse solution of a rank-deficient design.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zv::kernels {

// y: n values; x: n x k column-major; group: n codes (-1: no indicator) or null. A row takes part
// where y and every column of x are not NaN (and, with `need_group`, its code is set). out gets
// the residual there and NaN elsewhere. Returns the number of rows that took part.
inline std::size_t step_residuals(const double* y, const double* x, std::size_t n, std::size_t k,
                                  const std::int64_t* group, std::size_t groups, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<std::size_t> rows;
    for (std::size_t r = 0; r < n; ++r) {
        out[r] = nan;
        bool ok = !std::isnan(y[r]);
        for (std::size_t c = 0; ok && c < k; ++c) ok = !std::isnan(x[c * n + r]);
        if (ok) rows.push_back(r);
    }
    const std::size_t m = rows.size();
    if (m == 0) return 0;
    std::vector<double> yw(m), xw(m * k);
    for (std::size_t q = 0; q < m; ++q) {
        yw[q] = y[rows[q]];
        for (std::size_t c = 0; c < k; ++c) xw[c * m + q] = x[c * n + rows[q]];
    }
    std::vector<double> scale(k, 0.0);
    for (std::size_t c = 0; c < k; ++c)
        for (std::size_t q = 0; q < m; ++q) scale[c] = std::max(scale[c], std::fabs(xw[c * m + q]));

    // 1. indicators: demean within each group
    if (group && groups > 0) {
        std::vector<double> sum(groups);
        std::vector<std::size_t> count(groups);
        auto demean = [&](double* v) {
            std::fill(sum.begin(), sum.end(), 0.0);
            std::fill(count.begin(), count.end(), 0);
            for (std::size_t q = 0; q < m; ++q) {
                const std::int64_t g = group[rows[q]];
                if (g >= 0) {
                    sum[static_cast<std::size_t>(g)] += v[q];
                    ++count[static_cast<std::size_t>(g)];
                }
            }
            for (std::size_t g = 0; g < groups; ++g)
                if (count[g]) sum[g] /= static_cast<double>(count[g]);
            for (std::size_t q = 0; q < m; ++q) {
                const std::int64_t g = group[rows[q]];
                if (g >= 0) v[q] -= sum[static_cast<std::size_t>(g)];
            }
        };
        demean(yw.data());
        for (std::size_t c = 0; c < k; ++c) demean(xw.data() + c * m);
    }
    // 2. style columns: pivoted Householder QR, then remove y's projection on the kept directions
    const double eps = std::numeric_limits<double>::epsilon();
    std::vector<double> norm2(k), taus;
    std::vector<std::size_t> perm(k);
    for (std::size_t c = 0; c < k; ++c) {
        perm[c] = c;
        double s = 0.0;
        for (std::size_t q = 0; q < m; ++q) s += xw[c * m + q] * xw[c * m + q];
        norm2[c] = s;
        // a column the indicators already span leaves rounding only: no regressor
        if (std::sqrt(s) <= scale[c] * static_cast<double>(m) * eps * 8.0) norm2[c] = 0.0;
    }
    const std::size_t steps = std::min(m, k);
    double first = 0.0;
    std::size_t rank = 0;
    for (std::size_t j = 0; j < steps; ++j) {
        std::size_t best = j;
        for (std::size_t c = j + 1; c < k; ++c)
            if (norm2[perm[c]] > norm2[perm[best]]) best = c;
        std::swap(perm[j], perm[best]);
        double* col = xw.data() + perm[j] * m;
        double ss = 0.0;
        for (std::size_t q = j; q < m; ++q) ss += col[q] * col[q];
        const double nrm = std::sqrt(ss);
        if (j == 0) first = nrm;
        if (!(nrm > 0.0) || nrm <= first * 1e-12 || norm2[perm[j]] == 0.0) break;
        const double alpha = col[j];
        const double beta = -std::copysign(nrm, alpha);
        const double v0 = alpha - beta;
        for (std::size_t q = j + 1; q < m; ++q) col[q] /= v0;
        col[j] = 1.0;
        const double tau = (beta - alpha) / beta;
        auto reflect = [&](double* v) {
            double w = 0.0;
            for (std::size_t q = j; q < m; ++q) w += col[q] * v[q];
            w *= tau;
            for (std::size_t q = j; q < m; ++q) v[q] -= w * col[q];
        };
        for (std::size_t c = j + 1; c < k; ++c) {
            double* other = xw.data() + perm[c] * m;
            reflect(other);
            double s = 0.0;
            for (std::size_t q = j + 1; q < m; ++q) s += other[q] * other[q];
            if (norm2[perm[c]] != 0.0) norm2[perm[c]] = s;
        }
        reflect(yw.data());
        taus.push_back(tau);
        rank = j + 1;
    }
    // residual = Q (0, (Q'y)[rank:]) : zero the fitted part, reflect back in reverse order
    for (std::size_t j = 0; j < rank; ++j) yw[j] = 0.0;
    for (std::size_t jj = rank; jj-- > 0;) {
        const double* col = xw.data() + perm[jj] * m;
        double w = 0.0;
        for (std::size_t q = jj; q < m; ++q) w += col[q] * yw[q];
        w *= taus[jj];
        for (std::size_t q = jj; q < m; ++q) yw[q] -= w * col[q];
    }
    for (std::size_t q = 0; q < m; ++q) out[rows[q]] = yw[q];
    return m;
}

}  // namespace zv::kernels
