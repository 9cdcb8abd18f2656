// Per-date statistics across instruments: one row of a dates-by-instruments matrix at a time.
// Infinities are left out of sums, means and deviations but keep their own cells infinite.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/nan.hpp"

namespace zv::kernels {

// out = x / sum(|finite x|) * to. A row without a finite value (or only zeros) divides by 0.
inline void scale_row(const double* x, size_t n, double to, double* out) {
    double sum = 0.0;
    for (size_t j = 0; j < n; ++j)
        if (std::isfinite(x[j])) sum += std::fabs(x[j]);
    for (size_t j = 0; j < n; ++j) out[j] = x[j] / sum * to;
}

// Mean of the finite values; NaN when there is none. `count` receives their number.
inline double finite_mean(const double* x, size_t n, size_t& count) {
    double sum = 0.0;
    count = 0;
    for (size_t j = 0; j < n; ++j)
        if (std::isfinite(x[j])) {
            sum += x[j];
            ++count;
        }
    if (!count) return kNaN;
    if (std::isfinite(sum)) return sum / static_cast<double>(count);
    // finite values whose running sum passed the largest double (1e308 + 1e308 - 1e308): added
    // again scaled by 2^-k, 2^k >= count, so no partial sum can overflow; the mean of finite
    // values is no larger than the largest of them, so scaling it back stays finite
    const int k = std::ilogb(static_cast<double>(count)) + 1;
    double scaled = 0.0;
    for (size_t j = 0; j < n; ++j)
        if (std::isfinite(x[j])) scaled += std::ldexp(x[j], -k);
    return std::ldexp(scaled / static_cast<double>(count), k);
}

inline void demean_row(const double* x, size_t n, double* out) {
    size_t count;
    const double mean = finite_mean(x, n, count);
    for (size_t j = 0; j < n; ++j) out[j] = x[j] - mean;
}

// (x - mean) / sample standard deviation, both over the finite values (two passes).
inline void zscore_row(const double* x, size_t n, double* out) {
    size_t count;
    const double mean = finite_mean(x, n, count);
    double ss = 0.0;
    for (size_t j = 0; j < n; ++j)
        if (std::isfinite(x[j])) {
            const double d = x[j] - mean;
            ss += d * d;
        }
    if (count >= 2 && !std::isfinite(ss)) {
        // deviations or their squares past the largest double (values near +-1e308 or 1e154):
        // all of it on the values scaled by 2^-k, where no square of a deviation can overflow
        const int k = 520 + std::ilogb(static_cast<double>(count));
        const double m = std::ldexp(mean, -k);
        ss = 0.0;
        for (size_t j = 0; j < n; ++j)
            if (std::isfinite(x[j])) {
                const double d = std::ldexp(x[j], -k) - m;
                ss += d * d;
            }
        const double sd = std::sqrt(ss / static_cast<double>(count - 1));
        for (size_t j = 0; j < n; ++j) out[j] = (std::ldexp(x[j], -k) - m) / sd;
        return;
    }
    const double sd = count >= 2 ? std::sqrt(ss / static_cast<double>(count - 1)) : kNaN;
    for (size_t j = 0; j < n; ++j) out[j] = (x[j] - mean) / sd;
}

// Group statistics of one row: group[j] in [0, ngroups) for every column.
struct GroupScratch {
    std::vector<double> sum;
    std::vector<size_t> count;
    std::vector<uint8_t> ever_empty;  // groups without a finite value on some row so far
    void reset(size_t ngroups) {
        if (ever_empty.size() != ngroups) ever_empty.assign(ngroups, 0);
        sum.assign(ngroups, 0.0);
        count.assign(ngroups, 0);
    }
};

inline void group_sums(const double* x, size_t n, const int32_t* group, GroupScratch& g) {
    for (size_t j = 0; j < n; ++j)
        if (std::isfinite(x[j])) {
            g.sum[group[j]] += x[j];
            ++g.count[group[j]];
        }
}

// Each finite value minus its group's mean of finite values; NaN and infinities become NaN.
// Groups without a finite value on the row are flagged in g.ever_empty.
inline void group_demean_row(const double* x, size_t n, const int32_t* group, size_t ngroups, double* out,
                             GroupScratch& g) {
    g.reset(ngroups);
    group_sums(x, n, group, g);
    for (size_t k = 0; k < ngroups; ++k)
        if (g.count[k] == 0) g.ever_empty[k] = 1;
    for (size_t j = 0; j < n; ++j) {
        const size_t k = group[j];
        out[j] = std::isfinite(x[j]) ? x[j] - g.sum[k] / static_cast<double>(g.count[k]) : kNaN;
    }
}

// Finite values kept; NaN and infinities replaced by their group's mean of finite values (NaN
// when the group has none on this row).
inline void group_fill_row(const double* x, size_t n, const int32_t* group, size_t ngroups, double* out,
                           GroupScratch& g) {
    g.reset(ngroups);
    group_sums(x, n, group, g);
    for (size_t j = 0; j < n; ++j) {
        const size_t k = group[j];
        if (std::isfinite(x[j]))
            out[j] = x[j];
        else
            out[j] = g.count[k] ? g.sum[k] / static_cast<double>(g.count[k]) : kNaN;
    }
}

}  // namespace zv::kernels
