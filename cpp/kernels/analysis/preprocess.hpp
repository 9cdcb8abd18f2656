// Preprocessing of one cross-section of factor values: the clipping bounds of the three
// winsorizing rules and the z-score. The winsorize module and the one-call analysis's native
// per-date path both use these, so a date preprocessed either way gets the same numbers.
//
// The reductions are the ones the dataframe library applies to a Series: the mean sums
// pairwise (numpy), the standard deviation in two sequential passes (bottleneck).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "kernels/stats.hpp"

namespace zv::kernels::analysis {

struct Bounds {
    double lower, upper;
};

// mean -+ n sample standard deviations. Equal values have no outliers: their rounded mean and
// deviation would move them all, so they get open bounds.
inline Bounds std_bounds(const double* v, std::size_t len, double n) {
    if (constant_values(v, len)) return {-HUGE_VAL, HUGE_VAL};
    double mean = nanmean(v, len), sd = nanstd(v, len, 1);
    // Finite values whose sum or squares overflow still have a finite mean and deviation:
    // take them on the values scaled by a power of two to below 1 (exact), then scale back.
    if (!std::isfinite(mean) || std::isinf(sd)) {
        double peak = 0.0;
        bool finite = true;
        for (std::size_t i = 0; i < len; ++i)
            if (!std::isnan(v[i])) {
                finite = finite && std::isfinite(v[i]);
                peak = std::max(peak, std::abs(v[i]));
            }
        if (finite && peak > 0.0) {
            int e;
            std::frexp(peak, &e);
            std::vector<double> y(v, v + len);
            for (double& d : y) d = std::ldexp(d, -e);
            mean = std::ldexp(nanmean(y.data(), len), e);
            sd = std::ldexp(nanstd(y.data(), len, 1), e);
        }
    }
    return {mean - sd * n, mean + sd * n};
}

// median -+ n raw median absolute deviations (no normal-consistency factor).
inline Bounds mad_bounds(const double* v, std::size_t len, double n) {
    const double median = nanmedian(v, len);
    std::vector<double> dev = valid_values(v, len);
    for (double& d : dev) d = std::abs(d - median);
    // |x - NaN| is NaN: drop it again as the NaN-skipping median would
    dev.erase(std::remove_if(dev.begin(), dev.end(), [](double d) { return std::isnan(d); }), dev.end());
    const double mad = median_inplace(dev);
    return {median - mad * n, median + mad * n};
}

// The left and right quantiles (fractions in [0, 1]) of the non-NaN values: with NaN included,
// one missing instrument would make both bounds NaN and leave the cross-section unclipped.
inline Bounds percentile_bounds(const double* v, std::size_t len, double left, double right) {
    const std::vector<double> b = nanquantiles(v, len, {left, right});
    return {b[0], b[1]};
}

// z-score in place: (x - mean) / std; equal values or a zero deviation leave every present value
// at 0 (and missing values missing), an undefined deviation (fewer than two values) every value
// missing.
inline void zscore(double* v, std::size_t len) {
    const double sd = constant_values(v, len) ? 0.0 : nanstd(v, len, 1);
    if (sd != 0.0) {
        const double mean = nanmean(v, len);
        for (std::size_t i = 0; i < len; ++i) v[i] = (v[i] - mean) / sd;
        return;
    }
    for (std::size_t i = 0; i < len; ++i)
        if (!std::isnan(v[i])) v[i] = 0.0;
}

}  // namespace zv::kernels::analysis
