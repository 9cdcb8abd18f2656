// Skewness and kurtosis from exact central numerators on each window's own grid.
//
// Roads (each gives the same exact numerators, rounded once):
//   road                data that takes it                      buys                  test rows (test_rolling)
//   finest-grid block   a block spanning at most 54 bits whose  1.2-2.2x over grid    test_skew_and_kurt_are_exact_on_the_
//                       range needs no coarser grid: prices     runs                    windows_own_grid
//   grid runs           every other block (returns: grids       each window's grid    test_moment_kernels_equal_the_raw_
//                       change as the largest value leaves)                             formulas_on_well_scaled_data
//   wide sums           batches whose runs' range passes the    the windows' own      test_long_windows_keep_the_stated_
//                       64-bit sums' limit: returns from about  finest grids (base)     accuracy
//                       500 values on
// Named in roads.hpp (central_finest, central_runs, central_wide): test_window_roads has a row each.
// Runs are taken in batches, their stretches end to end under one pass of prefix sums: on
// returns in windows of 5, where the grid changes every six windows or so, 1.1x over a pass per
// run (one loop per power per run, each ending where the branch predictor cannot tell).
// One formula for every window length; no copy has a road of its own.
//
// With d the integers q / 2^g for a window's values q rounded to its own grid 2^g
// (grids.hpp), less any integer centre K, N2 = w sum d^2 - (sum d)^2, N3 = w^2 sum d^3 -
// 3 w sum d sum d^2 + 2 (sum d)^3 and N4 = w^3 sum d^4 - 4 w^2 sum d sum d^3 +
// 6 w (sum d)^2 sum d^2 - 3 (sum d)^4 are w^2, w^3 and w^4 times the central moments of the
// integers (whatever K), computed exactly in integers and rounded
// once each. Skewness is N3 / N2^(3/2) and kurtosis N4 / N2^2, so the scale 2^g cancels and is
// never applied: no grid is too fine or too coarse. The grid, and so the integers and the
// numerators, are functions of the window's values alone; the block, the road or whatever came
// before the window changes none of them, so its result cannot depend on history. A window of
// equal values has N2 = 0 exactly and gives NaN, as does a window holding NaN or an infinity.
//
// A block of windows whose stretch spans at most 54 bits (more below 64 values: as many as the
// grids keep, one_series_grid_bits), and whose range needs no coarser grid,
// has every value on every window's grid and converts exactly on its finest one; otherwise each
// run of windows sharing a grid converts by rounding. Either way, with K = 0 below 256 values
// and in the middle of their range from 256 on, w |d| < 2^62: sum d fits 64 bits, sum d^2 128
// bits, w^2 sum d^3 and N3 192 bits and N4 256 bits, and prefix sums of d, d^2, d^3, d^4 taken
// modulo those widths give every window's sums exactly as differences of two. A batch whose
// runs need more (from 256 values on, a range past the 64-bit sums' limit) takes the wide sums
// (wide_central), so no window below 2^17 values has its grid coarsened. Every road thus
// rounds the same exact numbers.

#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/window/scratch.hpp"
#include "kernels/window/grids.hpp"

namespace zv::kernels {

struct CentralScratch {
    std::vector<int64_t> X;
    std::vector<uint64_t> P1;
    std::vector<u128> P2, Q1;
    std::vector<L192> P3;
    std::vector<U256> P4;
    std::vector<double> N2, N3, N4;
    std::vector<uint16_t> F;
    std::vector<uint8_t> starts;
    struct Run {
        size_t a, b;  // windows [a, b) on the grid 2^g
        int g;
    };
    std::vector<Run> runs;  // runs [0, nruns) in use
    size_t nruns = 0;
};

// How many integers a batch of runs converts at most (a longer run alone): the prefix sums of a
// batch stay in the caches.
inline constexpr size_t kCentralBatch = 4096;

// The wide sums of a batch whose runs' ranges pass the limit of the 64-bit sums (long windows on
// their finest grids): prefix sums of d, d^2, d^3 and d^4 modulo 2^128, 2^128, 2^192 and 2^256,
// exact for a window as its sums lie within them (grids.hpp: wide_range_limit), and N2, N3 and
// N4 of each window from them modulo 2^192, 2^256 and 2^256 or 2^320, which hold the true
// numerators below 2^30 values. With s1 < 0 every odd sum changes sign (N2 and N4 do not, N3
// does), so the products take s1's magnitude only.
template <int P>
[[gnu::always_inline]] inline void wide_central(const int64_t* xi, size_t len, size_t w, size_t cnt,
                                                const uint8_t* begins, CentralScratch& t, double* n2, double* n3,
                                                double* n4) {
    t.Q1.resize(len + 1);
    u128* P1 = t.Q1.data();
    u128* P2 = t.P2.data();
    L192* P3 = t.P3.data();
    U256* P4 = t.P4.data();
    {
        u128 a1 = 0, a2 = 0;
        P1[0] = 0, P2[0] = 0;
        for (size_t k = 0; k < len; ++k) {
            const int64_t v = xi[k];
            P1[k + 1] = a1 += u128(i128(v));
            P2[k + 1] = a2 += u128(i128(v) * v);
        }
    }
    {
        L192 a3 = {{0, 0, 0}};
        P3[0] = a3;
        for (size_t k = 0; k < len; ++k) P3[k + 1] = a3 = add(a3, mul_u128_s64_192(u128(i128(xi[k]) * xi[k]), xi[k]));
    }
    if constexpr (P >= 4) {
        U256 a4 = {{0, 0, 0, 0}};
        P4[0] = a4;
        for (size_t k = 0; k < len; ++k) {
            const u128 sq = u128(i128(xi[k]) * xi[k]);
            P4[k + 1] = a4 = add(a4, mul_wide(sq, sq));
        }
    }
    const int64_t sw = int64_t(w);
    const u128 w3 = u128(w) * w * w;
    const double dw = double(w), w_root4 = std::sqrt(std::sqrt(dw));
    for (size_t j = 0, p = 0; j < cnt; ++j, ++p) {
        p += begins[j] * (w - 1);
        const i128 s1 = i128(P1[p + w] - P1[p]);
        const bool neg = s1 < 0;
        const u128 a = neg ? -u128(s1) : u128(s1), s2 = P2[p + w] - P2[p];
        const u128 low = u128(uint64_t(a)) * uint64_t(a);  // a^2, for a below 2^64 (nearly always)
        const U256 sq = (a >> 64) == 0 ? U256{{uint64_t(low), uint64_t(low >> 64), 0, 0}} : mul_wide(a, a);
        const L192 a2 = {{sq.l[0], sq.l[1], sq.l[2]}};
        n2[j] = l192_to_double(sub(mul_u128_s64_192(s2, sw), a2));
        L192 s3 = sub(P3[p + w], P3[p]);
        if (neg) s3 = sub(L192{{0, 0, 0}}, s3);
        if constexpr (P == 3) {
            // N3 = w^2 s3 - s1 (3 w s2 - 2 s1^2), the bracket not negative, below 2^255
            const L192 in = sub(mul_u128_s64_192(s2, 3 * sw), add(a2, a2));
            const double r = s256_to_double(sub(mul_s192_s64(s3, sw * sw), mul_l192_u128_256(in, a)));
            n3[j] = neg ? -r : r;
        }
        if constexpr (P >= 4) {
            // N4 = w^3 s4 - s1 (4 w^2 s3 - s1 (6 w s2 - 3 s1^2)), the inner bracket not negative.
            // N4 (not negative) below 2^256 is exact modulo 2^256, otherwise it takes 320 bits.
            // It is at most w N2^2 (a kurtosis below w), and, as the sum of (w d - s1)^4 over w,
            // at most (w s4^(1/4) + w^(1/4) |s1|)^4 / w (the triangle inequality of the 4-norm):
            // the second keeps long windows of returns, whose kurtosis is far below w, on 256
            // bits. Either bound below 2^255 leaves the few roundings of its double room.
            const L192 in = sub(mul_u128_s64_192(s2, 6 * sw), add(add(a2, a2), a2));
            const U256 s4 = sub(P4[p + w], P4[p]);
            const auto within_256 = [&] {
                const double q = dw * std::sqrt(std::sqrt(u256_to_double(s4))) + w_root4 * u128_to_double(a);
                return q * q * (q * q) < 0x1p255 * dw;
            };
            if (n2[j] * n2[j] * dw < 0x1p250 || within_256()) {
                const U256 mid = sub(mul_s192_s64(s3, 4 * sw * sw), mul_l192_u128_256(in, a));
                n4[j] = u256_to_double(sub(mul_u256_u128_lo(s4, w3), mul_u256_u128_lo(mid, a)));
            } else {
                const Limbs<5> mid =
                    sub_limbs(mul_limbs(widen<5>(s3.l), 4 * u128(w) * w), mul_limbs(widen<5>(in.l, false), a));
                n4[j] = limbs_to_double(sub_limbs(mul_limbs(widen<5>(s4.l, false), w3), mul_limbs(mid, a)));
            }
        }
    }
}

// The rounded numerators N2, N3 (and N4 when P = 4) of the windows [i0, i1) into t.N2, t.N3,
// t.N4 (n2 NaN for a window holding NaN or an infinity), the windows taken in the runs of
// t.runs, each on its grid. Each run's stretch converts to integers on its grid, less a centre K:
// with w below 256 none is needed, as every integer of a window on its grid is below 2^bits in
// magnitude (its values lie below 2^E, the grid is 2^(E - bits) or coarser, and a value of the
// top binade is on it exactly; bits = one_series_grid_bits(w)), so w |d| < 2^62 already; from
// 256 on, K is the middle of the run's integers, a run keeping w (range + 2) < 2^63 by
// construction (grid_runs). The stretches of a batch of runs lie end to end and their prefix
// sums are taken in one pass, so short runs (the grid of returns in short windows changes every
// few windows) cost no loop of their own; each window reads the sums of its own stretch. False,
// with nothing written, when a block on its finest grid (not Round) has a range too wide for
// that: some of its windows need a coarser grid.
template <int P, bool Bad, bool Round, class C>
[[gnu::always_inline]] inline bool central_body(const double* x, size_t n, size_t w, size_t i0, size_t i1,
                                                CentralScratch& t) {
    const size_t cnt = i1 - i0;
    const bool centred = w >= 256;
    t.N2.resize(cnt);
    if (P == 3) t.N3.resize(cnt);
    if (P >= 4) t.N4.resize(cnt);
    t.starts.assign(cnt, 0);
    const size_t nruns = t.nruns;
    for (size_t r0 = 0; r0 < nruns;) {
        // a batch: runs [r0, r1), their stretches end to end, len integers in all
        size_t r1 = r0, len = 0;
        while (r1 < nruns) {
            const size_t more = t.runs[r1].b - t.runs[r1].a + w - 1;
            if (r1 > r0 && len + more > kCentralBatch) break;
            len += more, ++r1;
        }
        t.X.resize(len + 7);
        t.P1.resize(len + 1);
        t.P2.resize(len + 1);
        t.P3.resize(len + 1);
        if (P >= 4) t.P4.resize(len + 1);
        int64_t* xi = t.X.data();
        uint64_t* P1 = t.P1.data();
        u128* P2 = t.P2.data();
        L192* P3 = t.P3.data();
        U256* P4 = t.P4.data();
        const size_t a0 = t.runs[r0].a, b1 = t.runs[r1 - 1].b;
        bool wide = false;  // a run's range passes the 64-bit sums' limit
        for (size_t r = r0, off = 0; r < r1; ++r) {
            const size_t a = t.runs[r].a, m = t.runs[r].b - a + w - 1;
            t.starts[a - i0] = r > r0;  // where a stretch of its own begins (w - 1 integers on)
            int64_t mn, mx;
            if (Round && !centred) {  // no range to check and no centre to take
                grid_integers<Bad, Round, C, false>(x + a, m, n - a, t.runs[r].g, xi + off, mn, mx);
            } else {
                grid_integers<Bad, Round, C>(x + a, m, n - a, t.runs[r].g, xi + off, mn, mx);
                if (mn > mx) mn = mx = 0;  // nothing finite
                const uint64_t range = uint64_t(mx) - uint64_t(mn);
                if (!Round && double(range) * (1.0 + 0x1p-50) > wide_range_limit(w)) return false;
                wide |= centred && double(range) * (1.0 + 0x1p-50) > range_limit(w);
                if (centred) {
                    const int64_t K = mn + int64_t(range / 2);
                    for (size_t k = 0; k < m; ++k) xi[off + k] -= K;
                }
            }
            off += m;
        }
        double* n2 = t.N2.data() + (a0 - i0);
        const uint8_t* begins = t.starts.data() + (a0 - i0);
        if (wide) {
            taken(Road::central_wide);
            wide_central<P>(xi, len, w, b1 - a0, begins, t, n2,
                            P == 3 ? t.N3.data() + (a0 - i0) : nullptr, P >= 4 ? t.N4.data() + (a0 - i0) : nullptr);
            r0 = r1;
            continue;
        }
        // prefix sums of d, w d^2, w^2 d^3 and w^3 d^4 (products of w d, below 2^62, and d)
        // modulo 2^64, 2^128, 2^192 and 2^256: a window's sums are differences of two, exact as
        // they fit, and its numerators then need no multiplication by w. One loop for the first
        // two powers and one for each higher power, so that each keeps its running sums in
        // registers (the cubes' with the squares' spill to the stack). A value that is not
        // finite enters as 0 (or -K, for which w d may pass 2^63: w d wraps in unsigned lanes):
        // its windows give NaN, and the others' differences of prefix sums are unchanged
        // modulo the widths.
        {
            uint64_t a1 = 0;
            u128 a2 = 0;
            P1[0] = 0;
            P2[0] = 0;
            for (size_t k = 0; k < len; ++k) {
                const int64_t v = xi[k];
                P1[k + 1] = a1 += uint64_t(v);
                P2[k + 1] = a2 += u128(i128(wrapping_mul(w, v)) * v);
            }
        }
        {
            L192 a3 = {{0, 0, 0}};
            P3[0] = a3;
            for (size_t k = 0; k < len; ++k) {
                const int64_t v = xi[k], wv = wrapping_mul(w, v);
                P3[k + 1] = a3 = add(a3, mul_u128_s64_192(u128(i128(wv) * wv), v));
            }
        }
        if constexpr (P >= 4) {
            U256 a4 = {{0, 0, 0, 0}};
            P4[0] = a4;
            for (size_t k = 0; k < len; ++k) {
                const int64_t v = xi[k], wv = wrapping_mul(w, v);
                P4[k + 1] = a4 = add(a4, mul_wide(u128(i128(wv) * wv), u128(i128(wv) * v)));
            }
        }
        double* n3 = P == 3 ? t.N3.data() + (a0 - i0) : nullptr;
        double* n4 = P >= 4 ? t.N4.data() + (a0 - i0) : nullptr;
        for (size_t j = 0, p = 0; j < b1 - a0; ++j, ++p) {
            p += begins[j] * (w - 1);  // the window's place among the prefix sums
            const int64_t s1 = int64_t(P1[p + w] - P1[p]);
            const u128 ws2 = P2[p + w] - P2[p];
            const L192 w2s3 = sub(P3[p + w], P3[p]);
            const u128 s1s = u128(i128(s1) * s1);
            n2[j] = u128_to_double(ws2 - s1s);
            // N3 = w^2 s3 - s1 (3 w s2 - 2 s1^2): |w^2 s3| <= (w |d|)^3 < 2^186 and the
            // bracket, not negative, below 2^127, so N3 fits 192 bits
            if constexpr (P == 3) n3[j] = l192_to_double(sub(w2s3, mul_u128_s64_192(3 * ws2 - 2 * s1s, s1)));
            if constexpr (P >= 4) {
                // N4 = w^3 s4 - s1 (4 w^2 s3 - s1 (6 w s2 - 3 s1^2)): the outer bracket below
                // 2^190, N4 (not negative) below 2^248
                const L192 inner = mul_u128_s64_192(6 * ws2 - 3 * s1s, s1);
                const L192 w8s3 = {{w2s3.l[0] << 2, (w2s3.l[1] << 2) | (w2s3.l[0] >> 62),
                                    (w2s3.l[2] << 2) | (w2s3.l[1] >> 62)}};
                n4[j] = u256_to_double(sub(sub(P4[p + w], P4[p]), mul_s192_s64(sub(w8s3, inner), s1)));
            }
        }
        r0 = r1;
    }
    if (Bad) mark_bad_windows(x + i0, w, cnt, t.N2.data());
    return true;
}

template <int P>
bool central_block(const double* x, size_t n, size_t w, size_t i0, size_t i1, bool bad, bool round,
                   CentralScratch& t) {
    return on_copy([&](auto c) ZV_INLINE {
        using C = decltype(c);
        if (bad)
            return round ? central_body<P, true, true, C>(x, n, w, i0, i1, t)
                         : central_body<P, true, false, C>(x, n, w, i0, i1, t);
        return round ? central_body<P, false, true, C>(x, n, w, i0, i1, t)
                     : central_body<P, false, false, C>(x, n, w, i0, i1, t);
    });
}

// Skewness: the moment coefficient adjusted by sqrt(n (n - 1)) / (n - 2) from three values on.
// NaN (n2 NaN) marks a window holding NaN or an infinity; n2 = 0 one without spread. The same
// IEEE operations eight at a time where the lanes allow, so the bits do not change.
template <class C, class V>
[[gnu::always_inline]] inline V skew_of(V n2, V n3, double adjust) {
    // n2 sqrt(n2): three roundings fewer than the root cubed
    const V r = adjust * (n3 / (n2 * sqrt_lanes<C>(n2)));
    if constexpr (sizeof(V) == sizeof(double))
        return n2 > 0.0 ? r : kNaN;
    else
        return n2 > 0.0 ? r : splat<V>(kNaN);
}

template <class V>
[[gnu::always_inline]] inline V kurt_of(V n2, V n4, double c1, double c2, bool corrected) {
    const V ratio = n4 / (n2 * n2);
    const V r = corrected ? c1 * ratio - c2 : ratio - 3.0;
    if constexpr (sizeof(V) == sizeof(double))
        return n2 > 0.0 ? r : kNaN;
    else
        return n2 > 0.0 ? r : splat<V>(kNaN);
}

struct SkewKernel {
    double adjust;
    void finish(const double* n2, const double* n3, const double*, size_t cnt, double* out) const {
        on_copy([&](auto c) ZV_INLINE {
            using C = decltype(c);
            using V = typename C::Vec;
            size_t j = 0;
            for (; j + lanes_of<V> <= cnt; j += lanes_of<V>)
                store_vec(out + j, skew_of<C>(load_vec<V>(n2 + j), load_vec<V>(n3 + j), adjust));
            for (; j < cnt; ++j) out[j] = skew_of<C>(n2[j], n3[j], adjust);
        });
    }
};

// Excess kurtosis, the bias-corrected sample form from four values on.
struct KurtKernel {
    double c1, c2;
    bool corrected;
    void finish(const double* n2, const double*, const double* n4, size_t cnt, double* out) const {
        on_copy([&](auto c) ZV_INLINE {
            using V = typename decltype(c)::Vec;
            size_t j = 0;
            for (; j + lanes_of<V> <= cnt; j += lanes_of<V>)
                store_vec(out + j, kurt_of(load_vec<V>(n2 + j), load_vec<V>(n4 + j), c1, c2, corrected));
            for (; j < cnt; ++j) out[j] = kurt_of(n2[j], n4[j], c1, c2, corrected);
        });
    }
};

template <int P, class Kernel>
void window_central(const double* x, size_t n, size_t w, const Kernel& kern, double* out) {
    const size_t m = n - w + 1;
    const size_t block = std::max<size_t>(2048, 8 * w);
    const int bits = one_series_grid_bits(w);
    ThreadScratch<CentralScratch> held(n);
    CentralScratch& t = *held;
    // at most one run per window: room first, so that adding one is a store
    if (t.runs.size() < std::min(m, block)) t.runs.resize(std::min(m, block));
    auto settle = [&](size_t i0, size_t i1, bool bad, bool round) {
        if (!central_block<P>(x, n, w, i0, i1, bad, round, t)) return false;
        kern.finish(t.N2.data(), t.N3.data(), t.N4.data(), i1 - i0, out + i0);
        return true;
    };
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block);
        const FiniteSpan sp = finite_span(x + i0, i1 - i0 + w - 1);
        // zeros, NaN and infinities only: every grid is exact. Otherwise a stretch spanning at
        // most as many bits as a window's grid keeps has every value on every window's finest
        // grid, and when its range needs no coarser one, its values convert exactly on the
        // finest of them.
        t.runs[0] = {i0, i1, sp.lsb == INT_MAX ? 0 : sp.lsb};
        t.nruns = 1;
        if (sp.ok && (sp.lsb == INT_MAX || sp.top - sp.lsb <= bits) && !road_off(Road::central_finest) &&
            settle(i0, i1, sp.bad, false)) {
            taken(Road::central_finest);
            continue;
        }
        take(Road::central_runs);
        t.nruns = 0;
        grid_runs(
            x, w, i0, i1, t.F, [&](size_t a, size_t b, int g) { t.runs[t.nruns++] = {a, b, g}; }, bits,
            wide_range_limit(w));
        settle(i0, i1, sp.bad, true);
    }
}

// Accuracy (three values on): on the window's grid within 8.5 ulps of max(|skew|, 1) (n2 and n3
// rounded once each, the root, the product, the division, the adjustment's two roundings and
// its product), plus the grid's rounding; on market data within 7 (5.62 seen).
inline void rolling_skew(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    // sqrt, not pow: correctly rounded on every platform, so the adjustment is the same everywhere
    const double adjust = w > 2 ? std::sqrt(dw * (dw - 1.0)) / (dw - 2.0) : 1.0;
    window_central<3>(x, n, w, SkewKernel{adjust}, out);
}

// Accuracy (four values on): on the window's grid within 47 ulps of max(|kurt|, 1), at w = 4
// (the excess is c1 ratio - c2 with c2 = 13.5 there: the ratio's five roundings and the
// product's, 6 of its ulps, count 15.5 / 2 times in those of a kurtosis just below 2), falling
// to 3 as w grows, plus the grid's rounding; on market data within 40 (31.5 seen, at w = 4).
inline void rolling_kurt(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    double c1 = 0.0, c2 = 0.0;
    if (w > 3) {
        const double den = (dw - 2.0) * (dw - 3.0);
        c1 = (dw + 1.0) * (dw - 1.0) / den;
        c2 = 3.0 * (dw - 1.0) * (dw - 1.0) / den;
    }
    window_central<4>(x, n, w, KurtKernel{c1, c2, w > 3}, out);
}

}  // namespace zv::kernels
