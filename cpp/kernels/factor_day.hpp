// One analysis date of the one-call factor analysis: long-short factor return, IC, quantile
// groups by first-rank cut, group means, turnover against the previous date's groups and the IC
// of the factor against returns compounded over the following holding periods. Pure C++.
//
// Reductions follow the libraries the results are checked against: pandas' NaN-skipping mean
// and sum (pairwise, NaN read as 0), numpy's plain sum (pairwise, NaN propagates), scipy's
// correlations (kernels/ic.hpp) and pandas' quantile cut (kernels/quantile.hpp).
#pragma once

#include "kernels/ic.hpp"
#include "kernels/quantile.hpp"
#include "kernels/stats.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zv::kernels::day {

inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// numpy's pairwise sum, NaN propagating.
inline double plain_sum(const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(x[i])) return nan;
    return zv::kernels::pairwise_nansum(x, n) + 0.0;
}

// numpy's mean of a list: NaN when empty or when any value is NaN.
inline double plain_mean(const std::vector<double>& v) {
    if (v.empty()) return nan;
    return plain_sum(v.data(), v.size()) / static_cast<double>(v.size());
}

// Average ranks (1-based, ties share their mean rank) of v, through one sort of (value, position)
// pairs: the same ranks as the index sort of kernels/ic.hpp, with less indirection.
inline void average_ranks(const std::vector<double>& v, std::vector<double>& out,
                          std::vector<std::pair<double, std::uint32_t>>& sorted) {
    const std::size_t n = v.size();
    sorted.resize(n);
    for (std::size_t i = 0; i < n; ++i) sorted[i] = {v[i], static_cast<std::uint32_t>(i)};
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.resize(n);
    std::size_t i = 0;
    while (i < n) {
        std::size_t j = i + 1;
        while (j < n && sorted[j].first == sorted[i].first) ++j;
        const double rank = 0.5 * static_cast<double>(i + 1 + j);
        for (std::size_t k = i; k < j; ++k) out[sorted[k].second] = rank;
        i = j;
    }
}

// Correlation of the pairs where both sides are present; (NaN, NaN) below two pairs. `op`
// multiplies the factor values (the sign of a factor whose small values are the good ones).
// The factor side's ranks are kept and reused while the set of pairs stays the same, as it
// does across the lags of one date's decay.
struct PairScratch {
    std::vector<double> x, y, rx, ry;
    std::vector<std::uint8_t> mask, ranked_mask;
    std::vector<std::pair<double, std::uint32_t>> sorted;
    const double* ranked_for = nullptr;
    double ranked_op = 0.0;
    CorrWorkspace ws;
};
inline Corr paired_correlation(const double* f, const double* r, std::size_t n, bool rank, double op,
                               PairScratch& s) {
    s.x.clear();
    s.y.clear();
    s.mask.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(f[i]) || std::isnan(r[i])) continue;
        s.mask[i] = 1;
        s.x.push_back(f[i] * op);
        s.y.push_back(r[i]);
    }
    const std::size_t m = s.x.size();
    if (m < 2) return Corr{};
    if (!rank) return correlate(s.x, s.y, false, s.ws);
    Corr out;
    if (is_constant(s.x) || is_constant(s.y)) return out;
    if (!(s.ranked_for == f && s.ranked_op == op && s.ranked_mask == s.mask)) {
        average_ranks(s.x, s.rx, s.sorted);
        s.ranked_for = f;
        s.ranked_op = op;
        s.ranked_mask = s.mask;
    }
    average_ranks(s.y, s.ry, s.sorted);
    // as kernels/ic.hpp: numpy's corrcoef form on ranks, Student t with m - 2 degrees of freedom
    const double rho = corrcoef_r(s.rx, s.ry);
    out.coef = rho;
    const double dof = static_cast<double>(m) - 2.0;
    double ratio = dof / ((rho + 1.0) * (1.0 - rho));
    if (!(ratio > 0.0)) ratio = ratio < 0.0 ? 0.0 : ratio;
    out.pvalue = t_two_sided(rho * std::sqrt(ratio), dof);
    return out;
}

inline std::size_t count_pairs(const double* f, const double* r, std::size_t n) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += !std::isnan(f[i]) && !std::isnan(r[i]);
    return c;
}

// Return of the portfolio weighted by the demeaned factor values over their absolute sum
// (negated when `negate`); stocks without a factor value carry no weight. A weighted stock
// without a return makes the result NaN; no weight at all gives 0.
inline double factor_return(const double* f, const double* r, std::size_t n, bool negate) {
    const double mean = nanmean(f, n);
    std::vector<double> dev(n);
    for (std::size_t i = 0; i < n; ++i) dev[i] = f[i] - mean;
    std::vector<double> absdev(n);
    for (std::size_t i = 0; i < n; ++i) absdev[i] = std::fabs(dev[i]);
    const double scale = pairwise_nansum(absdev.data(), n);
    std::vector<double> prod;
    prod.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        double w = dev[i] / scale;
        if (negate) w = -w;
        if (std::isnan(w)) continue;
        prod.push_back(w * r[i]);
    }
    return plain_sum(prod.data(), prod.size());
}

// Ranks 1..m of the non-NaN values, ties broken by position (earlier first) in either direction.
inline void rank_first(const double* x, std::size_t n, bool ascending, double* out,
                       std::vector<std::pair<double, std::uint32_t>>& sorted) {
    sorted.clear();
    for (std::size_t j = 0; j < n; ++j) {
        out[j] = nan;
        if (!std::isnan(x[j])) sorted.emplace_back(ascending ? x[j] : -x[j], static_cast<std::uint32_t>(j));
    }
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return a.first < b.first || (!(b.first < a.first) && a.second < b.second);
    });
    for (std::size_t i = 0; i < sorted.size(); ++i) out[sorted[i].second] = static_cast<double>(i + 1);
}

// Quantile group (0 .. q-1) of every stock with a factor value: ranks 1..m by value with ties in
// position order (descending when !ascending), cut into q equal-frequency groups. -1: no group.
// Returns false when the cut is impossible (q < 1, or repeated edges).
struct CutScratch {
    std::vector<std::pair<double, std::uint32_t>> sorted;
    std::vector<double> ranks, cut;
    std::vector<double> levels;
    std::size_t levels_for = 0;
    QcutScratch q;
};
inline bool quantile_groups(const double* f, std::size_t n, long long q, bool ascending, std::vector<int>& group,
                            CutScratch& s) {
    group.assign(n, -1);
    if (q < 1) return false;
    const auto bins = static_cast<std::size_t>(q);
    s.ranks.resize(n);
    rank_first(f, n, ascending, s.ranks.data(), s.sorted);
    if (s.levels_for != bins) {
        s.levels = qcut_levels(bins);
        s.levels_for = bins;
    }
    s.cut.resize(n);
    if (!qcut_row(s.ranks.data(), n, bins, true, s.levels, s.cut.data(), s.q)) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(s.cut[i])) group[i] = static_cast<int>(s.cut[i]) - 1;
    return true;
}

// Mean return of each group's members (NaN-skipping; NaN when no member has a return) and
// whether the group has members at all.
inline void group_means(const std::vector<int>& group, const double* r, std::size_t q, std::vector<double>& mean,
                        std::vector<std::uint8_t>& has_members) {
    std::vector<std::vector<double>> members(q);
    for (std::size_t i = 0; i < group.size(); ++i)
        if (group[i] >= 0 && static_cast<std::size_t>(group[i]) < q) members[group[i]].push_back(r[i]);
    mean.assign(q, nan);
    has_members.assign(q, 0);
    for (std::size_t g = 0; g < q; ++g) {
        if (members[g].empty()) continue;
        has_members[g] = 1;
        mean[g] = nanmean(members[g].data(), members[g].size());
    }
}

// Share of each non-empty group's members (sorted ids) that were not in the same group before;
// a group absent before counts as entirely new.
inline double turnover(const std::vector<std::int64_t>& now, const std::vector<std::int64_t>* before) {
    if (now.empty()) return nan;
    std::size_t fresh = 0;
    for (std::int64_t id : now)
        if (!before || !std::binary_search(before->begin(), before->end(), id)) ++fresh;
    return static_cast<double>(fresh) / static_cast<double>(now.size());
}

// Returns compounded over consecutive holding periods: rows row0 .. row0+lags-1 of the returns
// matrix R (nrows x ncols, column-major) for the stocks' columns `col` (-1: no column). Out is
// lags x n, row-major. A missing period stays missing and the product carries on past it.
inline void compound_returns(const double* R, std::size_t nrows, const std::int64_t* col, std::size_t n,
                             std::size_t row0, std::size_t lags, std::vector<double>& out) {
    out.assign(lags * n, nan);
    for (std::size_t i = 0; i < n; ++i) {
        if (col[i] < 0) continue;
        const double* c = R + static_cast<std::size_t>(col[i]) * nrows;
        double prod = nan;
        for (std::size_t j = 0; j < lags && row0 + j < nrows; ++j) {
            const double v = c[row0 + j];
            if (std::isnan(v)) continue;
            prod = std::isnan(prod) ? 1.0 + v : prod * (1.0 + v);
            out[j * n + i] = prod - 1.0;
        }
    }
}

}  // namespace zv::kernels::day
