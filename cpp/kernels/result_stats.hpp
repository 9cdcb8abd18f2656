// Statistics of the analysis result objects: the IC summary and the drawdown and volatility of
// cumulative return curves. Plain C++ over column-major buffers, no Python.
#pragma once

#include "kernels/nan.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include "kernels/analysis/correlation.hpp"

namespace zv::kernels {

// Sum in numpy's pairwise order, so means agree with pandas and scipy to the last bits.
inline double pairwise_sum(const double* a, std::size_t n) {
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[i + j];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// ---------------------------------------------------------------------------------------------
// One-sample t test of a zero mean and the shape of a sample, with scipy's defaults

struct SampleShape {
    double t_stat, p_value;  // two-sided, n - 1 degrees of freedom
    double skew;             // biased: m3 / m2^1.5
    double kurtosis;         // biased, Fisher's: m4 / m2^2 - 3
    bool precision_loss;     // the deviations vanish beside the mean: scipy warns of cancellation
};

// Of n finite values: `mean` their pairwise mean, `dev` their deviations from it and `ss`
// the pairwise sum of the squared deviations; `work` is scratch of n values. Each figure is formed
// in scipy's order (central moments as numpy means of d*d, (d*d)*d and (d*d)*(d*d); the variance
// rescaled to ddof 1 by n / (n - 1)), so the two agree to the last bits or nearly.
inline SampleShape sample_shape(std::size_t n, double mean, double ss, const std::vector<double>& dev,
                                std::vector<double>& work) {
    SampleShape s{};
    const double dn = static_cast<double>(n);
    const double m2 = ss / dn;
    const double var = m2 * (dn / (dn - 1.0));
    s.t_stat = mean / std::sqrt(var / dn);
    s.p_value = analysis::t_two_sided(s.t_stat, dn - 1.0);

    for (std::size_t i = 0; i < n; ++i) work[i] = dev[i] * dev[i] * dev[i];
    const double m3 = pairwise_sum(work.data(), n) / dn;
    for (std::size_t i = 0; i < n; ++i) work[i] = (dev[i] * dev[i]) * (dev[i] * dev[i]);
    const double m4 = pairwise_sum(work.data(), n) / dn;
    // a (near-)constant sample has no shape
    const double eps = std::numeric_limits<double>::epsilon() * mean;
    const bool flat = m2 <= eps * eps;
    s.skew = flat ? kNaN : m3 / std::pow(m2, 1.5);
    s.kurtosis = flat ? kNaN : m4 / std::pow(m2, 2.0) - 3.0;

    double widest = 0.0;
    for (std::size_t i = 0; i < n; ++i) widest = std::max(widest, std::fabs(dev[i]));
    s.precision_loss = n > 1 && widest / std::fabs(mean) < std::numeric_limits<double>::epsilon() * 10.0;
    return s;
}

// ---------------------------------------------------------------------------------------------
// IC summary

struct IcSummary {
    double mean, std, positive, negative, significance, sig_positive, sig_negative, t_stat, p_value, skew,
        kurtosis, ir;
};

// One holding period. `ic` holds the kept dates (no NaN: the caller drops incomplete rows),
// `p_kept` the p-values on those same dates (NaN where absent), `p_all` the whole p-value column.
inline IcSummary ic_summary(const double* ic, std::size_t n, const double* p_kept, const double* p_all,
                            std::size_t m, double threshold = 0.01) {
    IcSummary s{};
    const double dn = static_cast<double>(n);

    // Location and spread (sample deviation, divisor n - 1).
    s.mean = n ? pairwise_sum(ic, n) / dn : kNaN;
    std::vector<double> dev(n), work(n);
    for (std::size_t i = 0; i < n; ++i) dev[i] = ic[i] - s.mean;
    for (std::size_t i = 0; i < n; ++i) work[i] = dev[i] * dev[i];
    const double ss = pairwise_sum(work.data(), n);
    s.std = n > 1 ? std::sqrt(ss / (dn - 1.0)) : kNaN;

    // Counts; a missing p-value never passes the strict threshold.
    std::size_t pos = 0, neg = 0, sig_pos = 0, sig_neg = 0, sig_all = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (ic[i] >= 0) ++pos;
        if (ic[i] < 0) ++neg;
        const bool sig = p_kept[i] < threshold;
        if (sig && ic[i] > 0) ++sig_pos;
        if (sig && ic[i] < 0) ++sig_neg;
    }
    for (std::size_t i = 0; i < m; ++i)
        if (p_all[i] < threshold) ++sig_all;
    s.positive = static_cast<double>(pos);
    s.negative = static_cast<double>(neg);
    s.significance = static_cast<double>(sig_all) / static_cast<double>(m);  // 0 / 0 is NaN
    s.sig_positive = static_cast<double>(sig_pos) / dn;
    s.sig_negative = static_cast<double>(sig_neg) / dn;

        // One-sample t test of a zero mean and the biased moments, as scipy's defaults give them.
    if (n == 0) {
        s.t_stat = s.p_value = s.skew = s.kurtosis = kNaN;
    } else {
        const SampleShape shape = sample_shape(n, s.mean, ss, dev, work);
        s.t_stat = shape.t_stat;
        s.p_value = shape.p_value;
        s.skew = shape.skew;
        s.kurtosis = shape.kurtosis;
    }
    s.ir = s.mean / s.std;
    return s;
}

// ---------------------------------------------------------------------------------------------
// Cumulative return curves (value at t = compounded return from the start through t)

// Largest fall of the wealth 1 + C below its running peak, as a fraction of the peak. The peak
// starts at the starting wealth 1, so a loss on the first date counts. Missing values are
// skipped, by the peak as well; NaN when no value can be measured.
inline double max_drawdown_cumulative(const double* c, std::size_t n) {
    double peak = 1.0, worst = kNaN;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(c[i])) continue;
        const double wealth = 1.0 + c[i];
        if (wealth > peak) peak = wealth;
        const double dd = (peak - wealth) / peak;
        if (!std::isnan(dd) && (std::isnan(worst) || dd > worst)) worst = dd;
    }
    return worst;
}

// Per-date returns recovered from a cumulative curve: (1 + C_t) / (1 + C_t-1) - 1, the curve
// starting from wealth 1 before its first date (so the first return is C_0). A missing value
// makes the returns on both sides of it missing.
inline void returns_from_cumulative(const double* c, std::size_t n, double* out) {
    double prev = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double wealth = 1.0 + c[i];
        out[i] = wealth / prev - 1.0;
        prev = wealth;
    }
}

}  // namespace zv::kernels
