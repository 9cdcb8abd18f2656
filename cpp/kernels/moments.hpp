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

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv::kernels {

// Re-centre once the terms moved through the sums, or the squared distance of the mean from K,
// outweigh the window's sum of squared deviations by this factor: the relative rounding error
// then stays near 1e-13 at worst.
inline constexpr double kBudget = 1024.0;

// Power sums of one series over the current window. P is the highest power kept (2..4);
// Time also keeps sum k * d_k (k = 0 oldest) for the slope.
// T is double, or a vector of two doubles holding two windows' sums side by side (only the
// sliding is used on those).
template <int P, bool Time, class T = double>
struct PowerSums {
    T K{}, s1{}, s2{}, s3{}, s4{}, t{};
    T budget{};

    [[gnu::always_inline]] void rebase(const double* x, size_t start, size_t w) {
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
    [[gnu::always_inline]] void slide(T out, T in, size_t w) { slide_dev(out - K, in - K, w); }
    // a, b: the leaving and the entering value's deviation from K
    [[gnu::always_inline]] void slide_dev(T a, T b, size_t w) {
        const T a2 = a * a, b2 = b * b;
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
    [[gnu::always_inline]] double checked_m2_recentring(double inv_w, size_t w) {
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
    [[gnu::always_inline]] bool has_nonfinite(size_t i, size_t e) {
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
    // After has_nonfinite: the windows starting below this all hold the newest non-finite value.
    size_t bad_until() const { return last_bad_; }
    // All values of window [i, e] are equal (NaN equals nothing). Calls come with e increasing.
    [[gnu::always_inline]] bool flat(size_t i, size_t e) {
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
    // After flat held for a window ending at e: the run of equal values goes on below the
    // returned position (at most end), so the windows ending there are flat too.
    size_t run_to(size_t end) {
        size_t r = run_end_;
        while (r < end && x_[r] == x_[r - 1]) ++r;
        run_end_ = r;
        return r;
    }

private:
    const double* x_;
    size_t scanned_ = 0;    // positions below have been looked at for non-finite values
    size_t last_bad_ = 0;   // newest non-finite position + 1 (0: none)
    size_t run_start_ = 0;  // x[run_start_ .. run_end_) are all equal
    size_t run_end_ = 0;
};

// Two windows' sums advance in the lanes of one vector: the common step is throughput-bound,
// so doing two windows per instruction nearly halves it.
typedef double Pair __attribute__((vector_size(16)));

[[gnu::always_inline]] inline double root(double v) { return std::sqrt(v); }
[[gnu::always_inline]] inline Pair root(Pair v) {
#if defined(__SSE2__)
    return Pair(_mm_sqrt_pd(__m128d(v)));
#else
    return Pair{std::sqrt(v[0]), std::sqrt(v[1])};
#endif
}

// Below this, a window's spread is handled by the guarded scalar step (the statistics divide
// by powers of it).
inline constexpr double kTinySpread = 1e-100;

// PowerSums::checked_m2_recentring's move of K to the window mean, for the lanes of a Pair
// flagged in `which` (the others are left as they are).
template <int P, bool Time, class Mask>
void recentre(PowerSums<P, Time, Pair>& v, Mask which, double inv_w, size_t w) {
    const Pair zero = {0.0, 0.0};
    const Pair K_new = v.K + v.s1 * inv_w;
    const Pair d = which ? K_new - v.K : zero;
    const double dw = double(w);
    const Pair d2 = d * d;
    v.budget += which ? v.s2 : zero;
    if constexpr (Time) v.t -= d * (dw * (dw - 1.0) * 0.5);
    if constexpr (P >= 4) v.s4 = v.s4 - 4.0 * d * v.s3 + 6.0 * d2 * v.s2 - 4.0 * d2 * d * v.s1 + dw * d2 * d2;
    if constexpr (P >= 3) v.s3 = v.s3 - 3.0 * d * v.s2 + 3.0 * d2 * v.s1 - dw * d2 * d;
    v.s2 = v.s2 - 2.0 * d * v.s1 + dw * d2;
    v.s1 = v.s1 - dw * d;
    v.K = which ? K_new : v.K;
}

// One stretch of consecutive windows walked by the scalar step.
template <int P, bool Time>
struct MomentLane {
    PowerSums<P, Time> ps;
    WindowProbe probe;
    bool fresh = false;    // sums describe the previous window
    bool special = false;  // the last failed check was a window with NaN, infinities or no spread
    explicit MomentLane(const double* x) : probe(x) {}
};

// Window i of a lane whose sums failed the check (slid already when fresh): NaN and infinities,
// flat windows, then re-centring or an exact pass.
template <int P, bool Time, class Kern>
[[gnu::always_inline]] inline double moments_slow(const double* x, size_t w, double inv_w, MomentLane<P, Time>& ln, size_t i, const Kern& k) {
    const size_t e = i + w - 1;
    ln.special = true;
    if (ln.probe.has_nonfinite(i, e)) {
        ln.fresh = false;
        return kNaN;
    }
    if (ln.probe.flat(i, e)) {
        ln.ps.flat(x[e]);
        ln.fresh = true;
        return k.flat_value();
    }
    ln.special = false;
    double M2 = ln.fresh ? ln.ps.checked_m2_recentring(inv_w, w) : -1.0;
    if (M2 < 0.0) {
        ln.ps.rebase(x, i, w);
        ln.fresh = true;
        M2 = ln.ps.m2(inv_w);
    }
    return k.guarded(ln.ps, M2, x[e]);
}

// The statistic of window i of a lane, after sliding its sums (slid already: Slid).
template <bool Slid, int P, bool Time, class Kern>
[[gnu::always_inline]] inline double moments_step(const double* x, size_t w, double inv_w, MomentLane<P, Time>& ln, size_t i, const Kern& k) {
    if (ln.fresh) [[likely]] {
        if constexpr (!Slid) ln.ps.slide(x[i - 1], x[i + w - 1], w);
        const double M2 = ln.ps.checked_m2(inv_w);
        if (M2 > 0.0) [[likely]] return k.guarded(ln.ps, M2, x[i + w - 1]);
    }
    return moments_slow(x, w, inv_w, ln, i, k);
}

// Windows [from, to) of one lane by the scalar step (moments_step, window by window). The sums
// advance in a local copy between failed checks, so that they stay in registers (the lane
// itself lives in memory); a window holding NaN or an infinity settles every window up to the
// newest such value at once.
template <int P, bool Time, class Kern>
[[gnu::noinline]] void moments_stretch(const double* x, size_t w, double inv_w, MomentLane<P, Time>& ln, size_t from,
                                       size_t to, double* __restrict out, const Kern& kern) {
    const Kern k = kern;
    size_t i = from;
    while (i < to) {
        if (ln.fresh) {
            PowerSums<P, Time> ps = ln.ps;
            bool failed = false;
            for (; i < to; ++i) {
                ps.slide(x[i - 1], x[i + w - 1], w);
                const double M2 = ps.checked_m2(inv_w);
                if (!(M2 > 0.0)) [[unlikely]] {
                    failed = true;
                    break;
                }
                out[i] = k.guarded(ps, M2, x[i + w - 1]);
            }
            ln.ps = ps;
            if (!failed) break;
            out[i] = moments_slow(x, w, inv_w, ln, i, k);  // sums slid already
            ++i;
        } else if (ln.probe.has_nonfinite(i, i + w - 1)) {
            const size_t stop = std::min(to, ln.probe.bad_until());
            ln.special = true;
            for (; i < stop; ++i) out[i] = kNaN;
        } else {
            out[i] = moments_slow(x, w, inv_w, ln, i, k);
            ++i;
        }
        if (ln.fresh && ln.special) {
            // a flat window (its sums set exactly): the windows on along the run are flat too
            const size_t stop = ln.probe.run_to(to + w - 1) + 1 - w;
            for (; i < stop; ++i) out[i] = k.flat_value();
        }
    }
}

// Walk the windows of one series. Kern gives the statistic: formula(sums, M2, newest) on sums
// that passed the check (M2: sum of squared deviations from the window mean, for double and
// Pair), guarded(...) the same with its guards for the scalar step, flat_value() for a window
// of equal values. A window holding NaN or an infinity gives NaN.
// The common step slides the sums and checks them; NaN and infinities are absorbing in the
// sums and make the check fail, as does a flat window (its M2 is rounding residue, far below
// the budget), so the probes only run when the check fails. The windows are walked as two
// stretches side by side, one per lane of a Pair.
// Sums of the window starting at i taken directly about its first value (exact zeros on a flat
// window); the mean is within the window's range of that centre, so the cancellation in the
// second moment is bounded by the window length.
template <size_t W, int P, bool Time, class T>
[[gnu::always_inline]] inline T direct_sums(const double* x, PowerSums<P, Time, T>& v, double inv_w) {
    T first, d[W];
    std::memcpy(&first, x, sizeof(T));
    v.K = first;
#pragma GCC unroll 8
    for (size_t k = 0; k < W; ++k) {
        T xk;
        std::memcpy(&xk, x + k, sizeof(T));
        d[k] = xk - first;
    }
    T s1 = d[0], s2 = d[0] * d[0], s3 = s2 * d[0], s4 = s2 * s2, t = d[0] * 0.0;
#pragma GCC unroll 8
    for (size_t k = 1; k < W; ++k) {
        const T d2 = d[k] * d[k];
        s1 += d[k];
        s2 += d2;
        if constexpr (P >= 3) s3 += d2 * d[k];
        if constexpr (P >= 4) s4 += d2 * d2;
        if constexpr (Time) t += double(k) * d[k];
    }
    v.s1 = s1, v.s2 = s2, v.s3 = s3, v.s4 = s4, v.t = t;
    return s2 - s1 * (s1 * inv_w);
}

// Short windows: every window computed directly, two at a time in the lanes of a Pair. The
// sliding sums would need re-centring too often on windows this short.
template <size_t W, int P, bool Time, class Kern>
void direct_moments(const double* x, size_t n, const Kern& k, double* __restrict out) {
    const double inv_w = 1.0 / double(W);
    const size_t m = n - W + 1;
    auto scalar = [&](size_t i) {
        const double* p = x + i;
        // flat windows are common (suspended or limit-locked stretches): their statistic is fixed
        bool flat = p[0] - p[0] == 0.0;
        for (size_t j = 1; j < W; ++j) flat &= p[j] == p[0];
        if (flat) return k.flat_value();
        for (size_t j = 0; j < W; ++j)
            if (!(p[j] - p[j] == 0.0)) return kNaN;
        // rounding may leave M2 just below zero on a nearly flat window
        PowerSums<P, Time> ps;
        const double M2 = direct_sums<W>(p, ps, inv_w);
        return k.guarded(ps, M2 > 0.0 ? M2 : 0.0, p[W - 1]);
    };
    size_t i = 0;
    for (; i + 2 <= m; i += 2) {
        PowerSums<P, Time, Pair> v;
        const Pair M2 = direct_sums<W>(x + i, v, inv_w);
        Pair newest;
        std::memcpy(&newest, x + i + W - 1, sizeof newest);
        const Pair r = k.formula(v, M2, newest);
        // NaN fails both tests; flat, tiny and overflowing spreads take the guarded step
        const auto ok = (M2 > kTinySpread) & (M2 < kInf);
        out[i] = ok[0] ? r[0] : scalar(i);
        out[i + 1] = ok[1] ? r[1] : scalar(i + 1);
    }
    if (i < m) out[i] = scalar(i);
}

template <int P, bool Time, class Kern>
void sliding_moments(const double* x, size_t n, size_t w, const Kern& k, double* __restrict out) {
    const double inv_w = 1.0 / double(w);
    switch (w) {  // short windows: see direct_moments
        case 2: return direct_moments<2, P, Time>(x, n, k, out);
        case 3: return direct_moments<3, P, Time>(x, n, k, out);
        case 4: return direct_moments<4, P, Time>(x, n, k, out);
        case 5: return direct_moments<5, P, Time>(x, n, k, out);
        case 6: return direct_moments<6, P, Time>(x, n, k, out);
        case 7: return direct_moments<7, P, Time>(x, n, k, out);
        case 8: return direct_moments<8, P, Time>(x, n, k, out);
        default: break;
    }
    const size_t m = n - w + 1, seg = m / 2;
    MomentLane<P, Time> ln[2] = {MomentLane<P, Time>(x), MomentLane<P, Time>(x)};
    if (seg < std::max<size_t>(w, 64)) {
        moments_stretch(x, w, inv_w, ln[0], 0, m, out, k);
        return;
    }
    auto pack = [&](PowerSums<P, Time, Pair>& v) {
        const auto &a = ln[0].ps, &b = ln[1].ps;
        v.K = Pair{a.K, b.K}, v.s1 = Pair{a.s1, b.s1}, v.s2 = Pair{a.s2, b.s2};
        v.s3 = Pair{a.s3, b.s3}, v.s4 = Pair{a.s4, b.s4}, v.t = Pair{a.t, b.t};
        v.budget = Pair{a.budget, b.budget};
    };
    auto unpack = [&](const PowerSums<P, Time, Pair>& v) {
        for (int c = 0; c < 2; ++c) {
            auto& a = ln[c].ps;
            a.K = v.K[c], a.s1 = v.s1[c], a.s2 = v.s2[c], a.s3 = v.s3[c], a.s4 = v.s4[c], a.t = v.t[c];
            a.budget = v.budget[c];
        }
    };
    auto check = [](const PowerSums<P, Time, Pair>& v, Pair mean_sq, Pair M2) {
        return (M2 > kTinySpread) & (v.budget <= PowerSums<P, Time>::kBudgetP * M2) &
               (mean_sq <= PowerSums<P, Time>::kDriftP * M2);
    };
    size_t t = 0;  // lane c is at window c * seg + t
    // After a window with NaN, infinities or no spread the scalar step runs on for a while
    // (longer after each quick failure): NaN gaps and flat runs fail the check window after window.
    size_t backoff = 4, scalar_until = 0;
    while (t < seg) {
        if (!(ln[0].fresh && ln[1].fresh) || t < scalar_until) {
            // the lanes are independent: each walks the stretch on its own
            const size_t stop = std::min(seg, std::max(scalar_until, t + 64));
            moments_stretch(x, w, inv_w, ln[0], t, stop, out, k);
            moments_stretch(x, w, inv_w, ln[1], seg + t, seg + stop, out, k);
            t = stop;
            continue;
        }
        PowerSums<P, Time, Pair> v;
        pack(v);
        const double* p0 = x + t;
        const double* p1 = x + seg + t;
        double* o0 = out + t;
        double* o1 = out + seg + t;
        const size_t len = seg - t;
        size_t j = 0;
        bool failed = false;
        for (; j < len; ++j) {
            const Pair b = {p0[j + w - 1], p1[j + w - 1]};
            v.slide(Pair{p0[j - 1], p1[j - 1]}, b, w);
            Pair mean_sq = v.s1 * (v.s1 * inv_w);
            Pair M2 = v.s2 - mean_sq;
            auto ok = check(v, mean_sq, M2);
            if (!(ok[0] & ok[1])) [[unlikely]] {
                // a mean that only drifted from K moves K to it here, as the scalar step would
                const auto drift = (M2 > kTinySpread) & (v.budget <= PowerSums<P, Time>::kBudgetP * M2) &
                                   (mean_sq > PowerSums<P, Time>::kDriftP * M2);
                if (drift[0] | drift[1]) {
                    recentre(v, drift, inv_w, w);
                    mean_sq = v.s1 * (v.s1 * inv_w);
                    M2 = v.s2 - mean_sq;
                    ok = check(v, mean_sq, M2);
                }
                if (!(ok[0] & ok[1])) {
                    failed = true;
                    break;
                }
            }
            const Pair r = k.formula(v, M2, b);
            o0[j] = r[0];
            o1[j] = r[1];
        }
        unpack(v);
        t += j;
        if (failed) {  // window t of both lanes: sums slid, at least one lane failed the check
            out[t] = moments_step<true>(x, w, inv_w, ln[0], t, k);
            out[seg + t] = moments_step<true>(x, w, inv_w, ln[1], seg + t, k);
            ++t;
            if (ln[0].special || ln[1].special) {
                backoff = j < 8 ? std::min<size_t>(2 * backoff, 4096) : 4;
                scalar_until = t + backoff;
            }
        }
    }
    moments_stretch(x, w, inv_w, ln[1], 2 * seg, m, out, k);
}

// Population variance (or standard deviation).
struct VarKernel {
    double iw;
    bool take_sqrt;
    template <class S, class T>
    [[gnu::always_inline]] T formula(const S&, T M2, T) const {
        const T v = M2 * iw;
        return take_sqrt ? root(v) : v;
    }
    double guarded(const PowerSums<2, false>& s, double M2, double newest) const { return formula(s, M2, newest); }
    double flat_value() const { return 0.0; }
};

inline void rolling_var(const double* x, size_t n, size_t w, double* out, bool take_sqrt) {
    sliding_moments<2, false>(x, n, w, VarKernel{1.0 / double(w), take_sqrt}, out);
}

// (newest - mean) / population standard deviation; NaN on a window without spread.
struct ZscoreKernel {
    double iw;
    template <class S, class T>
    [[gnu::always_inline]] T formula(const S& s, T M2, T newest) const {
        return ((newest - s.K) - s.s1 * iw) / root(M2 * iw);
    }
    double guarded(const PowerSums<2, false>& s, double M2, double newest) const {
        const double sd = std::sqrt(M2 * iw);
        if (!(sd > 0.0)) return kNaN;
        return ((newest - s.K) - s.s1 * iw) / sd;
    }
    double flat_value() const { return kNaN; }
};

inline void rolling_zscore(const double* x, size_t n, size_t w, double* out) {
    sliding_moments<2, false>(x, n, w, ZscoreKernel{1.0 / double(w)}, out);
}

// Moment coefficient of skewness, adjusted by sqrt(n (n - 1)) / (n - 2) from three values on.
struct SkewKernel {
    double iw, adjust;
    template <class S, class T>
    [[gnu::always_inline]] T formula(const S& s, T M2, T) const {
        const T mu = s.s1 * iw;
        const T m2 = M2 * iw;
        const T m3 = s.s3 * iw - 3.0 * mu * (s.s2 * iw) + 2.0 * mu * mu * mu;
        const T sd = root(m2);
        return adjust * (m3 / (sd * sd * sd));
    }
    double guarded(const PowerSums<3, false>& s, double M2, double newest) const {
        if (!(M2 * iw > 0.0)) return kNaN;
        return formula(s, M2, newest);
    }
    double flat_value() const { return kNaN; }
};

inline void rolling_skew(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    const double adjust = w > 2 ? std::pow(dw * (dw - 1.0), 0.5) / (dw - 2.0) : 1.0;
    sliding_moments<3, false>(x, n, w, SkewKernel{1.0 / dw, adjust}, out);
}

// Excess kurtosis, the bias-corrected sample form from four values on.
struct KurtKernel {
    double iw, c1, c2;
    bool corrected;
    template <class S, class T>
    [[gnu::always_inline]] T formula(const S& s, T M2, T) const {
        const T mu = s.s1 * iw, mu2 = mu * mu;
        const T p = M2 * iw;
        const T m4 = s.s4 * iw - 4.0 * mu * (s.s3 * iw) + 6.0 * mu2 * (s.s2 * iw) - 3.0 * mu2 * mu2;
        const T ratio = m4 / (p * p);
        return corrected ? c1 * ratio - c2 : ratio - 3.0;
    }
    double guarded(const PowerSums<4, false>& s, double M2, double newest) const {
        if (!(M2 * iw > 0.0)) return kNaN;
        return formula(s, M2, newest);
    }
    double flat_value() const { return kNaN; }
};

inline void rolling_kurt(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    double c1 = 0.0, c2 = 0.0;
    if (w > 3) {
        const double den = (dw - 2.0) * (dw - 3.0);
        c1 = (dw + 1.0) * (dw - 1.0) / den;
        c2 = 3.0 * (dw - 1.0) * (dw - 1.0) / den;
    }
    sliding_moments<4, false>(x, n, w, KurtKernel{1.0 / dw, c1, c2, w > 3}, out);
}

// Least-squares slope against the positions 0 .. w - 1, per day; NaN for a window of one.
struct SlopeKernel {
    double dw, sx, D;
    bool single;
    template <class S, class T>
    [[gnu::always_inline]] T formula(const S& s, T, T) const {
        return (dw * s.t - sx * s.s1) / D;
    }
    double guarded(const PowerSums<2, true>& s, double M2, double newest) const {
        if (single) return kNaN;
        return formula(s, M2, newest);
    }
    double flat_value() const { return single ? kNaN : 0.0; }
};

inline void rolling_slope(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    double sx = 0.0;
    for (size_t k = 0; k < w; ++k) sx += double(k);
    const double sxx = dw * (dw - 1.0) * (2.0 * dw - 1.0) / 6.0;
    sliding_moments<2, true>(x, n, w, SlopeKernel{dw, sx, dw * sxx - sx * sx, w == 1}, out);
}

// ---------------------------------------------------------------------------------------------
// Two series

template <class T = double>
struct CrossSums {
    PowerSums<2, false, T> x, y;
    T sxy{};

    [[gnu::always_inline]] void rebase(const double* a, const double* b, size_t start, size_t w) {
        x.rebase(a, start, w);
        y.rebase(b, start, w);
        sxy = 0.0;
        for (size_t k = 0; k < w; ++k) sxy += (a[start + k] - x.K) * (b[start + k] - y.K);
    }
    [[gnu::always_inline]] void slide(T ao, T ai, T bo, T bi, size_t w) {
        const T xo = ao - x.K, xi = ai - x.K, yo = bo - y.K, yi = bi - y.K;
        sxy += xi * yi - xo * yo;
        x.slide_dev(xo, xi, w);
        y.slide_dev(yo, yi, w);
    }
    // Sum of the products of deviations from the window means.
    [[gnu::always_inline]] T cxy(double iw) const { return sxy - x.s1 * (y.s1 * iw); }
};

struct CrossLane {
    CrossSums<> cs;
    WindowProbe pa, pb;
    bool fresh = false;
    bool special = false;  // as in MomentLane
    CrossLane(const double* a, const double* b) : pa(a), pb(b) {}
};

// Window i of a lane, after sliding its sums (slid already: Slid). Kern: formula(sums, M2x,
// M2y) for sums that passed the check (double and Pair), guarded(sums, M2x, M2y, x_flat,
// y_flat) for the scalar step.
template <bool Slid, class Kern>
[[gnu::always_inline]] inline double cross_step(const double* a, const double* b, size_t w, double inv_w, CrossLane& ln, size_t i,
                  const Kern& k) {
    const size_t e = i + w - 1;
    auto& cs = ln.cs;
    double ma = -1.0, mb = -1.0;
    if (ln.fresh) [[likely]] {
        if constexpr (!Slid) cs.slide(a[i - 1], a[e], b[i - 1], b[e], w);
        ma = cs.x.checked_m2(inv_w);
        mb = cs.y.checked_m2(inv_w);
        if (ma > 0.0 && mb > 0.0) [[likely]] return k.guarded(cs, ma, mb, false, false);
    }
    if (ln.pa.has_nonfinite(i, e) || ln.pb.has_nonfinite(i, e)) {
        ln.fresh = false;
        ln.special = true;
        return kNaN;
    }
    const bool ca = ln.pa.flat(i, e), cb = ln.pb.flat(i, e);
    ln.special = ca || cb;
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
    ln.fresh = true;
    return k.guarded(cs, ma, mb, ca, cb);
}

// Windows [from, to) of one lane by cross_step, as moments_stretch does it.
template <class Kern>
[[gnu::noinline]] void cross_stretch(const double* a, const double* b, size_t w, double inv_w, CrossLane& ln, size_t from,
                                     size_t to, double* __restrict out, const Kern& kern) {
    const Kern k = kern;
    // After a window where a series is flat (its sums set exactly to zero): along its run only
    // the other series' sums move, and where both are flat the statistic is fixed.
    auto skip_flat = [&](size_t& i) {
        if (!(ln.fresh && ln.special)) return;
        const bool fa = ln.pa.flat(i - 1, i + w - 2), fb = ln.pb.flat(i - 1, i + w - 2);
        if (fa && fb) {
            const double v = out[i - 1];
            const size_t stop = std::min(ln.pa.run_to(to + w - 1), ln.pb.run_to(to + w - 1)) + 1 - w;
            for (; i < stop; ++i) out[i] = v;
            return;
        }
        // the flat side's deviations are zero, so sliding it would change nothing
        auto one_side = [&](const double* s, PowerSums<2, false>& other, size_t stop, auto value) {
            PowerSums<2, false> ps = other;
            for (; i < stop; ++i) {
                ps.slide(s[i - 1], s[i + w - 1], w);
                const double M2 = ps.checked_m2(inv_w);
                if (!(M2 > 0.0)) break;  // slid for window i: cross_step<true> takes it from here
                out[i] = value(M2);
            }
            other = ps;
            return i < stop;
        };
        bool failed = false;
        if (fa)
            failed = one_side(b, ln.cs.y, ln.pa.run_to(to + w - 1) + 1 - w,
                              [&](double mb) { return k.guarded(ln.cs, 0.0, mb, true, false); });
        else if (fb)
            failed = one_side(a, ln.cs.x, ln.pb.run_to(to + w - 1) + 1 - w,
                              [&](double ma) { return k.guarded(ln.cs, ma, 0.0, false, true); });
        if (failed) {
            out[i] = cross_step<true>(a, b, w, inv_w, ln, i, k);
            ++i;
        }
    };
    size_t i = from;
    while (i < to) {
        if (ln.fresh) {
            CrossSums<> cs = ln.cs;
            bool failed = false;
            for (; i < to; ++i) {
                const size_t e = i + w - 1;
                cs.slide(a[i - 1], a[e], b[i - 1], b[e], w);
                const double ma = cs.x.checked_m2(inv_w), mb = cs.y.checked_m2(inv_w);
                if (!(ma > 0.0 && mb > 0.0)) [[unlikely]] {
                    failed = true;
                    break;
                }
                out[i] = k.guarded(cs, ma, mb, false, false);
            }
            ln.cs = cs;
            if (!failed) break;
            out[i] = cross_step<true>(a, b, w, inv_w, ln, i, k);  // sums slid already
            ++i;
            skip_flat(i);
            continue;
        }
        const size_t e = i + w - 1;
        // evaluated in this order so that both probes have looked at the window
        const bool bad_a = ln.pa.has_nonfinite(i, e), bad_b = ln.pb.has_nonfinite(i, e);
        if (bad_a || bad_b) {
            const size_t stop = std::min(to, std::max(ln.pa.bad_until(), ln.pb.bad_until()));
            ln.special = true;
            for (; i < stop; ++i) out[i] = kNaN;
        } else {
            out[i] = cross_step<false>(a, b, w, inv_w, ln, i, k);
            ++i;
            skip_flat(i);
        }
    }
}

// The windows of two aligned series; a window holding NaN or an infinity in either gives NaN.
// The common step and the probes as in sliding_moments, two stretches side by side.
template <class Kern>
void sliding_cross(const double* a, const double* b, size_t n, size_t w, const Kern& k, double* __restrict out) {
    const double inv_w = 1.0 / double(w);
    const size_t m = n - w + 1, seg = m / 2;
    CrossLane ln[2] = {CrossLane(a, b), CrossLane(a, b)};
    if (seg < std::max<size_t>(w, 64)) {
        cross_stretch(a, b, w, inv_w, ln[0], 0, m, out, k);
        return;
    }
    using PS = PowerSums<2, false>;
    auto pack1 = [](PowerSums<2, false, Pair>& v, const PS& p, const PS& q) {
        v.K = Pair{p.K, q.K}, v.s1 = Pair{p.s1, q.s1}, v.s2 = Pair{p.s2, q.s2};
        v.budget = Pair{p.budget, q.budget};
    };
    auto unpack1 = [](const PowerSums<2, false, Pair>& v, PS& p, PS& q) {
        p.K = v.K[0], p.s1 = v.s1[0], p.s2 = v.s2[0], p.budget = v.budget[0];
        q.K = v.K[1], q.s1 = v.s1[1], q.s2 = v.s2[1], q.budget = v.budget[1];
    };
    auto check = [inv_w](const PowerSums<2, false, Pair>& v, Pair& M2) {
        const Pair mean_sq = v.s1 * (v.s1 * inv_w);
        M2 = v.s2 - mean_sq;
        return (M2 > kTinySpread) & (v.budget <= PS::kBudgetP * M2) & (mean_sq <= PS::kDriftP * M2);
    };
    size_t t = 0;  // lane c is at window c * seg + t
    size_t backoff = 4, scalar_until = 0;  // as in sliding_moments
    while (t < seg) {
        if (!(ln[0].fresh && ln[1].fresh) || t < scalar_until) {
            const size_t stop = std::min(seg, std::max(scalar_until, t + 64));
            cross_stretch(a, b, w, inv_w, ln[0], t, stop, out, k);
            cross_stretch(a, b, w, inv_w, ln[1], seg + t, seg + stop, out, k);
            t = stop;
            continue;
        }
        CrossSums<Pair> v;
        pack1(v.x, ln[0].cs.x, ln[1].cs.x);
        pack1(v.y, ln[0].cs.y, ln[1].cs.y);
        v.sxy = Pair{ln[0].cs.sxy, ln[1].cs.sxy};
        const double *a0 = a + t, *a1 = a + seg + t, *b0 = b + t, *b1 = b + seg + t;
        double *o0 = out + t, *o1 = out + seg + t;
        const size_t len = seg - t;
        size_t j = 0;
        bool failed = false;
        for (; j < len; ++j) {
            const size_t je = j + w - 1;
            v.slide(Pair{a0[j - 1], a1[j - 1]}, Pair{a0[je], a1[je]}, Pair{b0[j - 1], b1[j - 1]},
                    Pair{b0[je], b1[je]}, w);
            Pair ma, mb;
            const auto ok = check(v.x, ma) & check(v.y, mb) & (ma * mb < kInf);
            if (!(ok[0] & ok[1])) [[unlikely]] {
                failed = true;
                break;
            }
            const Pair r = k.formula(v, ma, mb);
            o0[j] = r[0];
            o1[j] = r[1];
        }
        unpack1(v.x, ln[0].cs.x, ln[1].cs.x);
        unpack1(v.y, ln[0].cs.y, ln[1].cs.y);
        ln[0].cs.sxy = v.sxy[0], ln[1].cs.sxy = v.sxy[1];
        t += j;
        if (failed) {  // window t of both lanes: sums slid, at least one lane failed the check
            out[t] = cross_step<true>(a, b, w, inv_w, ln[0], t, k);
            out[seg + t] = cross_step<true>(a, b, w, inv_w, ln[1], seg + t, k);
            ++t;
            if (ln[0].special || ln[1].special) {
                backoff = j < 8 ? std::min<size_t>(2 * backoff, 4096) : 4;
                scalar_until = t + backoff;
            }
        }
    }
    cross_stretch(a, b, w, inv_w, ln[1], 2 * seg, m, out, k);
}

struct CovKernel {
    double iw;
    template <class S, class T>
    [[gnu::always_inline]] T formula(const S& s, T, T) const {
        return s.cxy(iw) * iw;
    }
    double guarded(const CrossSums<>& s, double ma, double mb, bool ca, bool cb) const {
        return (ca || cb) ? 0.0 : formula(s, ma, mb);
    }
};

inline void rolling_covariance(const double* a, const double* b, size_t n, size_t w, double* out) {
    sliding_cross(a, b, n, w, CovKernel{1.0 / double(w)}, out);
}

struct CorrKernel {
    double iw;
    // one rounding in the denominator: a series against itself gives exactly 1
    template <class S, class T>
    [[gnu::always_inline]] T formula(const S& s, T ma, T mb) const {
        return s.cxy(iw) / root(ma * mb);
    }
    double guarded(const CrossSums<>& s, double ma, double mb, bool ca, bool cb) const {
        if (ca || cb) return kNaN;
        double den = std::sqrt(ma * mb);
        if (!std::isfinite(den)) den = std::sqrt(ma) * std::sqrt(mb);
        if (!(den > 0.0)) return kNaN;
        return s.cxy(iw) / den;
    }
};

inline void rolling_correlation(const double* a, const double* b, size_t n, size_t w, double* out) {
    sliding_cross(a, b, n, w, CorrKernel{1.0 / double(w)}, out);
}

// Slope of y on x with an intercept.
struct RegressionKernel {
    double iw;
    template <class S, class T>
    [[gnu::always_inline]] T formula(const S& s, T sxx, T) const {
        return s.cxy(iw) / sxx;
    }
    double guarded(const CrossSums<>& s, double sxx, double syy, bool cx, bool cy) const {
        if (cx) return kNaN;
        if (cy) return 0.0;
        if (!(sxx > 0.0)) return kNaN;
        return formula(s, sxx, syy);
    }
};

inline void rolling_regression(const double* x, const double* y, size_t n, size_t w, double* out) {
    sliding_cross(x, y, n, w, RegressionKernel{1.0 / double(w)}, out);
}

}  // namespace zv::kernels
