// Date-by-instrument kernels of the quantile-return and factor-return analyses: row ranking,
// quantile labelling, staggered holding levels with group returns and turnover, and factor-
// weighted sub-portfolio returns. Matrices are row-major (dates x instruments).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <vector>

#include "parallel_rows.hpp"

namespace zv::kernels {

// Ranks 1..n of the non-NaN values of a row, ties in order of appearance ("first"); NaN stays.
inline void rank_first(const double* row, std::size_t n, bool ascending, double* out, std::vector<std::size_t>& idx) {
    idx.clear();
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = std::numeric_limits<double>::quiet_NaN();
        if (!std::isnan(row[i])) idx.push_back(i);
    }
    if (ascending)
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return row[a] < row[b]; });
    else
        std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return row[a] > row[b]; });
    for (std::size_t r = 0; r < idx.size(); ++r) out[idx[r]] = static_cast<double>(r + 1);
}

// Group of each value of `arr` among q groups, as the interpolated order-statistic edges give it:
// l_k = k * (1/q) (l_q = 1), idx = l_k (n - 1), e_k = s[pos] + (s[pos+1] - s[pos]) * frac (the
// next order statistic wraps to s[0] at the top), e_0 lowered by 1; a value belongs to group
// i - 1 where i counts the edges strictly below it. Writes 0-based groups, -1 for NaN.
inline void quantile_groups(const double* arr, std::size_t len, std::int64_t q, std::int64_t* out,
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

// All levels of period p; levels are independent, so they are dealt out to `threads` parts run on
// the pool. The parts' sums are added in part order, so the result depends on `threads` alone.
inline void quantile_levels(const std::int64_t* labels, const double* cum, std::size_t N, std::size_t M,
                            std::size_t G, std::int64_t p, LevelAccumulator& acc, std::size_t threads = 1) {
    if (p < 1) return;
    const std::size_t P = static_cast<std::size_t>(p);
    const std::size_t levels = std::min(P, N > 0 ? N - 1 : 0);
    threads = std::max<std::size_t>(1, std::min(threads, levels));
    std::vector<LevelAccumulator> parts(threads);
    auto run = [&](std::size_t w) {
        parts[w].reset(G, N);
        for (std::size_t lv = 1 + w; lv <= levels; lv += threads) quantile_level(labels, cum, N, M, G, P, lv, parts[w]);
    };
    zv::kernels::split_run(threads, threads, [&](std::size_t b, std::size_t e) {
        for (std::size_t w = b; w < e; ++w) run(w);
    });
    for (const auto& part : parts)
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
                    turnover = static_cast<double>(newcomers[g]) / static_cast<double>(members[g]);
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

// Per-date weights of the factor-return book from the lagged factor row: demeaned values over
// the sum of their absolute deviations; a row without two distinct values has none (NaN).
inline void demeaned_weights(const double* f, std::size_t N, std::size_t M, bool negate, double* w) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t t = 0; t < N; ++t) {
        const double* row = f + t * M;
        double* out = w + t * M;
        double sum = 0.0, first = nan;
        std::size_t cnt = 0;
        bool distinct = false;
        for (std::size_t i = 0; i < M; ++i) {
            if (std::isnan(row[i])) continue;
            if (cnt == 0)
                first = row[i];
            else if (!(row[i] == first))
                distinct = true;
            sum += row[i];
            ++cnt;
        }
        if (!distinct) {
            for (std::size_t i = 0; i < M; ++i) out[i] = nan;
            continue;
        }
        const double mean = sum / static_cast<double>(cnt);
        double gross = 0.0;
        for (std::size_t i = 0; i < M; ++i)
            if (!std::isnan(row[i])) gross += std::fabs(row[i] - mean);
        for (std::size_t i = 0; i < M; ++i) {
            const double v = std::isnan(row[i]) ? nan : (row[i] - mean) / gross;
            out[i] = negate ? -v : v;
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

}  // namespace zv::kernels
