// Ranks of one cross-section, the two ways the analyses need them: average ranks for rank
// correlation (ties share their mean rank, as scipy's rankdata) and first-come ranks for
// quantile cuts (ties broken by position, so equal values never straddle a bucket edge at random).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/order.hpp"

namespace zv::kernels::analysis {

using RankScratch = zv::kernels::OrderScratch;

// Average ranks 1..n of v (no NaN inside: a NaN is left out of the ranking and gets NaN);
// out[i] is the rank of v[i]. out must not overlap v.
inline void average_ranks(const double* v, std::size_t n, double* out, RankScratch& s) {
    const std::size_t count = stable_order(v, n, true, s);
    if (count != n)
        for (std::size_t i = 0; i < n; ++i) out[i] = std::numeric_limits<double>::quiet_NaN();
    const std::uint32_t* idx = s.index.data();
    for_each_tie_run(v, s, count, [&](std::size_t b, std::size_t e) {
        const double rank = 0.5 * static_cast<double>(b + 1 + e);  // mean of b+1 .. e
        for (std::size_t k = b; k < e; ++k) out[idx[k]] = rank;
    });
}

inline void average_ranks(const std::vector<double>& v, std::vector<double>& out, RankScratch& s) {
    out.resize(v.size());
    average_ranks(v.data(), v.size(), out.data(), s);
}

// Ranks 1..m of the non-NaN values of x, ties in order of appearance in either direction;
// NaN stays NaN. Returns m.
inline std::size_t first_ranks(const double* x, std::size_t n, bool ascending, double* out, RankScratch& s) {
    for (std::size_t j = 0; j < n; ++j) out[j] = std::numeric_limits<double>::quiet_NaN();
    const std::size_t count = stable_order(x, n, ascending, s);
    const std::uint32_t* idx = s.index.data();
    for (std::size_t i = 0; i < count; ++i) out[idx[i]] = static_cast<double>(i + 1);
    return count;
}

}  // namespace zv::kernels::analysis
