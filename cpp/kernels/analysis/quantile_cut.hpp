// Quantile cuts of one cross-section. Each rule is named after what it does:
//   equal_frequency_cut       the dataframe library's quantile cut, bit for bit: the same quantile
//                             levels, linear interpolation (including the NaN edges infinities
//                             produce) and edge search; fails on repeated edges
//   first_rank_groups         first-come ranks cut by equal_frequency_cut, so ties never repeat
//                             an edge (the one-call analysis)
//   interpolated_edge_groups  groups from order-statistic edges, counting the edges below each
//                             value (the step engine's quantile labels)
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/analysis/ranks.hpp"

namespace zv::kernels::analysis {


// Quantile levels 0 .. 1 for `bins` buckets: k * (1 / bins), the last exactly 1, each nudged up
// by one ulp when bins * level does not give back k (so no edge falls just below a whole index).
inline std::vector<double> equal_frequency_levels(size_t bins) {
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

struct EqualFrequencyScratch {
    std::vector<double> values;
    std::vector<double> edges;
};

// Buckets of x[0..n) into out as labels 1..bins (bins..1 when !ascending); NaN where the value
// is missing or falls outside the edges. Returns false, leaving out untouched, when the cut
// is impossible because two edges repeat (bins >= 2).
// The cut itself, with s.values already holding the sorted non-missing values of x.
inline bool equal_frequency_cut_sorted(const double* x, size_t n, size_t bins, bool ascending,
                                       const std::vector<double>& levels, double* out, EqualFrequencyScratch& s) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const size_t m = s.values.size();

    // Edges: linear interpolation at virtual index (m - 1) * level; at or past the last index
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

    // Repeated edges (NaN equal to NaN, -0.0 equal to 0.0) make the cut fail.
    if (bins >= 2) {
        std::vector<double> u(s.edges);
        std::sort(u.begin(), u.end(), nan_last_less);
        for (size_t k = 1; k < u.size(); ++k) {
            const bool both_nan = std::isnan(u[k]) && std::isnan(u[k - 1]);
            if (both_nan || u[k] == u[k - 1]) return false;
        }
    }

    // Left-side binary search of each value in the edges, in column order. The bounds carry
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

inline bool equal_frequency_cut(const double* x, size_t n, size_t bins, bool ascending, const std::vector<double>& levels,
                     double* out, EqualFrequencyScratch& s) {
    // The sorted non-missing values.
    s.values.clear();
    for (size_t j = 0; j < n; ++j)
        if (!std::isnan(x[j])) s.values.push_back(x[j]);
    std::sort(s.values.begin(), s.values.end());
    return equal_frequency_cut_sorted(x, n, bins, ascending, levels, out, s);
}


// Scratch of the quantile cuts of first-come ranks.
struct FirstRankScratch {
    RankScratch sorted;
    std::vector<double> ranks, cut;
    std::vector<double> levels;
    std::size_t levels_for = 0;
    EqualFrequencyScratch q;
};
// The groups of first-come ranks `ranks` (1 .. m in some order, NaN for none) into `bins`
// equal-frequency groups; `group` holds -1 everywhere on entry.
inline bool groups_of_first_ranks(const double* ranks, std::size_t n, std::size_t bins, std::vector<int>& group,
                                  FirstRankScratch& s) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += !std::isnan(ranks[i]);
    if (s.levels_for != bins) {
        s.levels = equal_frequency_levels(bins);
        s.levels_for = bins;
    }
    s.cut.resize(n);
    // first-come ranks are 1 .. m without ties: their sorted values need no sort
    s.q.values.resize(m);
    for (size_t k = 0; k < m; ++k) s.q.values[k] = static_cast<double>(k + 1);
    if (!equal_frequency_cut_sorted(ranks, n, bins, true, s.levels, s.cut.data(), s.q)) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(s.cut[i])) group[i] = static_cast<int>(s.cut[i]) - 1;
    return true;
}

// Quantile group (0 .. q-1) of every value of f: first-come ranks 1..m (descending when
// !ascending), cut into q equal-frequency groups; -1 for no group. Returns false when the cut
// is impossible (q < 1, or repeated edges).
inline bool first_rank_groups(const double* f, std::size_t n, long long q, bool ascending, std::vector<int>& group,
                              FirstRankScratch& s) {
    group.assign(n, -1);
    if (q < 1) return false;
    s.ranks.resize(n);
    first_ranks(f, n, ascending, s.ranks.data(), s.sorted);
    return groups_of_first_ranks(s.ranks.data(), n, static_cast<std::size_t>(q), group, s);
}

// Group of each value of `arr` among q groups, as the interpolated order-statistic edges give it:
// l_k = k * (1/q) (l_q = 1), idx = l_k (n - 1), e_k = s[pos] + (s[pos+1] - s[pos]) * frac (the
// next order statistic wraps to s[0] at the top), e_0 lowered by 1; a value belongs to group
// i - 1 where i counts the edges strictly below it. Writes 0-based groups, -1 for NaN.
inline void interpolated_edge_groups(const double* arr, std::size_t len, std::int64_t q, std::int64_t* out,
                            std::vector<double>& sorted, std::vector<double>& edges) {
    sorted.clear();
    for (std::size_t i = 0; i < len; ++i) {
        out[i] = -1;
        if (!std::isnan(arr[i])) sorted.push_back(arr[i]);
    }
    const std::size_t n = sorted.size();
    if (n == 0 || q < 1) return;
    std::sort(sorted.begin(), sorted.end());
    edges.assign(static_cast<std::size_t>(q) + 1, 0.0);
    const double step = 1.0 / static_cast<double>(q);
    for (std::int64_t k = 0; k <= q; ++k) {
        const double level = k < q ? static_cast<double>(k) * step + 0.0 : 1.0;
        const double idx = level * static_cast<double>(n - 1);
        const double whole = std::floor(idx);
        const double frac = idx - whole;
        const auto pos = static_cast<std::size_t>(whole);
        const double lo = sorted[pos];
        const double hi = pos + 1 < n ? sorted[pos + 1] : sorted[0];
        edges[static_cast<std::size_t>(k)] = lo + (hi - lo) * frac;
    }
    edges[0] -= 1.0;
    for (std::size_t i = 0; i < len; ++i) {
        if (std::isnan(arr[i])) continue;
        const auto below = static_cast<std::int64_t>(
            std::lower_bound(edges.begin(), edges.end(), arr[i]) - edges.begin());  // edges < v
        // below is at least 1 (e_0 < min) and at most q (v <= max = e_q)
        out[i] = std::clamp<std::int64_t>(below - 1, 0, q - 1);
    }
}

}  // namespace zv::kernels::analysis
