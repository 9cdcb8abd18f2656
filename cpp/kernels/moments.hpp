// Sliding centred moments: variance, z-score, skewness, kurtosis, slope against time, and the
// two-series covariance, correlation and regression slope.
//
// The window's values are kept as running sums of powers of d = x - K, K re-centred on the
// window mean whenever the sums could have lost precision: raw power sums of prices or volumes
// cancel catastrophically on flat windows (correlations beyond +-1, infinite skewness). The
// re-centring is an exact two-pass pass over one window; it is triggered when
//   - a window follows one that held NaN or an infinity (the sums skipped those values),
//   - the mean has drifted more than one standard deviation away from K, or
//   - the rounding budget (sum of the squared terms added and removed since the last
//     re-centring) exceeds a fixed multiple of the window's own sum of squared deviations.
// On stationary data that happens every few dozen windows' worth of steps, so the cost stays
// O(n). Windows whose values are all equal are found exactly (runs of equal values) and have
// a variance of exactly zero; a window holding NaN or an infinity gives NaN.
#pragma once

#include "kernels/rolling.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace zv::kernels {

// Rounding budget: re-centre once the terms moved through the sums outweigh the window's sum of
// squared deviations by this factor (relative error then stays around 1e-13).
inline constexpr double kBudget = 64.0;

// Power sums of one series over the current window. P is the highest power kept (2..4);
// Time also keeps sum k * d_k (k = 0 oldest) for the slope.
template <int P, bool Time>
struct PowerSums {
    double K = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, t = 0;
    double budget = 0;

    void rebase(const double* x, size_t start, size_t w) {
        double m = 0.0;
        for (size_t k = 0; k < w; ++k) m += x[start + k];
        K = m / double(w);
        s1 = s2 = s3 = s4 = t = 0.0;
        for (size_t k = 0; k < w; ++k) {
            const double d = x[start + k] - K, d2 = d * d;
            s1 += d;
            s2 += d2;
            if constexpr (P >= 3) s3 += d2 * d;
            if constexpr (P >= 4) s4 += d2 * d2;
            if constexpr (Time) t += double(k) * d;
        }
        budget = s2;
    }
    void slide(double out, double in, size_t w) {
        const double a = out - K, b = in - K, a2 = a * a, b2 = b * b;
        if constexpr (Time) t = t - (s1 - a) + double(w - 1) * b;
        s1 += b - a;
        s2 += b2 - a2;
        if constexpr (P >= 3) s3 += b2 * b - a2 * a;
        if constexpr (P >= 4) s4 += b2 * b2 - a2 * a2;
        budget += a2 + b2;
    }
    // Sum of squared deviations from the window mean.
    double m2(double dw) const {
        const double v = s2 - s1 * (s1 / dw);
        return v > 0.0 ? v : 0.0;
    }
    bool trustworthy(double dw) const {
        const double mu = s1 / dw, M2 = m2(dw);
        return M2 > 0.0 && budget <= kBudget * M2 && mu * mu * dw <= M2;
    }
};

// Walk the windows of one series: emit(j, sums, constant) for each finite window, nan(j) for
// the others.
template <int P, bool Time, class Emit>
void sliding_moments(const double* x, size_t n, size_t w, Emit&& emit, double* out) {
    const double dw = double(w);
    const auto lf = last_nonfinite(x, n);
    const auto rs = run_starts(x, n);
    PowerSums<P, Time> ps;
    bool fresh = false;  // sums describe the previous window
    for (size_t e = w - 1; e < n; ++e) {
        const size_t i = e + 1 - w;
        if (window_has(lf[e], i)) {
            out[i] = kNaN;
            fresh = false;
            continue;
        }
        const bool constant = rs[e] <= i;
        if (!fresh) {
            ps.rebase(x, i, w);
            fresh = true;
        } else {
            ps.slide(x[i - 1], x[e], w);
            if (!constant && !ps.trustworthy(dw)) ps.rebase(x, i, w);
        }
        out[i] = emit(ps, constant, x[e]);
    }
}

inline void rolling_var(const double* x, size_t n, size_t w, double* out, bool take_sqrt) {
    const double dw = double(w);
    sliding_moments<2, false>(
        x, n, w,
        [&](const PowerSums<2, false>& s, bool constant, double) {
            if (constant) return 0.0;
            const double v = s.m2(dw) / dw;
            return take_sqrt ? std::sqrt(v) : v;
        },
        out);
}

// (newest - mean) / population standard deviation; NaN on a window without spread.
inline void rolling_zscore(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    sliding_moments<2, false>(
        x, n, w,
        [&](const PowerSums<2, false>& s, bool constant, double newest) {
            if (constant) return kNaN;
            const double sd = std::sqrt(s.m2(dw) / dw);
            if (!(sd > 0.0)) return kNaN;
            return ((newest - s.K) - s.s1 / dw) / sd;
        },
        out);
}

// Moment coefficient of skewness, adjusted by sqrt(n (n - 1)) / (n - 2) from three values on.
inline void rolling_skew(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    const double adjust = w > 2 ? std::pow(dw * (dw - 1.0), 0.5) / (dw - 2.0) : 1.0;
    sliding_moments<3, false>(
        x, n, w,
        [&](const PowerSums<3, false>& s, bool constant, double) {
            if (constant) return kNaN;
            const double mu = s.s1 / dw;
            const double m2 = s.m2(dw) / dw;
            if (!(m2 > 0.0)) return kNaN;
            const double m3 = s.s3 / dw - 3.0 * mu * (s.s2 / dw) + 2.0 * mu * mu * mu;
            const double sd = std::sqrt(m2);
            return adjust * (m3 / (sd * sd * sd));
        },
        out);
}

// Excess kurtosis, the bias-corrected sample form from four values on.
inline void rolling_kurt(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    double c1 = 0.0, c2 = 0.0;
    if (w > 3) {
        const double den = (dw - 2.0) * (dw - 3.0);
        c1 = (dw + 1.0) * (dw - 1.0) / den;
        c2 = 3.0 * (dw - 1.0) * (dw - 1.0) / den;
    }
    sliding_moments<4, false>(
        x, n, w,
        [&](const PowerSums<4, false>& s, bool constant, double) {
            if (constant) return kNaN;
            const double mu = s.s1 / dw, mu2 = mu * mu;
            const double p = s.m2(dw) / dw;
            if (!(p > 0.0)) return kNaN;
            const double m4 = s.s4 / dw - 4.0 * mu * (s.s3 / dw) + 6.0 * mu2 * (s.s2 / dw) - 3.0 * mu2 * mu2;
            const double ratio = m4 / (p * p);
            return w > 3 ? c1 * ratio - c2 : ratio - 3.0;
        },
        out);
}

// Least-squares slope against the positions 0 .. w - 1, per day; NaN for a window of one.
inline void rolling_slope(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    double sx = 0.0;
    for (size_t k = 0; k < w; ++k) sx += double(k);
    const double sxx = dw * (dw - 1.0) * (2.0 * dw - 1.0) / 6.0;
    const double D = dw * sxx - sx * sx;
    sliding_moments<2, true>(
        x, n, w,
        [&](const PowerSums<2, true>& s, bool constant, double) {
            if (w == 1) return kNaN;
            if (constant) return 0.0;
            return (dw * s.t - sx * s.s1) / D;
        },
        out);
}

// ---------------------------------------------------------------------------------------------
// Two series

struct CrossSums {
    PowerSums<2, false> x, y;
    double sxy = 0.0;

    void rebase(const double* a, const double* b, size_t start, size_t w) {
        x.rebase(a, start, w);
        y.rebase(b, start, w);
        sxy = 0.0;
        for (size_t k = 0; k < w; ++k) sxy += (a[start + k] - x.K) * (b[start + k] - y.K);
    }
    void slide(double ao, double ai, double bo, double bi, size_t w) {
        sxy += (ai - x.K) * (bi - y.K) - (ao - x.K) * (bo - y.K);
        x.slide(ao, ai, w);
        y.slide(bo, bi, w);
    }
    // Sum of the products of deviations from the window means.
    double cxy(double dw) const { return sxy - x.s1 * (y.s1 / dw); }
};

// emit(sums, x_constant, y_constant) for each window without NaN or infinities.
template <class Emit>
void sliding_cross(const double* a, const double* b, size_t n, size_t w, Emit&& emit, double* out) {
    const double dw = double(w);
    const auto lfa = last_nonfinite(a, n), lfb = last_nonfinite(b, n);
    const auto rsa = run_starts(a, n), rsb = run_starts(b, n);
    CrossSums cs;
    bool fresh = false;
    for (size_t e = w - 1; e < n; ++e) {
        const size_t i = e + 1 - w;
        if (window_has(lfa[e], i) || window_has(lfb[e], i)) {
            out[i] = kNaN;
            fresh = false;
            continue;
        }
        const bool ca = rsa[e] <= i, cb = rsb[e] <= i;
        if (!fresh) {
            cs.rebase(a, b, i, w);
            fresh = true;
        } else {
            cs.slide(a[i - 1], a[e], b[i - 1], b[e], w);
            if ((!ca && !cs.x.trustworthy(dw)) || (!cb && !cs.y.trustworthy(dw))) cs.rebase(a, b, i, w);
        }
        out[i] = emit(cs, ca, cb);
    }
}

inline void rolling_covariance(const double* a, const double* b, size_t n, size_t w, double* out) {
    const double dw = double(w);
    sliding_cross(
        a, b, n, w, [&](const CrossSums& s, bool ca, bool cb) { return (ca || cb) ? 0.0 : s.cxy(dw) / dw; }, out);
}

inline void rolling_correlation(const double* a, const double* b, size_t n, size_t w, double* out) {
    const double dw = double(w);
    sliding_cross(
        a, b, n, w,
        [&](const CrossSums& s, bool ca, bool cb) {
            if (ca || cb) return kNaN;
            const double ma = s.x.m2(dw), mb = s.y.m2(dw);
            double den = std::sqrt(ma * mb);  // one rounding: a series against itself gives exactly 1
            if (!std::isfinite(den)) den = std::sqrt(ma) * std::sqrt(mb);
            if (!(den > 0.0)) return kNaN;
            return s.cxy(dw) / den;
        },
        out);
}

// Slope of y on x with an intercept.
inline void rolling_regression(const double* x, const double* y, size_t n, size_t w, double* out) {
    const double dw = double(w);
    sliding_cross(
        x, y, n, w,
        [&](const CrossSums& s, bool cx, bool cy) {
            if (cx) return kNaN;
            if (cy) return 0.0;
            const double sxx = s.x.m2(dw);
            if (!(sxx > 0.0)) return kNaN;
            return s.cxy(dw) / sxx;
        },
        out);
}

}  // namespace zv::kernels
