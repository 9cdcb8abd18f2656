// Returns of factor portfolios: forward returns from a growth index, quantile-group returns and
// turnover, and the factor-weighted long-short book, one date at a time (the one-call analysis)
// or over staggered holding levels of a date-by-instrument matrix (the step engine). Both build
// on the same weights and the same definition of turnover (the share of a group's members that
// were not in it at the last rebalance).
//
// Reductions follow the libraries the results are checked against: pandas' NaN-skipping mean
// and sum (pairwise, NaN read as 0) and numpy's plain sum (pairwise, NaN propagates).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/parallel_rows.hpp"
#include "kernels/stats.hpp"

namespace zv::kernels::analysis {

// numpy's pairwise sum, NaN propagating.
inline double plain_sum(const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(x[i])) return std::numeric_limits<double>::quiet_NaN();
    return pairwise_nansum(x, n) + 0.0;
}

// numpy's mean of a list: NaN when empty or when any value is NaN.
inline double plain_mean(const std::vector<double>& v) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    return plain_sum(v.data(), v.size()) / static_cast<double>(v.size());
}

// Share of `members` that are new to their group; a group with no members has none.
inline double turnover_share(std::size_t newcomers, std::size_t members) {
    if (members == 0) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(newcomers) / static_cast<double>(members);
}

// Growth index per column of a row-major (rows x cols) return matrix: the running product of
// (1 + r) down the rows, a missing return leaving the product unchanged. With `ffill` the missing
// cells take the last product above them (rows before the first valid return stay NaN);
// without it they stay NaN, as a skip-NaN cumulative product leaves them.
inline void growth_index(const double* ret, std::size_t rows, std::size_t cols, bool ffill, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t j = 0; j < cols; ++j) {
        double acc = nan;
        for (std::size_t i = 0; i < rows; ++i) {
            const double r = ret[i * cols + j];
            if (std::isnan(r)) {
                out[i * cols + j] = ffill ? acc : nan;
                continue;
            }
            acc = std::isnan(acc) ? (1.0 + r) : acc * (1.0 + r);
            out[i * cols + j] = acc;
        }
    }
}

// Forward return over `p` rows from a growth index: C[t + p] / C[t] - 1 (NaN outside the rows).
// A negative p looks backwards, as a shift by -p would.
inline void forward_return(const double* cum, std::size_t rows, std::size_t cols, std::int64_t p, double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto n = static_cast<std::int64_t>(rows);
    for (std::int64_t i = 0; i < n; ++i) {
        // compared before adding, so a huge p cannot overflow
        const bool inside = p >= 0 ? p < n - i : -p <= i;
        const std::int64_t s = inside ? i + p : 0;
        for (std::size_t j = 0; j < cols; ++j)
            out[i * cols + j] = inside ? cum[s * cols + j] / cum[i * cols + j] - 1.0 : nan;
    }
}

// Weights of the long-short book on one cross-section: the values less their mean over the sum
// of absolute deviations (negated when `negate`), NaN where a value is missing. Without two
// distinct values there is no book: every weight is NaN. Returns whether there is one.
inline bool demeaned_weights_row(const double* f, std::size_t n, bool negate, double* w) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double first = nan;
    bool seen = false, distinct = false;
    for (std::size_t i = 0; i < n && !distinct; ++i) {
        if (std::isnan(f[i])) continue;
        if (!seen) {
            first = f[i];
            seen = true;
        } else if (!(f[i] == first)) {
            distinct = true;
        }
    }
    if (!distinct) {
        std::fill(w, w + n, nan);
        return false;
    }
    const double mean = nanmean(f, n);
    for (std::size_t i = 0; i < n; ++i) w[i] = std::fabs(f[i] - mean);
    const double gross = pairwise_nansum(w, n);
    for (std::size_t i = 0; i < n; ++i) {
        const double v = (f[i] - mean) / gross;
        w[i] = negate ? -v : v;
    }
    return true;
}

// The same weights on every row of an N x M row-major matrix.
inline void demeaned_weights(const double* f, std::size_t N, std::size_t M, bool negate, double* w) {
    for (std::size_t t = 0; t < N; ++t) demeaned_weights_row(f + t * M, M, negate, w + t * M);
}

// One date's return of the long-short book; stocks without a factor value carry no weight. A
// weighted stock without a return makes the result NaN; no book at all gives 0.
inline double factor_return(const double* f, const double* r, std::size_t n, bool negate) {
    std::vector<double> w(n), prod;
    demeaned_weights_row(f, n, negate, w.data());
    prod.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(w[i])) prod.push_back(w[i] * r[i]);
    return plain_sum(prod.data(), prod.size());
}

// Mean return of each group's members (NaN-skipping; NaN when no member has a return) and
// whether the group has members at all.
inline void group_means(const std::vector<int>& group, const double* r, std::size_t q, std::vector<double>& mean,
                        std::vector<std::uint8_t>& has_members) {
    std::vector<std::vector<double>> members(q);
    for (std::size_t i = 0; i < group.size(); ++i)
        if (group[i] >= 0 && static_cast<std::size_t>(group[i]) < q) members[group[i]].push_back(r[i]);
    mean.assign(q, std::numeric_limits<double>::quiet_NaN());
    has_members.assign(q, 0);
    for (std::size_t g = 0; g < q; ++g) {
        if (members[g].empty()) continue;
        has_members[g] = 1;
        mean[g] = nanmean(members[g].data(), members[g].size());
    }
}

// Turnover of one group between two rebalances: the share of its members (sorted ids) that were
// not in it before; a group absent before counts as entirely new.
inline double turnover(const std::vector<std::int64_t>& now, const std::vector<std::int64_t>* before) {
    std::size_t fresh = 0;
    for (std::int64_t id : now)
        if (!before || !std::binary_search(before->begin(), before->end(), id)) ++fresh;
    return turnover_share(fresh, now.size());
}

// Returns compounded over consecutive holding periods: rows row0 .. row0+lags-1 of the returns
// matrix R (nrows x ncols, column-major) for the stocks' columns `col` (-1: no column). Out is
// lags x n, row-major. A missing period stays missing and the product carries on past it.
inline void compound_returns(const double* R, std::size_t nrows, const std::int64_t* col, std::size_t n,
                             std::size_t row0, std::size_t lags, std::vector<double>& out) {
    out.assign(lags * n, std::numeric_limits<double>::quiet_NaN());
    for (std::size_t i = 0; i < n; ++i) {
        if (col[i] < 0) continue;
        const double* c = R + static_cast<std::size_t>(col[i]) * nrows;
        double prod = std::numeric_limits<double>::quiet_NaN();
        for (std::size_t j = 0; j < lags && row0 + j < nrows; ++j) {
            const double v = c[row0 + j];
            if (std::isnan(v)) continue;
            prod = std::isnan(prod) ? 1.0 + v : prod * (1.0 + v);
            out[j * n + i] = prod - 1.0;
        }
    }
}

// Staggered holding levels of one period p over N dates and M instruments.
//   labels: N x M group per (date, instrument), -1 none (row 0 of the lagged factor has none)
//   cum:    N x M growth index (NaN where missing); the base of a window starting on row d is
//           cum[d - 1] (1 on row 0)
// For every group g and date t: the mean over the levels that hold a value of the level's
// per-date group return (ret_sum/ret_cnt), and the mean over the levels holding g of the
// turnover (to_sum/to_cnt). Arrays are G x N and accumulate across calls (a repeated period).
struct LevelAccumulator {
    std::vector<double> ret_sum, to_sum;
    std::vector<std::int64_t> ret_cnt, to_cnt;
    void reset(std::size_t groups, std::size_t dates) {
        ret_sum.assign(groups * dates, 0.0);
        to_sum.assign(groups * dates, 0.0);
        ret_cnt.assign(groups * dates, 0);
        to_cnt.assign(groups * dates, 0);
    }
};

inline void quantile_level(const std::int64_t* labels, const double* cum, std::size_t N, std::size_t M,
                           std::size_t G, std::size_t P, std::size_t lv, LevelAccumulator& acc);

// All levels of period p; levels are independent, so they are dealt out to `parts` parts run on
// the pool. The parts' sums are added in part order, so the result depends on `parts` alone.
inline void quantile_levels(const std::int64_t* labels, const double* cum, std::size_t N, std::size_t M,
                            std::size_t G, std::int64_t p, LevelAccumulator& acc, std::size_t parts = 1) {
    if (p < 1) return;
    const std::size_t P = static_cast<std::size_t>(p);
    const std::size_t levels = std::min(P, N > 0 ? N - 1 : 0);
    parts = std::max<std::size_t>(1, std::min(parts, levels));
    std::vector<LevelAccumulator> sums(parts);
    // One worker per part; worker w takes every parts-th level, so the sums never depend on timing
    // (nor on how many threads run them).
    const std::size_t part_cells = ((levels + parts - 1) / parts) * (N > 0 ? N : 1) * (M > 0 ? M : 1);
    parallel_rows(parts, part_cells, [&](std::size_t wb, std::size_t we) {
        for (std::size_t w = wb; w < we; ++w) {
            sums[w].reset(G, N);
            for (std::size_t lv = 1 + w; lv <= levels; lv += parts)
                quantile_level(labels, cum, N, M, G, P, lv, sums[w]);
        }
    });
    for (const auto& part : sums)
        for (std::size_t c = 0; c < G * N; ++c) {
            acc.ret_sum[c] += part.ret_sum[c];
            acc.ret_cnt[c] += part.ret_cnt[c];
            acc.to_sum[c] += part.to_sum[c];
            acc.to_cnt[c] += part.to_cnt[c];
        }
}

inline void quantile_level(const std::int64_t* labels, const double* cum, std::size_t N, std::size_t M,
                           std::size_t G, std::size_t P, std::size_t lv, LevelAccumulator& acc) {
    std::vector<double> gsum(G), V(G), filled(G);
    std::vector<std::int64_t> gcnt(G), members(G), newcomers(G);
    std::vector<char> has_filled(G);
    std::vector<std::int64_t> prev_window(G);
    {
        // Level dates: rows whose window's rebalance row holds at least one label.
        std::fill(has_filled.begin(), has_filled.end(), 0);
        std::fill(prev_window.begin(), prev_window.end(), -1);
        std::size_t position = 0;  // position of the date in the level's date list
        for (std::size_t t = lv; t < N; ++t) {
            const std::size_t d = lv + P * ((t - lv) / P);
            const std::int64_t* lab = labels + d * M;
            std::fill(gsum.begin(), gsum.end(), 0.0);
            std::fill(gcnt.begin(), gcnt.end(), 0);
            std::fill(members.begin(), members.end(), 0);
            std::size_t total = 0;
            for (std::size_t i = 0; i < M; ++i) {
                const std::int64_t g = lab[i];
                if (g < 0 || static_cast<std::size_t>(g) >= G) continue;
                ++members[g];
                ++total;
                const double base = d == 0 ? 1.0 : cum[(d - 1) * M + i];
                const double growth = cum[t * M + i] / base;
                if (!std::isnan(growth)) {
                    gsum[g] += growth;
                    ++gcnt[g];
                }
            }
            if (total == 0) continue;  // not a date of this level
            // Turnover changes only where a window starts; the other dates of a window add 0.
            if (t == d) {
                std::fill(newcomers.begin(), newcomers.end(), 0);
                for (std::size_t i = 0; i < M; ++i) {
                    const std::int64_t g = lab[i];
                    if (g < 0 || static_cast<std::size_t>(g) >= G) continue;
                    const std::int64_t pw = prev_window[g];
                    if (pw >= 0 && labels[static_cast<std::size_t>(pw) * M + i] != g) ++newcomers[g];
                }
            }
            for (std::size_t g = 0; g < G; ++g) {
                if (members[g] == 0) continue;
                double turnover = 0.0;
                if (t == d && prev_window[g] >= 0)
                    turnover = turnover_share(static_cast<std::size_t>(newcomers[g]), static_cast<std::size_t>(members[g]));
                acc.to_sum[g * N + t] += turnover;
                ++acc.to_cnt[g * N + t];
            }
            if (t == d)
                for (std::size_t g = 0; g < G; ++g)
                    if (members[g] > 0) prev_window[g] = static_cast<std::int64_t>(d);
            // Group returns: rebalance positions give the mean growth minus 1; the others the
            // change of the mean growth, a missing mean carrying the last one (change 0).
            for (std::size_t g = 0; g < G; ++g) {
                V[g] = (members[g] > 0 && gcnt[g] > 0) ? gsum[g] / static_cast<double>(gcnt[g])
                                                        : std::numeric_limits<double>::quiet_NaN();
            }
            for (std::size_t g = 0; g < G; ++g) {
                double value;
                const bool had = has_filled[g];
                const double before = filled[g];
                if (!std::isnan(V[g])) {
                    filled[g] = V[g];
                    has_filled[g] = 1;
                }
                if (position % P == 0) {
                    value = V[g] - 1.0;
                } else if (has_filled[g] && had && position > 0) {
                    value = filled[g] / before - 1.0;
                } else {
                    value = std::numeric_limits<double>::quiet_NaN();
                }
                if (!std::isnan(value)) {
                    acc.ret_sum[g * N + t] += value;
                    ++acc.ret_cnt[g * N + t];
                }
            }
            ++position;
        }
    }
}

// One period p of the factor-return analysis: the mean over its p staggered sub-portfolios of
// their per-date returns (NaN where no sub-portfolio has one). Weights and bases are those of
// the latest rebalance row, an instrument missing there keeping its earlier ones.
inline void factor_period_returns(const double* w, const double* cum, std::size_t N, std::size_t M, std::int64_t p,
                                  double* out) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> sum(N, 0.0);
    std::vector<std::int64_t> cnt(N, 0);
    std::vector<double> weight(M), base(M);
    const std::size_t P = p > 0 ? static_cast<std::size_t>(p) : 0;
    // Offsets from N on never trade: they earn 0 from row 1 on and still count in the mean.
    const std::size_t active = std::min(P, N > 0 ? N - 1 : 0);
    for (std::size_t t = 1; t < N; ++t) cnt[t] += static_cast<std::int64_t>(P - active);
    for (std::size_t lv = 1; lv <= active; ++lv) {
        std::fill(weight.begin(), weight.end(), nan);
        std::fill(base.begin(), base.end(), nan);
        double last_valid = nan;  // 1 + wr of the last row that had a usable value
        for (std::size_t t = 0; t < N; ++t) {
            const bool rebalance = t >= lv && (t - lv) % P == 0;
            if (rebalance) {
                for (std::size_t i = 0; i < M; ++i) {
                    const double wi = w[t * M + i];
                    if (!std::isnan(wi)) weight[i] = wi;
                    const double bi = t == 0 ? 1.0 : cum[(t - 1) * M + i];
                    if (!std::isnan(bi)) base[i] = bi;
                }
            }
            // wr: an idle book (no weight yet) earns 0; a held book without any usable product
            // has no return that day (instead of a spurious 0).
            bool holds = false, usable = false;
            double wr = 0.0;
            for (std::size_t i = 0; i < M; ++i) {
                if (std::isnan(weight[i])) continue;
                holds = true;
                const double term = weight[i] * (cum[t * M + i] / base[i] - 1.0);
                if (std::isnan(term)) continue;
                wr += term;
                usable = true;
            }
            if (holds && !usable) wr = nan;
            double change;
            if (t == 0) {
                change = nan;
            } else if (rebalance) {
                change = wr;
            } else {
                change = std::isnan(wr) || std::isnan(last_valid) ? nan : (1.0 + wr) / last_valid - 1.0;
            }
            if (!std::isnan(wr)) last_valid = 1.0 + wr;
            if (!std::isnan(change)) {
                sum[t] += change;
                ++cnt[t];
            }
        }
    }
    for (std::size_t t = 0; t < N; ++t) out[t] = cnt[t] ? sum[t] / static_cast<double>(cnt[t]) : nan;
}

}  // namespace zv::kernels::analysis
