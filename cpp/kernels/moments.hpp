// Sliding centred moments: variance, z-score, skewness, kurtosis, slope against time, and the
// two-series covariance, correlation and regression slope.
//
// The window's values are kept as running sums of powers of d = x - K, K a centre near the
// window mean: raw power sums of prices or volumes cancel catastrophically on flat windows
// (correlations beyond +-1, infinite skewness). K is moved when the sums could lose precision:
//   - in O(1), by re-expanding the sums about the current mean, when the mean has drifted
//     too far from K relative to the window's spread (one-series kernels);
//   - by an exact two-pass over the window when a window follows one that held NaN or an
//     infinity (the sums skipped those values), or when the rounding budget (the squared terms
//     added, removed and re-expanded since the last pass) outweighs the window's own sum of
//     squared deviations by a fixed factor.
// On stationary data the passes are rare, so the cost stays O(n). Windows whose values are all
// equal are found exactly (runs of equal values) and have a spread of exactly zero; a statistic
// that divides by it is NaN. A window holding NaN or an infinity gives NaN.
#pragma once

#include "kernels/rolling.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace zv::kernels {

// Re-centre once the terms moved through the sums, or the squared distance of the mean from K,
// outweigh the window's sum of squared deviations by this factor: the relative rounding error
// then stays near 1e-13 at worst.
inline constexpr double kBudget = 1024.0;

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
    // A window of equal values v, exactly: centred on v, every deviation is zero.
    void flat(double v) {
        K = v;
        s1 = s2 = s3 = s4 = t = 0.0;
        budget = 0.0;
    }
    void slide(double out, double in, size_t w) { slide_dev(out - K, in - K, w); }
    // a, b: the leaving and the entering value's deviation from K
    void slide_dev(double a, double b, size_t w) {
        const double a2 = a * a, b2 = b * b;
        if constexpr (Time) t = t - (s1 - a) + double(w - 1) * b;
        s1 += b - a;
        s2 += b2 - a2;
        if constexpr (P >= 3) s3 += b2 * b - a2 * a;
        if constexpr (P >= 4) s4 += b2 * b2 - a2 * a2;
        budget += a2 + b2;
    }
    // Sum of squared deviations from the window mean.
    double m2(double iw) const {
        const double v = s2 - s1 * (s1 * iw);
        return v > 0.0 ? v : 0.0;
    }
    // Precise enough to use: bounded cancellation between s2 and the squared mean, and the
    // rounding budget within bounds.
    // Third and fourth moments amplify the mean's distance from K by its cube and fourth power,
    // so they are re-centred much sooner.
    static constexpr double kBudgetP = P == 2 ? kBudget : 64.0;
    static constexpr double kDriftP = P == 2 ? kBudget : (P == 3 ? 16.0 : 4.0);
    // The window's sum of squared deviations when the sums can be trusted with it, else -1.
    double checked_m2(double inv_w) const {
        const double mean_sq = s1 * (s1 * inv_w);  // = w * (mean - K)^2
        const double M2 = s2 - mean_sq;
        return (M2 > 0.0 && budget <= kBudgetP * M2 && mean_sq <= kDriftP * M2) ? M2 : -1.0;
    }

    // As checked_m2, but a mean that has only drifted away from K moves K to it in O(1) (the
    // power sums re-expanded about the new centre) instead of asking for a pass over the window.
    double checked_m2_recentring(double inv_w, size_t w) {
        const double mean_sq = s1 * (s1 * inv_w);
        const double M2 = s2 - mean_sq;
        if (!(M2 > 0.0) || budget > kBudgetP * M2) return -1.0;
        if (mean_sq <= kDriftP * M2) return M2;
        const double K_new = K + s1 * inv_w;
        const double d = K_new - K;  // the shift actually made (exact for nearby centres)
        const double dw = double(w), d2 = d * d;
        budget += s2;  // the re-expansion rounds on the scale of the old sums
        if constexpr (Time) t -= d * (dw * (dw - 1.0) * 0.5);
        if constexpr (P >= 4) s4 = s4 - 4.0 * d * s3 + 6.0 * d2 * s2 - 4.0 * d2 * d * s1 + dw * d2 * d2;
        if constexpr (P >= 3) s3 = s3 - 3.0 * d * s2 + 3.0 * d2 * s1 - dw * d2 * d;
        s2 = s2 - 2.0 * d * s1 + dw * d2;
        s1 = s1 - dw * d;
        K = K_new;
        return checked_m2(inv_w);
    }
};

// What the sliding loops need to know only when the sums look untrustworthy: does the window
// hold NaN or an infinity, and are all its values equal. Both are found by looking back from
// the window's end and remembered, so each value is looked at O(1) times overall (a long flat
// run is extended one value at a time).
class WindowProbe {
public:
    explicit WindowProbe(const double* x) : x_(x) {}

    // Window [i, e] holds NaN or an infinity. Calls come with e increasing.
    bool has_nonfinite(size_t i, size_t e) {
        if (e >= scanned_) {
            // only the newest non-finite value matters: every later window holding an older one
            // holds it too
            const size_t lo = std::max(scanned_, i);
            for (size_t j = e + 1; j-- > lo;) {
                if (!(x_[j] - x_[j] == 0.0)) {
                    last_bad_ = j + 1;
                    break;
                }
            }
            scanned_ = e + 1;
        }
        return last_bad_ > i;
    }
    // All values of window [i, e] are equal (NaN equals nothing). Calls come with e increasing.
    bool flat(size_t i, size_t e) {
        if (run_end_ != 0 && run_end_ == e && x_[e] == x_[e - 1]) {
            run_end_ = e + 1;
        } else if (run_end_ != e + 1) {
            size_t s = e;
            while (s > i && x_[s - 1] == x_[s]) --s;
            run_start_ = s;  // exact, or at most i: either way the test below holds
            run_end_ = e + 1;
        }
        return run_start_ <= i;
    }

private:
    const double* x_;
    size_t scanned_ = 0;    // positions below have been looked at for non-finite values
    size_t last_bad_ = 0;   // newest non-finite position + 1 (0: none)
    size_t run_start_ = 0;  // x[run_start_ .. run_end_) are all equal
    size_t run_end_ = 0;
};

// Walk the windows of one series: out[i] = emit(sums, M2, flat, newest) for each finite window
// (M2: sum of squared deviations from the window mean), NaN for the others.
// The common step slides the sums and checks them; NaN and infinities are absorbing in the
// sums and make the check fail, as does a flat window (its M2 is rounding residue, far below
// the budget), so the probes above only run when the check fails.
template <int P, bool Time, class Emit>
void sliding_moments(const double* x, size_t n, size_t w, Emit&& emit, double* __restrict out) {
    const double inv_w = 1.0 / double(w);
    WindowProbe probe{x};
    PowerSums<P, Time> ps;
    bool fresh = false;  // sums describe the previous window
    for (size_t e = w - 1; e < n; ++e) {
        const size_t i = e + 1 - w;
        if (fresh) [[likely]] {
            ps.slide(x[i - 1], x[e], w);
            const double M2 = ps.checked_m2(inv_w);
            if (M2 > 0.0) [[likely]] {
                out[i] = emit(ps, M2, false, x[e]);
                continue;
            }
        }
        if (probe.has_nonfinite(i, e)) {
            out[i] = kNaN;
            fresh = false;
            continue;
        }
        if (probe.flat(i, e)) {
            ps.flat(x[e]);
            fresh = true;
            out[i] = emit(ps, 0.0, true, x[e]);
            continue;
        }
        double M2 = fresh ? ps.checked_m2_recentring(inv_w, w) : -1.0;
        if (M2 < 0.0) {
            ps.rebase(x, i, w);
            fresh = true;
            M2 = ps.m2(inv_w);
        }
        out[i] = emit(ps, M2, false, x[e]);
    }
}

inline void rolling_var(const double* x, size_t n, size_t w, double* out, bool take_sqrt) {
    const double dw = double(w), iw = 1.0 / dw;
    sliding_moments<2, false>(
        x, n, w,
        [&](const PowerSums<2, false>&, double M2, bool constant, double) {
            if (constant) return 0.0;
            const double v = M2 * iw;
            return take_sqrt ? std::sqrt(v) : v;
        },
        out);
}

// (newest - mean) / population standard deviation; NaN on a window without spread.
inline void rolling_zscore(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w), iw = 1.0 / dw;
    sliding_moments<2, false>(
        x, n, w,
        [&](const PowerSums<2, false>& s, double M2, bool constant, double newest) {
            if (constant) return kNaN;
            const double sd = std::sqrt(M2 * iw);
            if (!(sd > 0.0)) return kNaN;
            return ((newest - s.K) - s.s1 * iw) / sd;
        },
        out);
}

// Moment coefficient of skewness, adjusted by sqrt(n (n - 1)) / (n - 2) from three values on.
inline void rolling_skew(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w), iw = 1.0 / dw;
    const double adjust = w > 2 ? std::pow(dw * (dw - 1.0), 0.5) / (dw - 2.0) : 1.0;
    sliding_moments<3, false>(
        x, n, w,
        [&](const PowerSums<3, false>& s, double M2, bool constant, double) {
            if (constant) return kNaN;
            const double mu = s.s1 * iw;
            const double m2 = M2 * iw;
            if (!(m2 > 0.0)) return kNaN;
            const double m3 = s.s3 * iw - 3.0 * mu * (s.s2 * iw) + 2.0 * mu * mu * mu;
            const double sd = std::sqrt(m2);
            return adjust * (m3 / (sd * sd * sd));
        },
        out);
}

// Excess kurtosis, the bias-corrected sample form from four values on.
inline void rolling_kurt(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w), iw = 1.0 / dw;
    double c1 = 0.0, c2 = 0.0;
    if (w > 3) {
        const double den = (dw - 2.0) * (dw - 3.0);
        c1 = (dw + 1.0) * (dw - 1.0) / den;
        c2 = 3.0 * (dw - 1.0) * (dw - 1.0) / den;
    }
    sliding_moments<4, false>(
        x, n, w,
        [&](const PowerSums<4, false>& s, double M2, bool constant, double) {
            if (constant) return kNaN;
            const double mu = s.s1 * iw, mu2 = mu * mu;
            const double p = M2 * iw;
            if (!(p > 0.0)) return kNaN;
            const double m4 = s.s4 * iw - 4.0 * mu * (s.s3 * iw) + 6.0 * mu2 * (s.s2 * iw) - 3.0 * mu2 * mu2;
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
        [&](const PowerSums<2, true>& s, double, bool constant, double) {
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
        const double xo = ao - x.K, xi = ai - x.K, yo = bo - y.K, yi = bi - y.K;
        sxy += xi * yi - xo * yo;
        x.slide_dev(xo, xi, w);
        y.slide_dev(yo, yi, w);
    }
    // Sum of the products of deviations from the window means.
    double cxy(double iw) const { return sxy - x.s1 * (y.s1 * iw); }
};

// out[i] = emit(sums, M2x, M2y, x_flat, y_flat) for each window without NaN or infinities;
// the common step and the probes as in sliding_moments.
template <class Emit>
void sliding_cross(const double* a, const double* b, size_t n, size_t w, Emit&& emit, double* __restrict out) {
    const double inv_w = 1.0 / double(w);
    WindowProbe pa{a}, pb{b};
    CrossSums cs;
    bool fresh = false;
    for (size_t e = w - 1; e < n; ++e) {
        const size_t i = e + 1 - w;
        double ma = -1.0, mb = -1.0;
        if (fresh) [[likely]] {
            cs.slide(a[i - 1], a[e], b[i - 1], b[e], w);
            ma = cs.x.checked_m2(inv_w);
            mb = cs.y.checked_m2(inv_w);
            if (ma > 0.0 && mb > 0.0) [[likely]] {
                out[i] = emit(cs, ma, mb, false, false);
                continue;
            }
        }
        if (pa.has_nonfinite(i, e) || pb.has_nonfinite(i, e)) {
            out[i] = kNaN;
            fresh = false;
            continue;
        }
        const bool ca = pa.flat(i, e), cb = pb.flat(i, e);
        if (ca || cb) {
            // a flat series centred on its value has zero deviations, so the cross sum is zero
            // exactly; the other series keeps its sums when they pass the check
            if (ca) cs.x.flat(a[e]), ma = 0.0;
            if (cb) cs.y.flat(b[e]), mb = 0.0;
            cs.sxy = 0.0;
            if (ma < 0.0) cs.x.rebase(a, i, w), ma = cs.x.m2(inv_w);
            if (mb < 0.0) cs.y.rebase(b, i, w), mb = cs.y.m2(inv_w);
        } else if (ma < 0.0 || mb < 0.0) {
            cs.rebase(a, b, i, w);
            ma = cs.x.m2(inv_w);
            mb = cs.y.m2(inv_w);
        }
        fresh = true;
        out[i] = emit(cs, ma, mb, ca, cb);
    }
}

inline void rolling_covariance(const double* a, const double* b, size_t n, size_t w, double* out) {
    const double dw = double(w), iw = 1.0 / dw;
    sliding_cross(
        a, b, n, w,
        [&](const CrossSums& s, double, double, bool ca, bool cb) { return (ca || cb) ? 0.0 : s.cxy(iw) * iw; }, out);
}

inline void rolling_correlation(const double* a, const double* b, size_t n, size_t w, double* out) {
    const double dw = double(w), iw = 1.0 / dw;
    sliding_cross(
        a, b, n, w,
        [&](const CrossSums& s, double ma, double mb, bool ca, bool cb) {
            if (ca || cb) return kNaN;
            double den = std::sqrt(ma * mb);  // one rounding: a series against itself gives exactly 1
            if (!std::isfinite(den)) den = std::sqrt(ma) * std::sqrt(mb);
            if (!(den > 0.0)) return kNaN;
            return s.cxy(iw) / den;
        },
        out);
}

// Slope of y on x with an intercept.
inline void rolling_regression(const double* x, const double* y, size_t n, size_t w, double* out) {
    const double dw = double(w), iw = 1.0 / dw;
    sliding_cross(
        x, y, n, w,
        [&](const CrossSums& s, double sxx, double, bool cx, bool cy) {
            if (cx) return kNaN;
            if (cy) return 0.0;
            if (!(sxx > 0.0)) return kNaN;
            return s.cxy(iw) / sxx;
        },
        out);
}

}  // namespace zv::kernels
