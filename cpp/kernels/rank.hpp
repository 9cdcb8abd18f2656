// Ranking of one row of values, NaN left out, with the tie rules of a spreadsheet-style rank.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace zv::kernels {

enum class RankMethod { Average, Min, Max, First, Dense };

// Ranks the non-NaN values of x[0..n) (infinities are ordinary values) into out; NaN stays NaN.
// Ties follow `method`; "first" breaks them by position, earlier first, in either direction.
// With pct the rank is divided by the number of values (by the number of distinct values for
// Dense). `sorted` is scratch space reused across rows.
inline void rank_row(const double* x, size_t n, RankMethod method, bool ascending, bool pct, double* out,
                     std::vector<std::pair<double, uint32_t>>& sorted) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    sorted.clear();
    for (size_t j = 0; j < n; ++j) {
        double v = x[j];
        if (std::isnan(v)) {
            out[j] = nan;
            continue;
        }
        // Descending order is ascending order of the negated value; the index keeps ties in
        // column order both ways. -0.0 and 0.0 compare equal and so tie.
        sorted.emplace_back(ascending ? v : -v, static_cast<uint32_t>(j));
    }
    const size_t count = sorted.size();
    if (count == 0) return;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
    });

    size_t dense = 0;
    for (size_t s = 0; s < count;) {
        size_t e = s + 1;
        while (e < count && sorted[e].first == sorted[s].first) ++e;
        ++dense;
        for (size_t i = s; i < e; ++i) {
            double r;
            switch (method) {
                case RankMethod::Average: {
                    // positions s+1 .. e summed, as an exact integer, over the group size
                    long long sum = static_cast<long long>(s + 1 + e) * static_cast<long long>(e - s) / 2;
                    r = static_cast<double>(sum) / static_cast<double>(e - s);
                    break;
                }
                case RankMethod::Min: r = static_cast<double>(s + 1); break;
                case RankMethod::Max: r = static_cast<double>(e); break;
                case RankMethod::First: r = static_cast<double>(i + 1); break;
                case RankMethod::Dense: default: r = static_cast<double>(dense); break;
            }
            out[sorted[i].second] = r;
        }
        s = e;
    }
    if (pct) {
        const double denom = static_cast<double>(method == RankMethod::Dense ? dense : count);
        for (const auto& p : sorted) out[p.second] /= denom;
    }
}

}  // namespace zv::kernels
