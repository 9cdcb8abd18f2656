// Correlations of the factor analyses: Pearson and Spearman coefficients with two-sided p-values,
// for one set of pairs, per group of rows (an industry) and per date of a date-by-instrument grid
// (the IC and each decay lag). Both analysis pipelines call these, so a coefficient never depends
// on which pipeline computed it.
//
// The coefficients and p-values follow scipy.stats.pearsonr / spearmanr: Pearson's p-value is
// the beta distribution of r under the null (a = b = n/2 - 1), Spearman's the Student t with
// n - 2 degrees of freedom; both reduce to a regularized incomplete beta function.
#pragma once

#include "kernels/nan.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "kernels/analysis/ranks.hpp"
#include "kernels/parallel_rows.hpp"

namespace zv::kernels::analysis {

using zv::kernels::kNaN;

// Continued fraction of the incomplete beta function (modified Lentz).
inline double betacf(double a, double b, double x) {
    constexpr int kMaxIter = 100000;
    constexpr double kEps = 1e-16;
    constexpr double kTiny = 1e-300;
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    if (std::fabs(d) < kTiny) d = kTiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= kMaxIter; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < kEps) break;
    }
    return h;
}

// lnΓ(x) less Stirling's leading terms (x - 1/2) ln x - x + ln √(2π), for x >= 10: the series to
// x^-13, whose next term is below 1e-16 there.
inline double stirling_rest(double x) {
    const double r = 1.0 / x, r2 = r * r;
    return r * (1.0 / 12 - r2 * (1.0 / 360 - r2 * (1.0 / 1260 - r2 * (1.0 / 1680 - r2 * (1.0 / 1188 -
                r2 * (691.0 / 360360 - r2 * (1.0 / 156)))))));
}

// ln B(a, b). Past 10 the log-gammas are in the thousands and their sum would lose the last
// twelve digits, so there Stirling's large terms are combined before anything is added.
inline double log_beta(double a, double b) {
    if (a < b) std::swap(a, b);
    if (a < 10.0) return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b);
    // ln Γ(a) - ln Γ(a + b) = -(a - 1/2) ln(1 + b/a) - b ln(a + b) + b + rest(a) - rest(a + b)
    const double tail = -(a - 0.5) * std::log1p(b / a) + stirling_rest(a) - stirling_rest(a + b);
    if (b < 10.0) return std::lgamma(b) + tail - b * std::log(a + b) + b;
    constexpr double kLogRootTwoPi = 0.91893853320467274178;
    return kLogRootTwoPi + tail + b * std::log(b / (a + b)) - 0.5 * std::log(b) + stirling_rest(b);
}

// Regularized incomplete beta I_x(a, b) for a, b > 0 and 0 <= x <= 1, given y = 1 - x as well
// (a caller that can form y without the rounding of 1 - x keeps the digits of a tail near 1).
inline double betainc(double a, double b, double x, double y) {
    if (std::isnan(a) || std::isnan(b) || std::isnan(x) || std::isnan(y) || a <= 0.0 || b <= 0.0) return kNaN;
    if (x <= 0.0) return 0.0;
    if (y <= 0.0) return 1.0;
    const double log_x = x > 0.5 ? std::log1p(-y) : std::log(x);
    const double log_y = y > 0.5 ? std::log1p(-x) : std::log(y);
    const double bt = std::exp(a * log_x + b * log_y - log_beta(a, b));
    // The fraction converges fast on this side of the mean; use symmetry on the other.
    if (x < (a + 1.0) / (a + b + 2.0)) return bt * betacf(a, b, x) / a;
    return 1.0 - bt * betacf(b, a, y) / b;
}

inline double betainc(double a, double b, double x) { return betainc(a, b, x, 1.0 - x); }

// Two-sided p-value of Student's t with `dof` degrees of freedom: 2 * sf(|t|).
inline double t_two_sided(double t, double dof) {
    if (std::isnan(t) || !(dof > 0.0)) return kNaN;
    if (std::isinf(t)) return 0.0;
    const double tt = t * t;
    if (std::isinf(tt)) return 0.0;
    return std::min(1.0, betainc(0.5 * dof, 0.5, dof / (dof + tt), tt / (dof + tt)));
}

// Two-sided p-value of Pearson's r over n pairs: 2 * min(cdf, sf) of Beta(n/2-1, n/2-1) on (-1, 1).
inline double pearson_p(double r, std::size_t n) {
    if (std::isnan(r)) return kNaN;
    if (n == 2) return 1.0;
    const double ab = 0.5 * static_cast<double>(n) - 1.0;
    const double p = 2.0 * betainc(ab, ab, 0.5 * (1.0 - std::fabs(r)));
    return std::min(1.0, p);
}

inline bool is_constant(const std::vector<double>& v) {
    for (std::size_t i = 1; i < v.size(); ++i)
        if (!(v[i] == v[0])) return false;
    return true;
}

// Means and centred sums of squares and cross products (two passes).
struct CentredSums {
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
};
inline CentredSums centred_sums(const std::vector<double>& x, const std::vector<double>& y) {
    const std::size_t n = x.size();
    double mx = 0.0, my = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= static_cast<double>(n);
    my /= static_cast<double>(n);
    CentredSums s;
    for (std::size_t i = 0; i < n; ++i) {
        const double dx = x[i] - mx, dy = y[i] - my;
        s.sxx += dx * dx;
        s.syy += dy * dy;
        s.sxy += dx * dy;
    }
    return s;
}

// Pearson coefficient of two equally long vectors (two-pass, centred), clipped to [-1, 1].
inline double pearson_r(const std::vector<double>& x, const std::vector<double>& y) {
    const CentredSums s = centred_sums(x, y);
    const double r = s.sxy / (std::sqrt(s.sxx) * std::sqrt(s.syy));
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

// The coefficient as numpy's corrcoef forms it (covariance over n - 1, then divided by each
// standard deviation in turn): on ranks the sums are exact, so a perfect ordering gives exactly
// +-1 and the p-value exactly 0, as scipy's Spearman does.
inline double corrcoef_r(const std::vector<double>& x, const std::vector<double>& y) {
    const CentredSums s = centred_sums(x, y);
    const double fact = static_cast<double>(x.size()) - 1.0;
    const double r = ((s.sxy / fact) / std::sqrt(s.sxx / fact)) / std::sqrt(s.syy / fact);
    if (std::isnan(r)) return r;
    return std::clamp(r, -1.0, 1.0);
}

struct Corr {
    double coef = kNaN;
    double pvalue = kNaN;
};

// Spearman's coefficient from the average ranks of both sides (numpy's corrcoef form) with the
// Student t p-value on n - 2 degrees of freedom.
inline Corr spearman_of_ranks(const std::vector<double>& rx, const std::vector<double>& ry) {
    Corr out;
    const double r = corrcoef_r(rx, ry);
    out.coef = r;
    const double dof = static_cast<double>(rx.size()) - 2.0;
    double ratio = dof / ((r + 1.0) * (1.0 - r));
    if (!(ratio > 0.0)) ratio = ratio < 0.0 ? 0.0 : ratio;  // clip small negatives, keep NaN/inf
    out.pvalue = t_two_sided(r * std::sqrt(ratio), dof);
    return out;
}

// Pearson's coefficient and p-value; NaN for both when a value is infinite, as scipy gives.
inline Corr pearson(const std::vector<double>& x, const std::vector<double>& y) {
    Corr out;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return out;
    out.coef = pearson_r(x, y);
    out.pvalue = pearson_p(out.coef, x.size());
    return out;
}

// Correlation of the pairs (x[i], y[i]); both already free of NaN. Fewer than two pairs: NaN.
// Mirrors scipy: a constant side gives NaN; Pearson over an infinite value gives NaN; Spearman
// ranks infinities as ordinary extremes.
struct CorrWorkspace {
    std::vector<double> rx, ry;
    RankScratch order;
};

// With `y_ranked`, ws.ry already holds the ranks of y (the same rows as the previous call).
inline Corr correlate(const std::vector<double>& x, const std::vector<double>& y, bool rank, CorrWorkspace& ws,
                      bool y_ranked = false) {
    Corr out;
    const std::size_t n = x.size();
    if (n < 2) return out;
    if (is_constant(x) || is_constant(y)) return out;
    if (rank) {
        average_ranks(x, ws.rx, ws.order);
        if (!y_ranked) average_ranks(y, ws.ry, ws.order);
        return spearman_of_ranks(ws.rx, ws.ry);
    }
    return pearson(x, y);
}


// Correlation of the pairs where both sides are present; (NaN, NaN) below two pairs. `op`
// multiplies the factor values (the sign of a factor whose small values are the good ones).
// The factor side's ranks are kept and reused while the set of pairs stays the same, as it
// does across the lags of one date's decay.
struct PairScratch {
    std::vector<double> x, y, rx, ry;
    std::vector<std::uint8_t> mask, ranked_mask;
    RankScratch sorted;
    const double* ranked_for = nullptr;
    double ranked_op = 0.0;
};
// The pairs where both sides are present into s.x (factor times op) and s.y, marked in s.mask;
// false when fewer than two pairs or either side is constant (no correlation to take).
inline bool gather_pairs(const double* f, const double* r, std::size_t n, double op, PairScratch& s) {
    s.x.clear();
    s.y.clear();
    s.mask.assign(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(f[i]) || std::isnan(r[i])) continue;
        s.mask[i] = 1;
        s.x.push_back(f[i] * op);
        s.y.push_back(r[i]);
    }
    return s.x.size() >= 2 && !is_constant(s.x) && !is_constant(s.y);
}

inline Corr paired_correlation(const double* f, const double* r, std::size_t n, bool rank, double op,
                               PairScratch& s) {
    if (!gather_pairs(f, r, n, op, s)) return Corr{};
    if (!rank) return pearson(s.x, s.y);
    if (!(s.ranked_for == f && s.ranked_op == op && s.ranked_mask == s.mask)) {
        average_ranks(s.x, s.rx, s.sorted);
        s.ranked_for = f;
        s.ranked_op = op;
        s.ranked_mask = s.mask;
    }
    average_ranks(s.y, s.ry, s.sorted);
    return spearman_of_ranks(s.rx, s.ry);
}

inline std::size_t count_pairs(const double* f, const double* r, std::size_t n) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += !std::isnan(f[i]) && !std::isnan(r[i]);
    return c;
}

// Grouped correlations: rows are assigned to groups by `codes` (-1: no group). For every group g
// and every column k of `ret` (row-major, rows x ncol), the correlation of (ret[:, k], f) over the
// group's rows where both are present. Results are written row-major into coef/pval (G x ncol).
// `require_all` keeps only rows where every column of `ret` is present (and f), for all columns.
inline void grouped_correlation(const std::int64_t* codes, std::size_t nrows, std::size_t ngroups, const double* f,
                                const double* ret, std::size_t ncol, bool rank, bool require_all, double* coef,
                                double* pval, std::int64_t* counts = nullptr) {
    // Counting sort of rows by group keeps the original order within each group.
    std::vector<std::size_t> start(ngroups + 1, 0);
    for (std::size_t r = 0; r < nrows; ++r) {
        const std::int64_t c = codes[r];
        if (c >= 0 && static_cast<std::size_t>(c) < ngroups) ++start[c + 1];
    }
    for (std::size_t g = 0; g < ngroups; ++g) start[g + 1] += start[g];
    std::vector<std::size_t> rows(start[ngroups]);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t r = 0; r < nrows; ++r) {
        const std::int64_t c = codes[r];
        if (c >= 0 && static_cast<std::size_t>(c) < ngroups) rows[fill[c]++] = r;
    }
    // Groups are independent: split them over a few threads (the caller holds no interpreter lock).
    auto work = [&](std::size_t g_begin, std::size_t g_end) {
        CorrWorkspace ws;
        std::vector<double> x, y;
        std::vector<std::size_t> used, prev_used;
        for (std::size_t g = g_begin; g < g_end; ++g) {
            if (counts) counts[g] = 0;
            bool ranked = false;  // ws.ry holds the factor ranks of prev_used
            for (std::size_t k = 0; k < ncol; ++k) {
                x.clear();
                y.clear();
                used.clear();
                for (std::size_t q = start[g]; q < start[g + 1]; ++q) {
                    const std::size_t r = rows[q];
                    const double fv = f[r];
                    if (std::isnan(fv)) continue;
                    if (require_all) {
                        bool ok = true;
                        for (std::size_t kk = 0; kk < ncol; ++kk)
                            if (std::isnan(ret[r * ncol + kk])) {
                                ok = false;
                                break;
                            }
                        if (!ok) continue;
                    }
                    const double rv = ret[r * ncol + k];
                    if (std::isnan(rv)) continue;
                    x.push_back(rv);
                    y.push_back(fv);
                    used.push_back(r);
                }
                if (counts && k == 0) counts[g] = static_cast<std::int64_t>(x.size());
                // The factor's ranks only depend on the rows: reuse them across return fields.
                const bool same = ranked && used == prev_used;
                const Corr c = correlate(x, y, rank, ws, same);
                const bool has_ranks = rank && x.size() >= 2 && !is_constant(x) && !is_constant(y);
                if (!same) {
                    ranked = has_ranks;
                    prev_used.swap(used);
                }
                coef[g * ncol + k] = c.coef;
                if (pval) pval[g * ncol + k] = c.pvalue;
            }
        }
    };
    const std::size_t work_items = rows.size() * (ncol ? ncol : 1);
    parallel_rows(ngroups, (work_items + ngroups - 1) / (ngroups ? ngroups : 1), work);
}

// Per-date correlations on a date-by-instrument grid of rows: pos[t * nids + j] is the row of
// instrument j on date t (-1: none). For each date t, the factor of date t is paired with the
// return fields of date t + lag, over the instruments that have both; with `require_all` an
// instrument needs every field on t + lag (then one set serves all fields). coef/pval: D x ncol
// (pval may be null); count[t]: instruments of the first field (all fields with require_all).
//
// Ranks come from one ascending order per date and column, computed once: a subset is ranked by
// walking that order, which keeps every lag at linear cost per date.
// Ascending order of the instruments with a value, per date for the factor and per date and
// field for the returns; computed once and shared by the IC and every decay lag.
struct DateOrders {
    std::vector<std::vector<std::uint32_t>> factor, returns;  // D; D x ncol
};

template <typename Parallel>
inline DateOrders date_orders(const std::int64_t* pos, std::size_t D, std::size_t nids, const double* f,
                              const double* ret, std::size_t ncol, Parallel&& parallel) {
    DateOrders o;
    o.factor.resize(D);
    o.returns.resize(D * ncol);
    parallel(D, [&](std::size_t b, std::size_t e) {
        std::vector<std::pair<double, std::uint32_t>> tmp;
        auto sorted = [&](std::vector<std::uint32_t>& out) {
            std::sort(tmp.begin(), tmp.end());
            out.resize(tmp.size());
            for (std::size_t q = 0; q < tmp.size(); ++q) out[q] = tmp[q].second;
        };
        for (std::size_t t = b; t < e; ++t) {
            tmp.clear();
            for (std::uint32_t j = 0; j < nids; ++j) {
                const std::int64_t p = pos[t * nids + j];
                if (p >= 0 && !std::isnan(f[p])) tmp.emplace_back(f[p], j);
            }
            sorted(o.factor[t]);
            for (std::size_t k = 0; k < ncol; ++k) {
                tmp.clear();
                for (std::uint32_t j = 0; j < nids; ++j) {
                    const std::int64_t p = pos[t * nids + j];
                    if (p >= 0 && !std::isnan(ret[static_cast<std::size_t>(p) * ncol + k]))
                        tmp.emplace_back(ret[static_cast<std::size_t>(p) * ncol + k], j);
                }
                sorted(o.returns[t * ncol + k]);
            }
        }
    });
    return o;
}

// Run body(begin, end) over the dates [0, n) of a grid of `cells` cells.
struct GridParallel {
    std::size_t cells;
    template <typename Body>
    void operator()(std::size_t n, Body&& body) const {
        parallel_rows(n, cells / (n ? n : 1), body);
    }
};

inline void date_correlation(const std::int64_t* pos, std::size_t D, std::size_t nids, const double* f,
                             const double* ret, std::size_t ncol, std::size_t lag, bool require_all, bool rank,
                             const DateOrders* orders, double* coef, double* pval, std::int64_t* count) {
    using Order = std::vector<std::uint32_t>;
    GridParallel parallel{D * nids};
    auto fval = [&](std::size_t t, std::uint32_t j) { return f[pos[t * nids + j]]; };
    auto rval = [&](std::size_t t, std::size_t k, std::uint32_t j) {
        return ret[static_cast<std::size_t>(pos[t * nids + j]) * ncol + k];
    };
    DateOrders own;
    if (rank && !orders) {
        own = date_orders(pos, D, nids, f, ret, ncol, parallel);
        orders = &own;
    }
    // Per date: the instruments taking part, their ranks (or values), the coefficient.
    parallel(D, [&](std::size_t b, std::size_t e) {
        std::vector<char> in(nids);
        std::vector<double> frank(nids), rrank(nids), x, y;
        std::vector<std::uint32_t> members, run;
        auto subset_ranks = [&](const Order& order, auto value, std::vector<double>& out) {
            std::size_t seen = 0, i = 0;
            while (i < order.size()) {
                const double v = value(order[i]);
                run.clear();
                std::size_t q = i;
                for (; q < order.size() && value(order[q]) == v; ++q)
                    if (in[order[q]]) run.push_back(order[q]);
                const double avg = 0.5 * static_cast<double>(2 * seen + 1 + run.size());
                for (std::uint32_t j : run) out[j] = avg;
                seen += run.size();
                i = q;
            }
        };
        for (std::size_t t = b; t < e; ++t) {
            count[t] = 0;
            for (std::size_t k = 0; k < ncol; ++k) {
                coef[t * ncol + k] = kNaN;
                if (pval) pval[t * ncol + k] = kNaN;
            }
            if (t + lag >= D) continue;
            const std::size_t t2 = t + lag;
            bool factor_ranked = false;
            std::vector<std::uint32_t> prev_members;
            for (std::size_t k = 0; k < ncol || (k == 0 && ncol == 0); ++k) {
                members.clear();
                for (std::uint32_t j = 0; j < nids; ++j) {
                    in[j] = 0;
                    if (pos[t * nids + j] < 0 || pos[t2 * nids + j] < 0 || std::isnan(fval(t, j))) continue;
                    bool ok = true;
                    if (require_all) {
                        for (std::size_t q = 0; q < ncol && ok; ++q) ok = !std::isnan(rval(t2, q, j));
                    } else if (ncol > 0) {
                        ok = !std::isnan(rval(t2, k, j));
                    }
                    if (!ok) continue;
                    in[j] = 1;
                    members.push_back(j);
                }
                if (k == 0) count[t] = static_cast<std::int64_t>(members.size());
                if (ncol == 0) break;
                const std::size_t n = members.size();
                if (n < 2) continue;
                x.resize(n);
                y.resize(n);
                bool xconst = true, yconst = true;
                for (std::size_t q = 0; q < n; ++q) {
                    x[q] = rval(t2, k, members[q]);
                    y[q] = fval(t, members[q]);
                    if (!(x[q] == x[0])) xconst = false;
                    if (!(y[q] == y[0])) yconst = false;
                }
                if (xconst || yconst) continue;  // a constant side: no coefficient
                Corr c;
                if (rank) {
                    if (!(factor_ranked && members == prev_members)) {
                        subset_ranks(orders->factor[t], [&](std::uint32_t j) { return fval(t, j); }, frank);
                        prev_members = members;
                        factor_ranked = true;
                    }
                    subset_ranks(orders->returns[t2 * ncol + k], [&](std::uint32_t j) { return rval(t2, k, j); }, rrank);
                    for (std::size_t q = 0; q < n; ++q) {
                        x[q] = rrank[members[q]];
                        y[q] = frank[members[q]];
                    }
                    c = spearman_of_ranks(x, y);
                } else {
                    c = pearson(x, y);
                }
                coef[t * ncol + k] = c.coef;
                if (pval) pval[t * ncol + k] = c.pvalue;
            }
        }
    });
}

}  // namespace zv::kernels::analysis
