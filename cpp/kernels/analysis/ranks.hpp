// Ranks of one cross-section, the two ways the analyses need them: average ranks for rank
// correlation (ties share their mean rank, as scipy's rankdata) and first-come ranks for
// quantile cuts (ties broken by position, so equal values never straddle a bucket edge at random).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace zv::kernels::analysis {

using RankScratch = std::vector<std::pair<double, std::uint32_t>>;

// Average ranks 1..n of v (no NaN inside); out[i] is the rank of v[i].
inline void average_ranks(const double* v, std::size_t n, double* out, RankScratch& sorted) {
    sorted.resize(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = {v[i], static_cast<std::uint32_t>(i)};
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i + 1;
        while (j < n && sorted[j].first == sorted[i].first) ++j;
        const double rank = 0.5 * static_cast<double>(i + 1 + j);  // mean of i+1 .. j
        for (std::size_t k = i; k < j; ++k) out[sorted[k].second] = rank;
        i = j;
    }
}

inline void average_ranks(const std::vector<double>& v, std::vector<double>& out, RankScratch& sorted) {
    out.resize(v.size());
    average_ranks(v.data(), v.size(), out.data(), sorted);
}

// Ranks 1..m of the non-NaN values of x, ties in order of appearance in either direction;
// NaN stays NaN.
inline void first_ranks(const double* x, std::size_t n, bool ascending, double* out, RankScratch& sorted) {
    sorted.clear();
    for (std::size_t j = 0; j < n; ++j) {
        out[j] = std::numeric_limits<double>::quiet_NaN();
        if (!std::isnan(x[j])) sorted.emplace_back(ascending ? x[j] : -x[j], static_cast<std::uint32_t>(j));
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
    });
    for (std::size_t i = 0; i < sorted.size(); ++i) out[sorted[i].second] = static_cast<double>(i + 1);
}

}  // namespace zv::kernels::analysis
