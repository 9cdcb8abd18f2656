// Equal-frequency buckets of one row of values (NaN left out, infinities kept), reproducing the
// quantile cut of the dataframe library bit for bit: the same quantile levels, the same linear
// interpolation (including the NaN edges that infinities produce) and the same edge search.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zv::kernels {

// Quantile levels 0 .. 1 for `bins` buckets: k * (1 / bins), the last exactly 1, each nudged up
// by one ulp when bins * level does not give back k (so no edge falls just below a whole index).
inline std::vector<double> qcut_levels(size_t bins) {
    std::vector<double> q(bins + 1);
    const double step = 1.0 / static_cast<double>(bins);
    for (size_t k = 0; k <= bins; ++k) q[k] = static_cast<double>(k) * step;
    q[bins] = 1.0;
    for (size_t k = 0; k <= bins; ++k)
        if (static_cast<double>(bins) * q[k] != static_cast<double>(k)) q[k] = std::nextafter(q[k], 1.0);
    return q;
}

// a + (b - a) * t, computed from the nearer end as the array library does.
inline double lerp_quantile(double a, double b, double t) {
    const double diff = b - a;
    double r = a + diff * t;
    if (t >= 0.5) r = b - diff * (1.0 - t);
    return r;
}

// NaN sorts after every number; this is the order the edge search assumes.
inline bool nan_last_less(double a, double b) { return a < b || (b != b && a == a); }

struct QcutScratch {
    std::vector<double> values;
    std::vector<double> edges;
};

// Buckets of x[0..n) into out as labels 1..bins (bins..1 when !ascending); NaN where the value
// is missing or falls outside the edges. Returns false, leaving out untouched, when the cut
// is impossible because two edges repeat (bins >= 2).
inline bool qcut_row(const double* x, size_t n, size_t bins, bool ascending, const std::vector<double>& levels,
                     double* out, QcutScratch& s) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 1. The sorted non-missing values.
    s.values.clear();
    for (size_t j = 0; j < n; ++j)
        if (!std::isnan(x[j])) s.values.push_back(x[j]);
    std::sort(s.values.begin(), s.values.end());
    const size_t m = s.values.size();

    // 2. Edges: linear interpolation at virtual index (m - 1) * level; at or past the last index
    // both neighbours are the last value and the weight is index + 1.
    s.edges.assign(bins + 1, nan);
    if (m > 0) {
        const double last = static_cast<double>(m - 1);
        for (size_t k = 0; k <= bins; ++k) {
            const double v = last * levels[k];
            double prev_idx;
            double a, b;
            if (v >= last) {
                prev_idx = -1.0;
                a = b = s.values[m - 1];
            } else {
                prev_idx = std::floor(v);
                const size_t p = static_cast<size_t>(prev_idx);
                a = s.values[p];
                b = s.values[p + 1];
            }
            s.edges[k] = lerp_quantile(a, b, v - prev_idx);
        }
    }

    // 3. Repeated edges (NaN equal to NaN, -0.0 equal to 0.0) make the cut fail.
    if (bins >= 2) {
        std::vector<double> u(s.edges);
        std::sort(u.begin(), u.end(), nan_last_less);
        for (size_t k = 1; k < u.size(); ++k) {
            const bool both_nan = std::isnan(u[k]) && std::isnan(u[k - 1]);
            if (both_nan || u[k] == u[k - 1]) return false;
        }
    }

    // 4. Left-side binary search of each value in the edges, in column order. The bounds carry
    // over from the previous key as the array library's search does; this only matters when NaN
    // edges leave the edge list unsorted, and then it decides the result.
    const size_t len = bins + 1;
    size_t min_idx = 0, max_idx = len;
    double last_key = n > 0 ? x[0] : 0.0;
    for (size_t j = 0; j < n; ++j) {
        const double key = x[j];
        if (nan_last_less(last_key, key)) {
            max_idx = len;
        } else {
            min_idx = 0;
            max_idx = (max_idx < len) ? max_idx + 1 : len;
        }
        last_key = key;
        while (min_idx < max_idx) {
            const size_t mid = min_idx + ((max_idx - min_idx) >> 1);
            if (nan_last_less(s.edges[mid], key))
                min_idx = mid + 1;
            else
                max_idx = mid;
        }
        size_t id = min_idx;
        if (key == s.edges[0]) id = 1;  // the lowest value belongs to the first bucket
        if (std::isnan(key) || id == 0 || id == len) {
            out[j] = nan;
        } else {
            out[j] = static_cast<double>(ascending ? id : bins + 1 - id);
        }
    }
    return true;
}

}  // namespace zv::kernels
