// NaN-aware statistics of one vector: mean, standard deviation, median, percentiles, and the
// scalar clip with pandas' rules. Pure C++, no Python.
//
// The reductions follow the libraries the analysis code is checked against: the mean sums with
// numpy's pairwise scheme (NaN counted as 0, as pandas does), the deviation is the two-pass
// sample form, the median averages the two middle values, percentiles use numpy's "linear"
// method with its symmetric interpolation.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace zv::kernels {

// numpy's pairwise summation (8 partial sums below 128 values, halves above), with every NaN
// read as 0. Keeping numpy's grouping keeps the mean equal to pandas' to the last bit.
inline double pairwise_nansum(const double* x, std::size_t n) {
    auto v = [](double a) { return std::isnan(a) ? 0.0 : a; };
    if (n < 8) {
        double res = -0.0;  // numpy starts from -0.0 so that an all -0.0 sum stays -0.0
        for (std::size_t i = 0; i < n; ++i) res += v(x[i]);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = v(x[j]);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += v(x[i + j]);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += v(x[i]);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_nansum(x, n2) + pairwise_nansum(x + n2, n - n2);
}

inline std::size_t count_valid(const double* x, std::size_t n) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += !std::isnan(x[i]);
    return c;
}

// True when at least two values are present and all of them are finite and exactly equal. A
// spread computed from such values is rounding noise (the mean of ten 0.3 is not 0.3), so callers
// test this before scaling by a standard deviation.
inline bool constant_values(const double* x, std::size_t n) {
    std::size_t count = 0;
    double first = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(x[i])) continue;
        if (!std::isfinite(x[i])) return false;
        if (count == 0) first = x[i];
        else if (x[i] != first) return false;
        ++count;
    }
    return count >= 2;
}

// Mean over the non-NaN values; NaN when there are none.
inline double nanmean(const double* x, std::size_t n) {
    std::size_t c = count_valid(x, n);
    if (c == 0) return std::numeric_limits<double>::quiet_NaN();
    return pairwise_nansum(x, n) / static_cast<double>(c);
}

// Standard deviation over the non-NaN values with divisor (count - ddof); NaN when the divisor
// is not positive. Two passes: the mean first, then the squared deviations from it.
inline double nanstd(const double* x, std::size_t n, int ddof = 1) {
    std::size_t c = count_valid(x, n);
    if (static_cast<double>(c) - ddof <= 0) return std::numeric_limits<double>::quiet_NaN();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) sum += x[i];
    const double mean = sum / static_cast<double>(c);
    double ss = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) {
            const double d = x[i] - mean;
            ss += d * d;
        }
    return std::sqrt(ss / (static_cast<double>(c) - ddof));
}

// The non-NaN values of x, in their order.
inline std::vector<double> valid_values(const double* x, std::size_t n) {
    std::vector<double> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) out.push_back(x[i]);
    return out;
}

// Median of `v` (no NaN inside), reordering it; NaN when empty. An even count averages the two
// middle values as (a + b) / 2, as numpy does.
inline double median_inplace(std::vector<double>& v) {
    const std::size_t n = v.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t mid = n / 2;
    std::nth_element(v.begin(), v.begin() + mid, v.end());
    const double hi = v[mid];
    if (n % 2 == 1) return hi;
    const double lo = *std::max_element(v.begin(), v.begin() + mid);
    return (lo + hi) / 2.0;
}

inline double nanmedian(const double* x, std::size_t n) {
    std::vector<double> v = valid_values(x, n);
    return median_inplace(v);
}

// numpy's interpolation between neighbours a and b at weight t: from the nearer end, so that
// t = 1 gives b exactly.
inline double lerp(double a, double b, double t) {
    const double d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

// Quantile q (0 <= q <= 1) of `v` (no NaN inside, sorted ascending) by numpy's "linear" method.
inline double quantile_sorted(const std::vector<double>& v, double q) {
    const std::size_t n = v.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const double virt = static_cast<double>(n - 1) * q;
    double prev = std::floor(virt);
    std::size_t i, j;
    if (virt >= static_cast<double>(n - 1)) {
        // past the last value: both neighbours are the last value (numpy's index -1)
        i = j = n - 1;
        prev = -1.0;
    } else {
        i = static_cast<std::size_t>(prev);
        j = i + 1;
    }
    return lerp(v[i], v[j], virt - prev);
}

// Quantiles of the non-NaN values of x, one per entry of qs (each within [0, 1]).
inline std::vector<double> nanquantiles(const double* x, std::size_t n, const std::vector<double>& qs) {
    std::vector<double> v = valid_values(x, n);
    std::sort(v.begin(), v.end());
    std::vector<double> out;
    out.reserve(qs.size());
    for (double q : qs) out.push_back(quantile_sorted(v, q));
    return out;
}

// Clip with pandas' scalar rules: a NaN bound leaves its side open, bounds given in descending
// order are used in ascending order, NaN values stay NaN.
inline void clip(const double* x, double* out, std::size_t n, double lower, double upper) {
    const bool has_lo = !std::isnan(lower), has_hi = !std::isnan(upper);
    if (has_lo && has_hi && upper < lower) std::swap(lower, upper);
    for (std::size_t i = 0; i < n; ++i) {
        double v = x[i];
        if (has_lo && v < lower) v = lower;
        if (has_hi && v > upper) v = upper;
        out[i] = v;
    }
}

}  // namespace zv::kernels
