// One ascending order of a date's factor values, shared by everything the one-call analysis
// ranks on that date: the first-come ranks of its quantile cut (either direction) and the
// average ranks of the factor side of its IC and of every decay lag (any subset of the stocks,
// either sign). Sorting once and walking the order gives the very ranks a sort per use gives.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <vector>

#include "kernels/analysis/correlation.hpp"
#include "kernels/analysis/quantile_cut.hpp"
#include "kernels/analysis/ranks.hpp"

namespace zv::kernels::analysis {

struct FactorOrder {
    const double* f = nullptr;
    std::size_t n = 0;
    std::vector<std::uint32_t> order;  // positions of the non-NaN values by (value, position)
    std::vector<double> first;         // first-come ranks of the ascending order
    RankScratch scratch;
};

// The order of f[0..n): the ascending first-come ranks, inverted.
inline void factor_order(const double* f, std::size_t n, FactorOrder& o) {
    o.f = f;
    o.n = n;
    o.first.resize(n);
    first_ranks(f, n, true, o.first.data(), o.scratch);
    std::size_t m = 0;
    for (std::size_t j = 0; j < n; ++j) m += !std::isnan(o.first[j]);
    o.order.assign(m, 0);
    for (std::size_t j = 0; j < n; ++j)
        if (!std::isnan(o.first[j])) o.order[static_cast<std::size_t>(o.first[j]) - 1] = static_cast<std::uint32_t>(j);
}

// Calls visit(begin, end) for each run of equal values in the order, lowest values first, or
// highest first with `reversed` (within a run, positions stay ascending).
template <typename Visit>
inline void equal_runs(const FactorOrder& o, bool reversed, Visit&& visit) {
    const std::size_t m = o.order.size();
    auto value = [&](std::size_t q) { return o.f[o.order[q]]; };
    if (!reversed) {
        for (std::size_t i = 0; i < m;) {
            std::size_t j = i + 1;
            while (j < m && value(j) == value(i)) ++j;
            visit(i, j);
            i = j;
        }
    } else {
        for (std::size_t j = m; j > 0;) {
            std::size_t i = j - 1;
            while (i > 0 && value(i - 1) == value(j - 1)) --i;
            visit(i, j);
            j = i;
        }
    }
}

// Quantile group (0 .. q-1, -1 for none) of each value, as first_rank_groups gives it.
inline bool ordered_rank_groups(const FactorOrder& o, long long q, bool ascending, std::vector<int>& group,
                                FirstRankScratch& s) {
    const std::size_t n = o.n;
    group.assign(n, -1);
    if (q < 1) return false;
    if (ascending) {
        s.ranks = o.first;
    } else {
        s.ranks.assign(n, std::numeric_limits<double>::quiet_NaN());
        double rank = 0.0;
        equal_runs(o, true, [&](std::size_t i, std::size_t j) {
            for (std::size_t k = i; k < j; ++k) s.ranks[o.order[k]] = ++rank;
        });
    }
    return groups_of_first_ranks(s.ranks.data(), n, static_cast<std::size_t>(q), group, s);
}

// Average ranks (1 .. members) of f * sign over the positions with keep[j], written at those
// positions: ties share their mean rank, as average_ranks gives on the gathered values.
inline void ordered_average_ranks(const FactorOrder& o, const std::uint8_t* keep, bool negate, double* out) {
    std::size_t seen = 0;
    equal_runs(o, negate, [&](std::size_t i, std::size_t j) {
        std::size_t c = 0;
        for (std::size_t k = i; k < j; ++k) c += keep[o.order[k]] != 0;
        if (!c) return;
        const double rank = 0.5 * static_cast<double>(seen + 1 + seen + c);  // mean of seen+1 .. seen+c
        for (std::size_t k = i; k < j; ++k)
            if (keep[o.order[k]]) out[o.order[k]] = rank;
        seen += c;
    });
}

// paired_correlation(o.f, r, n, rank, op, s) with the factor side ranked from the order (op is
// +1 or -1).
inline Corr ordered_paired_correlation(const FactorOrder& o, const double* r, bool rank, double op, PairScratch& s,
                                       std::vector<double>& by_position) {
    const double* f = o.f;
    const std::size_t n = o.n;
    if (!rank) return paired_correlation(f, r, n, rank, op, s);
    if (!gather_pairs(f, r, n, op, s)) return Corr{};
    by_position.resize(n);
    ordered_average_ranks(o, s.mask.data(), op < 0, by_position.data());
    s.rx.clear();
    for (std::size_t i = 0; i < n; ++i)
        if (s.mask[i]) s.rx.push_back(by_position[i]);
    average_ranks(s.y, s.ry, s.sorted);
    return spearman_of_ranks(s.rx, s.ry);
}

}  // namespace zv::kernels::analysis
