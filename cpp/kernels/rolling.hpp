// Sliding-window kernels over one value vector: every full window of w consecutive values,
// oldest first, reduced to one value; output j belongs to the window ending at input j + w - 1.
//
// Each kernel runs in O(n) whatever the window (ts_rank and avedev: O(n log w) for large w):
// running sums guarded against the rounding left by departed values, block prefix/suffix scans
// for weighted sums, extremes and products, per-chunk rank trees for order statistics. Callers
// guarantee 1 <= w <= n and an output buffer of n - w + 1 values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "kernels/nan.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zv::kernels {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Running sums drift by rounding; recomputing one window exactly every so often bounds the
// drift at a small share of the work.
inline size_t refresh_period(size_t w) { return std::max<size_t>(8 * w, 4096); }

// A running sum carries the rounding of every addition since it was last recomputed, each at
// most half an ulp of the largest magnitude M it held; over the K steps between recomputes such
// errors add up like a random walk, to about 2^-53 M sqrt(K). A window stays within 1e-12 of its
// own exact sum (relative to its magnitude, at least its largest |value| m) while
// M <= m 1e-12 / (2^-53 sqrt(K)); half that leaves a margin (about 70 for K = 4096). Past it
// the windows are recomputed.
inline double departed_factor(size_t period) { return 0.5e-12 / (0x1p-53 * std::sqrt(double(period))); }

// ---------------------------------------------------------------------------------------------
// Sums and averages

// Window sums from the window's own values only: the windows starting in one block of w values
// are a suffix of that block plus a prefix of the next, each summed on its own. Windows i0 ..
// i0 + count - 1. NaN and infinities follow IEEE addition by themselves.
template <bool Mean>
void blocked_sums(const double* x, size_t w, size_t i0, size_t count, double inv, double* __restrict out) {
    for (size_t b = i0; b < i0 + count; b += w) {
        const size_t len = std::min(w, i0 + count - b);  // windows starting in this block
        double* o = out + (b - i0);
        double a = x[b + w - 1];
        if (w - 1 < len) o[w - 1] = a;
        for (size_t k = w - 1; k-- > 0;) {
            a = x[b + k] + a;
            if (k < len) o[k] = a;
        }
        if (Mean) o[0] *= inv;
        double p = 0.0;
        for (size_t k = 1; k < len; ++k) {
            p = k == 1 ? x[b + w] : p + x[b + w + k - 1];
            const double r = o[k] + p;
            o[k] = Mean ? r * inv : r;
        }
    }
}

typedef double Dbl2 __attribute__((vector_size(16)));
typedef long long Bits2 __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Dbl2 load2(const double* p) {
    Dbl2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline Dbl2 abs2(Dbl2 v) {
    const Bits2 mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    return Dbl2(Bits2(v) & mask);
}
[[gnu::always_inline]] inline Dbl2 max2(Dbl2 a, Dbl2 b) {
#if defined(__SSE2__)
    return Dbl2(_mm_max_pd(__m128d(a), __m128d(b)));
#else
    return Dbl2{std::max(a[0], b[0]), std::max(a[1], b[1])};
#endif
}

// Largest |x[j]| for j in [i, i + len): a number only when they all are (callers check the sums
// for NaN and infinities, which these values then poison).
inline double abs_peak(const double* x, size_t i, size_t len) {
    const double* p = x + i;
    Dbl2 m0 = {0.0, 0.0}, m1 = m0, m2 = m0, m3 = m0;
    size_t j = 0;
    for (; j + 8 <= len; j += 8) {
        m0 = max2(m0, abs2(load2(p + j)));
        m1 = max2(m1, abs2(load2(p + j + 2)));
        m2 = max2(m2, abs2(load2(p + j + 4)));
        m3 = max2(m3, abs2(load2(p + j + 6)));
    }
    m0 = max2(max2(m0, m1), max2(m2, m3));
    double m = std::max(m0[0], m0[1]);
    for (; j < len; ++j) m = std::max(m, std::fabs(p[j]));
    return m;
}

// Smallest, over the chunks of c values tiling x[e - len .. e) backwards from e, of the chunk's
// largest |value| (a short chunk at the front counts as it is).
inline double tile_floor(const double* x, size_t e, size_t len, size_t c) {
    double floor = kInf;
    for (size_t hi = e; hi > e - len;) {
        const size_t lo = hi - std::min(c, hi - (e - len));
        floor = std::min(floor, abs_peak(x, lo, hi - lo));
        hi = lo;
    }
    return floor;
}

// Every window of W values summed from its own values, two windows per vector: the sums of
// neighbouring pairs, and from W = 8 on of neighbouring quads, are formed once and shared by the
// windows that hold them, so a window costs a few vector additions whatever W.
template <bool Mean, size_t W>
void direct_sums(const double* x, size_t m, double inv, double* __restrict out) {
    constexpr size_t P = W / 2;              // pairs per window
    constexpr size_t K = W >= 8 ? W / 4 : 0;  // quads per window, when they pay
    const Dbl2 vinv = {inv, inv};
    auto pairs = [&](size_t i) { return load2(x + i) + load2(x + i + 1); };  // (x_i + x_i+1, x_i+1 + x_i+2)
    size_t i = 0;
    if (m >= 2) {
        Dbl2 q[P];                    // q[j] = pairs(i + 2 j)
        Dbl2 r[K ? 2 * K - 1 : 1];    // r[t] = q[t] + q[t + 1]: quads at i + 2 t
        for (size_t j = 0; j + 1 < P; ++j) q[j] = pairs(2 * j);
        if constexpr (K > 0)
            for (size_t t = 0; t + 2 < 2 * K; ++t) r[t] = q[t] + q[t + 1];
        for (; i + 2 <= m; i += 2) {
            q[P - 1] = pairs(i + 2 * (P - 1));
            Dbl2 a;
            if constexpr (K > 0) {
                r[2 * K - 2] = q[2 * K - 2] + q[2 * K - 1];
                a = r[0];
#pragma GCC unroll 16
                for (size_t t = 1; t < K; ++t) a += r[2 * t];
                if constexpr (W % 4 >= 2) a += q[2 * K];
            } else {
                a = q[0];
#pragma GCC unroll 16
                for (size_t j = 1; j < P; ++j) a += q[j];
            }
            if constexpr (W % 2 == 1) a += load2(x + i + W - 1);
            if (Mean) a *= vinv;
            std::memcpy(out + i, &a, sizeof a);
#pragma GCC unroll 16
            for (size_t j = 0; j + 1 < P; ++j) q[j] = q[j + 1];
            if constexpr (K > 0) {
#pragma GCC unroll 16
                for (size_t t = 0; t + 2 < 2 * K; ++t) r[t] = r[t + 1];
            }
        }
    }
    for (; i < m; ++i) {
        double a = x[i];
        for (size_t j = 1; j < W; ++j) a += x[i + j];
        out[i] = Mean ? a * inv : a;
    }
}

// Short windows take their own sums: as fast as a running sum, and exact by construction.
template <bool Mean>
bool short_window_sums(const double* x, size_t w, size_t m, double inv, double* out) {
    switch (w) {
        case 2: direct_sums<Mean, 2>(x, m, inv, out); return true;
        case 3: direct_sums<Mean, 3>(x, m, inv, out); return true;
        case 4: direct_sums<Mean, 4>(x, m, inv, out); return true;
        case 5: direct_sums<Mean, 5>(x, m, inv, out); return true;
        case 6: direct_sums<Mean, 6>(x, m, inv, out); return true;
        case 7: direct_sums<Mean, 7>(x, m, inv, out); return true;
        case 8: direct_sums<Mean, 8>(x, m, inv, out); return true;
        case 9: direct_sums<Mean, 9>(x, m, inv, out); return true;
        case 10: direct_sums<Mean, 10>(x, m, inv, out); return true;
        case 11: direct_sums<Mean, 11>(x, m, inv, out); return true;
        case 12: direct_sums<Mean, 12>(x, m, inv, out); return true;
        case 13: direct_sums<Mean, 13>(x, m, inv, out); return true;
        case 14: direct_sums<Mean, 14>(x, m, inv, out); return true;
        default: return false;
    }
}

// Sum (or mean) of every window. A single running sum is one long chain of dependent
// additions, so the windows are split into four stretches whose sums advance side by side,
// a block at a time, two steps per vector load.
//
// The entering values are cut into chunks of C = 2G values (C <= (w + 1) / 2, so every window
// holds a whole chunk of its own block's or the previous block's entering values); the
// smallest chunk maximum of those two blocks is a floor under every window's largest |value|,
// the largest is the peak. A block is kept when its sums stayed finite and the largest value
// that entered since the sum was last recomputed is within departed_factor of that floor;
// otherwise its windows are summed from their own values and the running sum starts afresh.
template <bool Mean>
void rolling_sum_impl(const double* x, size_t n, size_t w, double* __restrict out) {
    constexpr size_t kLanes = 4, kBlock = 512;
    const double inv = Mean ? 1.0 / double(w) : 1.0;
    const size_t m = n - w + 1;
    const size_t period = refresh_period(w);
    const double factor = departed_factor(period);
    if (w == 1) {  // a window of one is its value, exactly
        std::memcpy(out, x, n * sizeof(double));
        return;
    }
    if (short_window_sums<Mean>(x, w, m, inv, out)) return;
    const size_t seg = m / kLanes;
    if (seg < std::max<size_t>(w, 2 * kBlock)) {
        blocked_sums<Mean>(x, w, 0, m, inv, out);
        return;
    }
    size_t G = 1;  // pairs per chunk: a power of two, kBlock a multiple of 2G
    while (G < 8 && 4 * G <= (w + 1) / 2) G *= 2;
    const size_t C = 2 * G;
    // Lane c holds the windows starting at c * seg .. c * seg + seg - 1 (the last lane also the
    // few left over); step t moves every lane one window on.
    struct Lane {
        double s, peak;  // running sum; largest |value| entered since it was exact
        double floor;    // chunk floor of the previous block's entering values
    } lane[kLanes];
    auto restart = [&](size_t c, size_t i) {
        double r = 0.0;
        for (size_t j = i; j < i + w; ++j) r += x[j];
        lane[c].s = r;
        lane[c].peak = abs_peak(x, i, w);
    };
    for (size_t c = 0; c < kLanes; ++c) {
        restart(c, c * seg);
        lane[c].floor = tile_floor(x, c * seg + w, w, C);
        blocked_sums<Mean>(x, w, c * seg, 1, inv, out + c * seg);
    }
    const Dbl2 vinv = {inv, inv};
    size_t since = 0;
    for (size_t t0 = 1; t0 < seg; t0 += kBlock) {
        const size_t len = std::min(kBlock, seg - t0);
        const double *in0 = x + w - 1 + t0, *in1 = in0 + seg, *in2 = in1 + seg, *in3 = in2 + seg;
        const double *old0 = x + t0 - 1, *old1 = old0 + seg, *old2 = old1 + seg, *old3 = old2 + seg;
        double *o0 = out + t0, *o1 = o0 + seg, *o2 = o1 + seg, *o3 = o2 + seg;
        double s0 = lane[0].s, s1 = lane[1].s, s2 = lane[2].s, s3 = lane[3].s;
        double f0 = kInf, f1 = kInf, f2 = kInf, f3 = kInf;  // chunk floors of this block
        double h0 = 0.0, h1 = 0.0, h2 = 0.0, h3 = 0.0;      // and peaks
        size_t k = 0;
        for (; k + C <= len; k += C) {
            Dbl2 a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
            for (size_t j = k; j < k + C; j += 2) {
                const Dbl2 v0 = load2(in0 + j), v1 = load2(in1 + j), v2 = load2(in2 + j), v3 = load2(in3 + j);
                const Dbl2 d0 = v0 - load2(old0 + j), d1 = v1 - load2(old1 + j), d2 = v2 - load2(old2 + j),
                           d3 = v3 - load2(old3 + j);
                a0 = max2(a0, abs2(v0));
                a1 = max2(a1, abs2(v1));
                a2 = max2(a2, abs2(v2));
                a3 = max2(a3, abs2(v3));
                const double u0 = s0 + d0[0], u1 = s1 + d1[0], u2 = s2 + d2[0], u3 = s3 + d3[0];
                s0 = u0 + d0[1];
                s1 = u1 + d1[1];
                s2 = u2 + d2[1];
                s3 = u3 + d3[1];
                Dbl2 r0 = {u0, s0}, r1 = {u1, s1}, r2 = {u2, s2}, r3 = {u3, s3};
                if (Mean) {
                    r0 *= vinv;
                    r1 *= vinv;
                    r2 *= vinv;
                    r3 *= vinv;
                }
                std::memcpy(o0 + j, &r0, sizeof r0);
                std::memcpy(o1 + j, &r1, sizeof r1);
                std::memcpy(o2 + j, &r2, sizeof r2);
                std::memcpy(o3 + j, &r3, sizeof r3);
            }
            const double c0 = std::max(a0[0], a0[1]), c1 = std::max(a1[0], a1[1]), c2 = std::max(a2[0], a2[1]),
                         c3 = std::max(a3[0], a3[1]);
            f0 = std::min(f0, c0);
            f1 = std::min(f1, c1);
            f2 = std::min(f2, c2);
            f3 = std::min(f3, c3);
            h0 = std::max(h0, c0);
            h1 = std::max(h1, c1);
            h2 = std::max(h2, c2);
            h3 = std::max(h3, c3);
        }
        double got[kLanes] = {s0, s1, s2, s3}, fl[kLanes] = {f0, f1, f2, f3}, hi[kLanes] = {h0, h1, h2, h3};
        if (k < len) {  // the last block's short tail: one step at a time, one short chunk
            const double* in[kLanes] = {in0, in1, in2, in3};
            const double* old[kLanes] = {old0, old1, old2, old3};
            double* o[kLanes] = {o0, o1, o2, o3};
            for (size_t c = 0; c < kLanes; ++c) {
                for (size_t j = k; j < len; ++j) {
                    got[c] += in[c][j] - old[c][j];
                    o[c][j] = Mean ? got[c] * inv : got[c];
                }
                const double tail = abs_peak(in[c], k, len - k);
                fl[c] = std::min(fl[c], tail);
                hi[c] = std::max(hi[c], tail);
            }
        }
        since += len;
        const bool refresh = since >= period;
        for (size_t c = 0; c < kLanes; ++c) {
            const size_t i0 = c * seg + t0;  // first window of the block
            const double peak = std::max(lane[c].peak, hi[c]);
            const double floor = std::min(lane[c].floor, fl[c]);
            lane[c].floor = fl[c];
            // NaN and infinities are absorbing: a finite sum at the end means none were met.
            // Written so that a NaN floor or peak fails.
            const bool finite = got[c] - got[c] == 0.0;
            if (finite && peak <= factor * floor) [[likely]] {
                lane[c].s = got[c];
                lane[c].peak = peak;
                if (refresh) restart(c, i0 + len - 1);
            } else {
                blocked_sums<Mean>(x, w, i0, len, inv, out + i0);
                restart(c, i0 + len - 1);
            }
        }
        if (refresh) since = 0;
    }
    // the windows past the last lane's stretch
    if (kLanes * seg < m) blocked_sums<Mean>(x, w, kLanes * seg, m - kLanes * seg, inv, out + kLanes * seg);
}

inline void rolling_sum(const double* x, size_t n, size_t w, double* out) { rolling_sum_impl<false>(x, n, w, out); }

// numpy's mean divides the sum by w; multiplying by 1/w differs by at most one rounding.
inline void rolling_mean(const double* x, size_t n, size_t w, double* out) { rolling_sum_impl<true>(x, n, w, out); }

// Integer sums wrap modulo 2^64 like numpy's integer reductions; U is the unsigned carrier.
template <class U, class T>
void rolling_sum_int(const T* x, size_t n, size_t w, U* out) {
    static_assert(std::is_unsigned_v<U>);
    U s = 0;
    for (size_t j = 0; j < w; ++j) s += U(x[j]);
    out[0] = s;
    for (size_t e = w; e < n; ++e) {
        s += U(x[e]);
        s -= U(x[e - w]);
        out[e + 1 - w] = s;
    }
}

// Number of true values per window.
inline void rolling_count(const uint8_t* b, size_t n, size_t w, int64_t* out) {
    int64_t c = 0;
    for (size_t j = 0; j < w; ++j) c += b[j] != 0;
    out[0] = c;
    for (size_t e = w; e < n; ++e) {
        c += (b[e] != 0) - (b[e - w] != 0);
        out[e + 1 - w] = c;
    }
}

// Float input: zero is false, everything else (NaN and infinities too) is true.
inline void rolling_count(const double* x, size_t n, size_t w, int64_t* out) {
    int64_t c = 0;
    for (size_t j = 0; j < w; ++j) c += x[j] != 0.0;
    out[0] = c;
    for (size_t e = w; e < n; ++e) {
        c += int64_t(x[e] != 0.0) - int64_t(x[e - w] != 0.0);
        out[e + 1 - w] = c;
    }
}

// Exponential weights alpha * (1 - alpha)^(w - 1 - k), newest weighted by alpha; not rescaled.
// Every window is summed from its own values (a suffix of one block of w values and a prefix of
// the next), so no value outside it leaves a rounding error behind; NaN and infinities follow
// IEEE arithmetic by themselves, the weights being positive.
inline void rolling_ema(const double* x, size_t n, size_t w, double* out) {
    if (w == 1) {  // alpha is 1: the values themselves
        std::memcpy(out, x, n * sizeof(double));
        return;
    }
    const double alpha = 2.0 / (double(w) + 1.0);
    const double decay = 1.0 - alpha;
    std::vector<double> weight(w), fade(w);  // fade[k] = decay^k
    for (size_t k = 0; k < w; ++k) {
        weight[k] = alpha * std::pow(decay, double(w - 1 - k));
        fade[k] = std::pow(decay, double(k));
    }
    const size_t m = n - w + 1;
    for (size_t b = 0; b < m; b += w) {
        const size_t len = std::min(w, m - b);
        // suffix sums over [b + k, b + w), weighted as if the block's last value were the newest
        double* o = out + b;
        double u = 0.0;
        for (size_t k = w; k-- > 0;) {
            u = k == w - 1 ? weight[k] * x[b + k] : weight[k] * x[b + k] + u;
            if (k < len) o[k] = u;
        }
        // the window starting at b + k ends k values into the next block: its suffix fades by
        // decay^k, and the prefix q = sum of alpha * decay^(e - j) * x_j runs forward
        double q = 0.0;
        for (size_t k = 1; k < len; ++k) {
            const double v = alpha * x[b + w + k - 1];
            q = k == 1 ? v : decay * q + v;
            o[k] = fade[k] * o[k] + q;
        }
    }
}

// Linear weights 2 (k + 1) / (w (w + 1)), oldest smallest. Each window from its own values, as
// for ema: with y = scale * x, the suffix j in [i, B) contributes sum (j - i + 1) y_j, built
// backwards as the running sum of its suffix sums; the prefix j in [B, e] contributes
// sum (j - B + 1) y_j + (B - i) sum y_j.
//
// Within a block every step waits for the previous addition; for long windows the processor
// cannot look far enough ahead to overlap blocks by itself, so four blocks advance side by side,
// two per vector, each with the same operations in the same order as one block alone.
inline void wma_blocks4(const double* x, size_t w, size_t b, double scale, double* __restrict out) {
    const Dbl2 vs = {scale, scale};
    auto pair = [&](size_t i, size_t j) { return Dbl2{x[i], x[j]} * vs; };
    auto put = [&](size_t i, size_t j, Dbl2 v) {
        out[i] = v[0];
        out[j] = v[1];
    };
    const size_t b0 = b, b1 = b + w, b2 = b + 2 * w, b3 = b + 3 * w;
    Dbl2 sa = pair(b0 + w - 1, b1 + w - 1), sb = pair(b2 + w - 1, b3 + w - 1);
    Dbl2 ta = sa, tb = sb;
    put(b0 + w - 1, b1 + w - 1, ta);
    put(b2 + w - 1, b3 + w - 1, tb);
    for (size_t k = w - 1; k-- > 0;) {
        sa = pair(b0 + k, b1 + k) + sa;
        sb = pair(b2 + k, b3 + k) + sb;
        ta = ta + sa;
        tb = tb + sb;
        put(b0 + k, b1 + k, ta);
        put(b2 + k, b3 + k, tb);
    }
    if (w == 1) return;
    Dbl2 pa = pair(b1, b2), pb = pair(b3, b3 + w);
    Dbl2 qa = pa, qb = pb;
    for (size_t k = 1;;) {
        const Dbl2 f = {double(w - k), double(w - k)};
        put(b0 + k, b1 + k, Dbl2{out[b0 + k], out[b1 + k]} + (qa + f * pa));
        put(b2 + k, b3 + k, Dbl2{out[b2 + k], out[b3 + k]} + (qb + f * pb));
        if (++k == w) break;
        const Dbl2 dk = {double(k), double(k)};
        const Dbl2 ya = pair(b1 + k - 1, b2 + k - 1), yb = pair(b3 + k - 1, b3 + w + k - 1);
        pa = pa + ya;
        pb = pb + yb;
        qa = qa + dk * ya;
        qb = qb + dk * yb;
    }
}

inline void rolling_wma(const double* x, size_t n, size_t w, double* out) {
    const double scale = 2.0 / (double(w) * (double(w) + 1.0));
    const size_t m = n - w + 1;
    size_t b = 0;
    for (; b + 4 * w <= m; b += 4 * w) wma_blocks4(x, w, b, scale, out);
    for (; b < m; b += w) {
        const size_t len = std::min(w, m - b);
        double* o = out + b;
        double s1 = 0.0, t1 = 0.0;
        for (size_t k = w; k-- > 0;) {
            const double y = scale * x[b + k];
            s1 = k == w - 1 ? y : y + s1;
            t1 = k == w - 1 ? s1 : t1 + s1;
            if (k < len) o[k] = t1;
        }
        double p1 = 0.0, p2 = 0.0;
        for (size_t k = 1; k < len; ++k) {
            const double y = scale * x[b + w + k - 1];
            p1 = k == 1 ? y : p1 + y;
            p2 = k == 1 ? y : p2 + double(k) * y;
            o[k] = o[k] + (p2 + double(w - k) * p1);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Extremes and their positions. Windows starting in one block of w values are a suffix of that
// block plus a prefix of the next: one backward scan per block (kept in a buffer of w) and one
// forward scan give every window with three comparisons per value, without branches that
// depend on the data's order.
//   values:    a NaN anywhere in the window gives NaN;
//   positions: the first NaN of the window if there is one, else the oldest of the equal
//              extremes (0 = oldest value of the window).

template <class T>
inline bool is_nan_value(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return v != v;
    else
        return false;
}

template <bool Max, class T>
inline T best_of(T a, T b) {
    T r;
    if constexpr (Max)
        r = b > a ? b : a;
    else
        r = b < a ? b : a;
    if constexpr (std::is_floating_point_v<T>) {
        r = (a != a) ? a : r;
        r = (b != b) ? b : r;
    }
    return r;
}

template <bool Max, class T>
void rolling_extreme(const T* x, size_t n, size_t w, T* out) {
    std::vector<T> suffix(w);
    for (size_t b = 0; b + w <= n; b += w) {
        T acc = x[b + w - 1];
        suffix[w - 1] = acc;
        for (size_t k = w - 1; k-- > 0;) suffix[k] = acc = best_of<Max>(x[b + k], acc);
        out[b] = suffix[0];
        T pre = T();
        for (size_t k = 1; k < w && b + w - 1 + k < n; ++k) {
            const T v = x[b + w - 1 + k];
            pre = k == 1 ? v : best_of<Max>(pre, v);
            out[b + k] = best_of<Max>(suffix[k], pre);
        }
    }
}

// Does value c, newer than o, take o's place? NaN beats numbers; among NaNs and among equal
// numbers the older stays.
template <bool Max, class T>
inline bool newer_wins(T c, T o) {
    if (is_nan_value(o)) return false;
    if (is_nan_value(c)) return true;
    if constexpr (Max)
        return c > o;
    else
        return c < o;
}

template <bool Max, class T>
void rolling_arg_extreme(const T* x, size_t n, size_t w, double* out) {
    std::vector<size_t> suffix(w);
    for (size_t b = 0; b + w <= n; b += w) {
        size_t acc = b + w - 1;
        suffix[w - 1] = acc;
        for (size_t k = w - 1; k-- > 0;) {
            const size_t j = b + k;
            if (!newer_wins<Max>(x[acc], x[j])) acc = j;  // the older value keeps ties
            suffix[k] = acc;
        }
        out[b] = double(suffix[0] - b);
        size_t pre = 0;
        for (size_t k = 1; k < w && b + w - 1 + k < n; ++k) {
            const size_t j = b + w - 1 + k;
            if (k == 1 || newer_wins<Max>(x[j], x[pre])) pre = j;
            const size_t s = suffix[k];
            out[b + k] = double((newer_wins<Max>(x[pre], x[s]) ? pre : s) - (b + k));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Products: every window is the product of a suffix of one block of w values and a prefix of
// the next, so no division is needed and zeros, NaN and infinities combine as IEEE says.

template <class T>
void rolling_product(const T* x, size_t n, size_t w, T* out) {
    std::vector<T> suffix(w);
    for (size_t b = 0; b + w <= n; b += w) {
        T acc = T(1);
        for (size_t k = w; k-- > 0;) suffix[k] = acc = T(x[b + k] * acc);
        out[b] = suffix[0];
        T pre = T(1);
        for (size_t k = 1; k < w && b + w - 1 + k < n; ++k) {
            pre = T(pre * x[b + w - 1 + k]);
            out[b + k] = T(suffix[k] * pre);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Order statistics over a window: a Fenwick tree over the ranks of the values of one chunk
// (the windows ending in w consecutive positions touch at most 2w - 1 values), so the tree
// stays small and is rebuilt per chunk.

template <class V>
class Fenwick {
public:
    void reset(size_t m) { t_.assign(m + 1, V(0)); }
    void add(size_t r, V v) {  // r is 1-based
        for (; r < t_.size(); r += r & (~r + 1)) t_[r] += v;
    }
    V prefix(size_t r) const {
        V s = V(0);
        for (; r > 0; r -= r & (~r + 1)) s += t_[r];
        return s;
    }

private:
    std::vector<V> t_;
};

// Chunks of windows: calls body(c, last, lo) for windows ending at c..last, whose values lie in
// positions lo..last. With c = w - 1 + k w, lo = k w: the span is covered by the aligned blocks
// k and k + 1 of w values.
template <class Body>
void for_each_chunk(size_t n, size_t w, Body&& body) {
    for (size_t c = w - 1; c < n; c += w) {
        const size_t last = std::min(c + w, n) - 1;
        body(c, last, c + 1 - w);
    }
}

// Dense ranks of the kept values of a chunk (equal values share a rank, 1-based; 0 = left
// out). Each aligned block is sorted once and merged with its successor, so a value costs
// O(log w) however many chunks see it.
class ChunkRanks {
public:
    ChunkRanks(const double* x, size_t n, size_t w, bool (*keep)(double)) : x_(x), n_(n), w_(w), keep_(keep) {
        sort_block(0, cur_);
        sort_block(w, next_);
    }
    // Ranks for the span lo..last (lo = k w, called for k = 0, 1, 2, ... in order).
    void prepare(size_t lo, size_t last) {
        if (lo != block_) {
            cur_.swap(next_);
            sort_block(lo + w_, next_);
            block_ = lo;
        }
        merged_.resize(cur_.size() + next_.size());
        std::merge(cur_.begin(), cur_.end(), next_.begin(), next_.end(), merged_.begin());
        rank_.assign(last + 1 - lo, 0);
        values_.clear();
        for (const auto& [v, pos] : merged_) {
            if (pos > last) continue;
            if (values_.empty() || values_.back() != v) values_.push_back(v);
            rank_[pos - lo] = uint32_t(values_.size());
        }
    }
    uint32_t rank(size_t pos, size_t lo) const { return rank_[pos - lo]; }
    const std::vector<double>& values() const { return values_; }

private:
    void sort_block(size_t b, std::vector<std::pair<double, size_t>>& out) {
        out.clear();
        for (size_t j = b; j < std::min(b + w_, n_); ++j)
            if (keep_(x_[j])) out.emplace_back(x_[j], j);
        std::sort(out.begin(), out.end());
    }
    const double* x_;
    size_t n_, w_;
    bool (*keep_)(double);
    size_t block_ = 0;
    std::vector<std::pair<double, size_t>> cur_, next_, merged_;
    std::vector<uint32_t> rank_;
    std::vector<double> values_;
};

inline bool not_nan(double v) { return !std::isnan(v); }
inline bool finite(double v) { return std::isfinite(v); }

// Rank of the newest value: how many older values of its window are <= it (NaN is larger than
// every number and equal to NaN), so among equal values the newest ranks highest.
inline void rolling_ts_rank(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    if (w <= 160) {
        for (size_t e = w - 1; e < n; ++e) {
            const double v = x[e];
            size_t r;
            if (std::isnan(v)) {
                r = w - 1;
            } else {
                r = 0;
                const double* p = x + (e + 1 - w);
                for (size_t k = 0; k + 1 < w; ++k) r += p[k] <= v;
            }
            out[e + 1 - w] = double(r) / dw;
        }
        return;
    }
    ChunkRanks ranks(x, n, w, not_nan);
    Fenwick<int32_t> tree;
    for_each_chunk(n, w, [&](size_t c, size_t last, size_t lo) {
        ranks.prepare(lo, last);
        tree.reset(ranks.values().size());
        for (size_t j = lo; j < c; ++j)
            if (uint32_t r = ranks.rank(j, lo)) tree.add(r, 1);
        for (size_t e = c; e <= last; ++e) {
            const uint32_t re = ranks.rank(e, lo);
            const size_t r = re ? size_t(tree.prefix(re)) : w - 1;
            out[e + 1 - w] = double(r) / dw;
            if (re) tree.add(re, 1);
            if (uint32_t ro = ranks.rank(e + 1 - w, lo)) tree.add(ro, -1);
        }
    });
}

// Start of the run of equal values that ends at each position: a window [i, e] is constant
// exactly when run_start[e] <= i. NaN never equals anything, so it never extends a run.
inline std::vector<size_t> run_starts(const double* x, size_t n) {
    std::vector<size_t> rs(n);
    for (size_t e = 0; e < n; ++e) rs[e] = (e > 0 && x[e] == x[e - 1]) ? rs[e - 1] : e;
    return rs;
}

// Last non-finite position at or before each position (npos = none).
inline std::vector<size_t> last_nonfinite(const double* x, size_t n) {
    std::vector<size_t> lf(n);
    size_t last = size_t(-1);
    for (size_t e = 0; e < n; ++e) {
        if (!std::isfinite(x[e])) last = e;
        lf[e] = last;
    }
    return lf;
}

inline bool window_has(size_t last_pos, size_t start) { return last_pos != size_t(-1) && last_pos >= start; }

// Mean absolute deviation from the window mean. Small windows: two passes per window. Large
// windows: per chunk, a Fenwick tree over value ranks holding counts and sums of (x - K), K a
// central value of the chunk, answers "how many and how much lie below the mean" in O(log w).
inline void rolling_avedev(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    const auto lf = last_nonfinite(x, n);
    const auto rs = run_starts(x, n);
    if (w <= 224) {
        for (size_t e = w - 1; e < n; ++e) {
            const size_t i = e + 1 - w;
            if (window_has(lf[e], i)) {
                out[i] = kNaN;
                continue;
            }
            if (rs[e] <= i) {
                out[i] = 0.0;
                continue;
            }
            // deviations from the window's first value: large levels do not swamp the spread;
            // four partial sums keep the additions independent
            const double K = x[i];
            const double* p = x + i;
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            size_t k = 0;
            for (; k + 4 <= w; k += 4) {
                s0 += p[k] - K;
                s1 += p[k + 1] - K;
                s2 += p[k + 2] - K;
                s3 += p[k + 3] - K;
            }
            for (; k < w; ++k) s0 += p[k] - K;
            const double mu = ((s0 + s1) + (s2 + s3)) / dw;
            double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
            for (k = 0; k + 4 <= w; k += 4) {
                a0 += std::fabs((p[k] - K) - mu);
                a1 += std::fabs((p[k + 1] - K) - mu);
                a2 += std::fabs((p[k + 2] - K) - mu);
                a3 += std::fabs((p[k + 3] - K) - mu);
            }
            for (; k < w; ++k) a0 += std::fabs((p[k] - K) - mu);
            out[i] = ((a0 + a1) + (a2 + a3)) / dw;
        }
        return;
    }
    ChunkRanks ranks(x, n, w, finite);
    Fenwick<int32_t> cnt;
    Fenwick<double> sum;
    for_each_chunk(n, w, [&](size_t c, size_t last, size_t lo) {
        ranks.prepare(lo, last);
        const auto& vals = ranks.values();
        const double K = vals.empty() ? 0.0 : vals[vals.size() / 2];
        cnt.reset(vals.size());
        sum.reset(vals.size());
        auto put = [&](size_t j, int s) {
            const uint32_t r = ranks.rank(j, lo);
            if (!r) return;
            const double d = x[j] - K;
            cnt.add(r, s);
            sum.add(r, s > 0 ? d : -d);
        };
        for (size_t j = lo; j < c; ++j) put(j, 1);
        for (size_t e = c; e <= last; ++e) {
            put(e, 1);
            const size_t i = e + 1 - w;
            if (window_has(lf[e], i)) {
                out[i] = kNaN;
            } else if (rs[e] <= i) {
                out[i] = 0.0;
            } else {
                const double tot = sum.prefix(vals.size());
                const double mu = tot / dw;  // mean of (x - K)
                const size_t r = size_t(std::upper_bound(vals.begin(), vals.end(), K + mu) - vals.begin());
                const double below_n = double(cnt.prefix(r));
                const double below_s = sum.prefix(r);
                const double dev = (mu * below_n - below_s) + ((tot - below_s) - mu * (dw - below_n));
                out[i] = std::max(dev, 0.0) / dw;
            }
            put(i, -1);
        }
    });
}

}  // namespace zv::kernels
