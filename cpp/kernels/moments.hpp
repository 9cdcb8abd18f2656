// Window moments: variance, z-score, skewness, kurtosis, slope against time, and the two-series
// covariance, correlation and regression slope.
//
// Every window is computed from its own values alone: exact integer sums of the window's values
// (on the window's own grid, or on a grid fine enough for the whole block), rounded once per
// result, so a window's result cannot depend on the values before it, on its place in the
// vector or on how a caller cuts the vector.
//
// A window holding NaN or an infinity gives NaN. A window whose values are all equal (found
// exactly, from the runs of equal values) has a spread of exactly zero: its variance and slope
// are 0 and every statistic that divides by the spread is NaN.
//
// Accuracy: each kernel below states its bound as measured against the exact statistic of the
// window's values (exact rationals, square roots to 200 bits) over two-decimal prices, random
// walks, returns, volumes, values 1e-8 to 1e8 apart, near-flat windows, flat runs and a spike,
// windows of 2 to 300 values; tests/test_rolling.py checks every bound. "ulps of max(|v|, s)":
// the error counted in ulps of the value, or of the scale s where the value is smaller than s
// (a ratio near zero keeps the absolute error of its parts). None of these is correctly
// rounded, and none is more accurate than a plain two-pass reduction of the window in every
// window: either is the closer one in some windows.
#pragma once

#include "kernels/fixed_point.hpp"
#include "kernels/limbs52.hpp"
#include "kernels/rolling.hpp"
#include "kernels/scratch.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <vector>

namespace zv::kernels {

// ---------------------------------------------------------------------------------------------
// Variance, standard deviation and z-score from exact sums.
//
// A window's variance is N / w^2 with N = w sum q^2 - (sum q)^2 for its values q on the
// window's own grid (fixed_point.hpp), computed exactly in integers and rounded once: the bits
// depend on the window's values alone, not on its place, on what came before it or on the road
// taken. N is exact for a window whose values all lie on that grid (any stretch spanning at
// most 54 bits); it is rounded once, and the division by w^2 rounds again. A window of equal
// values has N = 0 exactly; a window holding NaN or an infinity gives NaN.
//
// The sums slide as prefix sums over a block of windows sharing one grid: each value, less a
// centre K inside the block's range (N and w q_newest - sum q do not depend on K), enters the
// prefix sums of d and w d^2 modulo 2^64 and 2^128, and a window's sums are differences of two,
// exact as they fit (|sum d| < 2^63 and N < 2^128, which the range limit of the grids guarantees).
//
// Results leave through fin: fin.block(i0, count, t, dev) for a block (and fin.exact for a
// window apart, below), with t = w^2 variance and dev = w q_newest - sum q, both scaled back from the
// grid and rounded once; t is NaN for a window holding NaN or an infinity. fin.dev tells
// whether dev is wanted.

// out NaN for every window of xs holding NaN or an infinity.
inline void mark_bad_windows(const double* xs, size_t w, size_t cnt, double* out) {
    ptrdiff_t last_bad = -1;
    for (size_t k = 0; k + 1 < w; ++k)
        if (!(std::fabs(xs[k]) <= 0x1.fffffffffffffp1023)) last_bad = ptrdiff_t(k);
    for (size_t j = 0; j < cnt; ++j) {
        if (!(std::fabs(xs[j + w - 1]) <= 0x1.fffffffffffffp1023)) last_bad = ptrdiff_t(j + w - 1);
        if (last_bad >= ptrdiff_t(j)) out[j] = kNaN;
    }
}

// x / 2^g as integers (rounded to nearest, ties to even, when Round; otherwise every value is a
// multiple of 2^g and converts exactly), 0 for values that are not finite; mn and mx the least
// and greatest integer of a finite value (mn > mx for none). 2^-g is applied in two exact steps when
// it is not a double (g below -1022). room: how many values x holds from xs on; where it
// allows, the last few values are converted eight at a time too (xi has room for 7 more), those
// beyond len made finite and bounded first, as they may be anything, and left out of mn and mx.
template <bool Bad, bool Round>
[[gnu::always_inline]] inline void grid_integers(const double* xs, size_t len, size_t room, int g, int64_t* xi,
                                                 int64_t& mn, int64_t& mx) {
    const int e1 = std::min(-g, 1000);
    const double s1 = pow2(e1), s2 = pow2(-g - e1);
    I64x8 vmn = I64x8{} + INT64_MAX, vmx = I64x8{} + INT64_MIN;
    const I64x8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    auto eight = [&](size_t k, bool tail) ZV_INLINE {
        const Dbl8 v = load_vec<Dbl8>(xs + k);
        Dbl8 sv = (Bad || tail ? finite_or_zero8(v) : v) * s1 * s2;
        if (tail) {
            sv = sv < -0x1p62 ? Dbl8{} - 0x1p62 : sv;
            sv = sv > 0x1p62 ? Dbl8{} + 0x1p62 : sv;
        }
        if constexpr (Round) sv = round_to_integer8(sv);
        const I64x8 c = __builtin_convertvector(sv, I64x8);
        store_vec(xi + k, c);
        I64x8 keep = lane < (long long)(tail ? len - k : 8);
        if (Bad) keep &= Dbl8((I64x8)v & (I64x8{} + 0x7fffffffffffffffLL)) <= 0x1.fffffffffffffp1023;
        const I64x8 lo = keep ? c : INT64_MAX, hi = keep ? c : INT64_MIN;
        vmn = lo < vmn ? lo : vmn;
        vmx = hi > vmx ? hi : vmx;
    };
    size_t k = 0;
    for (; k + 8 <= len; k += 8) eight(k, false);
    const bool tail = k < len && k + 8 <= room;
    if (tail) eight(k, true);
    mn = INT64_MAX, mx = INT64_MIN;
    for (int l = 0; l < 8; ++l) mn = std::min(mn, int64_t(vmn[l])), mx = std::max(mx, int64_t(vmx[l]));
    if (tail) return;
    for (; k < len; ++k) {
        const bool f = !Bad || std::fabs(xs[k]) <= 0x1.fffffffffffffp1023;
        double sv = (f ? xs[k] : 0.0) * s1 * s2;
        if constexpr (Round) sv = round_to_integer(sv);
        const int64_t c = int64_t(sv);
        xi[k] = c;
        mn = std::min(mn, f ? c : INT64_MAX);
        mx = std::max(mx, f ? c : INT64_MIN);
    }
}

// Scratch for the block roads of the variance.
struct VarScratch {
    std::vector<int64_t> X;
    std::vector<uint64_t> P1;
    std::vector<u128> P2;
    std::vector<double> T, D;
    std::vector<uint16_t> F;
};

// Windows [i0, i1) on the grid 2^g: Round converts by rounding to the grid (values off it),
// otherwise by truncation (every value is on it, so exactly). Bad: the stretch holds values
// that are not finite; they enter the sums as 0 and their windows give NaN.
template <bool Bad, bool Round, bool Dev>
[[gnu::always_inline]] inline bool centred_var_body(const double* x, size_t w, size_t i0, size_t i1, int g,
                                                    VarScratch& t) {
    const size_t len = i1 - i0 + w - 1, cnt = i1 - i0;
    const double* xs = x + i0;
    const double back = pow2(g), back2 = pow2(2 * g);
    t.X.resize(len);
    t.P1.resize(len + 1);
    t.P2.resize(len + 1);
    t.T.resize(cnt);
    if (Dev) t.D.resize(cnt);
    int64_t* xi = t.X.data();
    int64_t mn, mx;
    grid_integers<Bad, Round>(xs, len, len, g, xi, mn, mx);
    if (mn > mx) mn = mx = 0;  // nothing finite
    const uint64_t range = uint64_t(mx) - uint64_t(mn);
    // a run of windows on their grid fits by construction; a block on its finest grid must
    // show that no window of it needs a coarser one
    if (!Round && double(range) * (1.0 + 0x1p-50) > range_limit(w)) return false;
    const int64_t K = mn + int64_t(range / 2);
    uint64_t* p1 = t.P1.data();
    u128* p2 = t.P2.data();
    p1[0] = 0, p2[0] = 0;
    I64x8 c1 = I64x8{};
    size_t k = 0;
    for (; k + 8 <= len; k += 8) store_vec(p1 + 1 + k, running_sum8(load_vec<I64x8>(xi + k) - K, c1));
    uint64_t a1 = uint64_t(c1[0]);
    for (; k < len; ++k) p1[k + 1] = a1 += uint64_t(xi[k] - K);
    // prefix sums of w d^2 (w |d| < 2^63, so one 64 x 64-bit product each): the windows' N
    // then costs no multiplication by w
    u128 a2 = 0;
    const int64_t iw = int64_t(w);
    for (k = 0; k < len; ++k) {
        const int64_t d = xi[k] - K;
        p2[k + 1] = a2 += u128(i128(iw * d) * d);
    }
    double* T = t.T.data();
    double* D = t.D.data();
    for (size_t j = 0; j < cnt; ++j) {
        const int64_t s1 = int64_t(p1[j + w] - p1[j]);
        const u128 N = (p2[j + w] - p2[j]) - u128(i128(s1) * s1);
        T[j] = u128_to_double(N) * back2;
        if constexpr (Dev) D[j] = i128_to_double(i128(w) * (xi[j + w - 1] - K) - s1) * back;
    }
    if (Bad) mark_bad_windows(xs, w, cnt, T);
    return true;
}

template <bool Bad, bool Round, bool Dev>
ZV_WIDE_TARGET bool centred_var_wide(const double* x, size_t w, size_t i0, size_t i1, int g, VarScratch& t) {
    return centred_var_body<Bad, Round, Dev>(x, w, i0, i1, g, t);
}

template <bool Bad, bool Round, bool Dev>
bool centred_var_base(const double* x, size_t w, size_t i0, size_t i1, int g, VarScratch& t) {
    return centred_var_body<Bad, Round, Dev>(x, w, i0, i1, g, t);
}

template <bool Dev>
bool centred_var(const double* x, size_t w, size_t i0, size_t i1, int g, bool bad, bool round, VarScratch& t) {
    using F = bool (*)(const double*, size_t, size_t, size_t, int, VarScratch&);
    static constexpr F wide[4] = {centred_var_wide<false, false, Dev>, centred_var_wide<false, true, Dev>,
                                  centred_var_wide<true, false, Dev>, centred_var_wide<true, true, Dev>};
    static constexpr F base[4] = {centred_var_base<false, false, Dev>, centred_var_base<false, true, Dev>,
                                  centred_var_base<true, false, Dev>, centred_var_base<true, true, Dev>};
    return (wide_lanes() ? wide : base)[2 * bad + round](x, w, i0, i1, g, t);
}

// The same for one window from its own values, for grids too fine or too coarse for the
// scaled results (values below about 2^-400 or above 2^400): the values' integers q on the
// grid, exact expansions of sum q, of sum q^2 (each square split exactly by fma) and of N, each
// rounded once, handed on in units of the grid (fin.exact(i, dev, t, g): dev and t as above
// but unscaled), so that a result in range is not lost to an intermediate one out of it.
template <class Fin>
void exact_var_window(const double* x, size_t w, size_t i, int g, const Fin& fin, ExactSum& s1, ExactSum& s2,
                      ExactSum& N) {
    const double* p = x + i;
    for (size_t k = 0; k < w; ++k)
        if (!std::isfinite(p[k])) return fin.exact(i, kNaN, kNaN, g);
    s1.clear();
    s2.clear();
    N.clear();
    auto q = [&](size_t k) { return std::nearbyint(std::ldexp(p[k], -g)); };
    for (size_t k = 0; k < w; ++k) {
        const double v = q(k);
        s1.add(v);
        s2.add_product(v, v);
    }
    const double dw = double(w);
    for (double r : s2.parts()) N.add_product(dw, r);
    const auto& a = s1.parts();
    for (double u : a)
        for (double r : a) N.add_product(-u, r);
    const double nn = N.round();
    N.clear();
    N.add_product(dw, q(w - 1));
    for (double u : a) N.add(-u);
    fin.exact(i, N.round(), nn > 0.0 ? nn : 0.0, g);
}

template <class Fin>
void window_var(const double* x, size_t n, size_t w, const Fin& fin) {
    const size_t m = n - w + 1;
    const size_t block = std::max<size_t>(2048, 8 * w);
    ThreadScratch<VarScratch> held(n);
    VarScratch& t = *held;
    ExactSum s1, s2, N;
    // the scaled results stay normal and finite: 2^(2g) and N 2^(2g) (N < 2^128)
    auto scalable = [](int g) { return 2 * g >= -1022 && 2 * g + 128 < 1000; };
    // false when the windows need their own grids after all
    auto settle = [&](size_t i0, size_t i1, int g, bool bad, bool round) {
        if (!scalable(g)) {
            for (size_t i = i0; i < i1; ++i) exact_var_window(x, w, i, g, fin, s1, s2, N);
            return true;
        }
        if (!centred_var<Fin::dev>(x, w, i0, i1, g, bad, round, t)) return false;
        fin.block(i0, i1 - i0, t.T.data(), t.D.data());
        return true;
    };
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block);
        const FiniteSpan sp = finite_span(x + i0, i1 - i0 + w - 1);
        // zeros, NaN and infinities only: every grid is exact. Otherwise a stretch spanning at
        // most 54 bits has every value on every window's finest grid (each at least 2^lsb), and
        // when its range needs no coarser one, its values convert exactly on the finest of them.
        if (sp.ok && sp.lsb == INT_MAX && settle(i0, i1, 0, sp.bad, false)) continue;
        if (sp.ok && sp.lsb != INT_MAX && sp.top - sp.lsb <= 54 && settle(i0, i1, sp.lsb, sp.bad, false)) continue;
        grid_runs(x, w, i0, i1, t.F, [&](size_t a, size_t b, int g) { settle(a, b, g, sp.bad, true); });
    }
}

// Population variance (or standard deviation): t / w^2, eight at a time where the lanes allow.
template <bool Sqrt>
ZV_WIDE_TARGET void finish_var_wide(const double* t, size_t cnt, double ww, double* out) {
    size_t j = 0;
    for (; j + 8 <= cnt; j += 8) {
        const Dbl8 v = load_vec<Dbl8>(t + j) / ww;
        store_vec(out + j, Sqrt ? sqrt8(v) : v);
    }
    for (; j < cnt; ++j) out[j] = Sqrt ? std::sqrt(t[j] / ww) : t[j] / ww;
}

template <bool Sqrt>
struct VarOut {
    static constexpr bool dev = false;
    double ww;
    double* out;
    void block(size_t i0, size_t cnt, const double* t, const double*) const {
        if (wide_lanes()) return finish_var_wide<Sqrt>(t, cnt, ww, out + i0);
        for (size_t j = 0; j < cnt; ++j) out[i0 + j] = Sqrt ? std::sqrt(t[j] / ww) : t[j] / ww;
    }
    // t in units of 2^(2g): the deviation scaled once, after its root
    void exact(size_t i, double, double t, int g) const {
        out[i] = Sqrt ? std::ldexp(std::sqrt(t / ww), g) : std::ldexp(t / ww, 2 * g);
    }
};

// Accuracy (measured): variance within 2 ulps of the exact population variance (1.8 seen),
// standard deviation within 1.5 ulps (1.24 seen).
inline void rolling_var(const double* x, size_t n, size_t w, double* out, bool take_sqrt) {
    const double ww = double(w) * double(w);
    if (take_sqrt)
        window_var(x, n, w, VarOut<true>{ww, out});
    else
        window_var(x, n, w, VarOut<false>{ww, out});
}

// (newest - mean) / population standard deviation; NaN on a window without spread.
ZV_WIDE_TARGET inline void finish_zscore_wide(const double* t, const double* s, size_t cnt, double dw, double* out) {
    const double ww = dw * dw;
    size_t j = 0;
    for (; j + 8 <= cnt; j += 8) {
        const Dbl8 v = load_vec<Dbl8>(t + j) / ww;
        const Dbl8 sd = sqrt8(v);
        const Dbl8 z = (load_vec<Dbl8>(s + j) / dw) / sd;
        store_vec(out + j, sd > 0.0 ? z : Dbl8{} + kNaN);
    }
    for (; j < cnt; ++j) {
        const double sd = std::sqrt(t[j] / ww);
        out[j] = sd > 0.0 ? (s[j] / dw) / sd : kNaN;
    }
}

struct ZscoreOut {
    static constexpr bool dev = true;
    double dw;
    double* out;
    void block(size_t i0, size_t cnt, const double* t, const double* s) const {
        finish(t, s, cnt, out + i0);
    }
    void exact(size_t i, double s, double t, int) const { finish(&t, &s, 1, out + i); }  // a ratio: no scale
    void finish(const double* t, const double* s, size_t cnt, double* o) const {
        if (wide_lanes()) return finish_zscore_wide(t, s, cnt, dw, o);
        for (size_t j = 0; j < cnt; ++j) {  // s: w (newest - mean)
            const double sd = std::sqrt(t[j] / (dw * dw));
            o[j] = sd > 0.0 ? (s[j] / dw) / sd : kNaN;
        }
    }
};

// Accuracy (measured): within 4 ulps of max(|z|, 1) (3.8 seen; 2.4 on windows on their grid).
inline void rolling_zscore(const double* x, size_t n, size_t w, double* out) {
    window_var(x, n, w, ZscoreOut{double(w), out});
}

// ---------------------------------------------------------------------------------------------
// Skewness and kurtosis from exact central numerators on each window's own grid.
//
// With d the integers q / 2^g for a window's values q rounded to its own grid 2^g
// (fixed_point.hpp), less any integer centre K, N2 = w sum d^2 - (sum d)^2, N3 = w^2 sum d^3 -
// 3 w sum d sum d^2 + 2 (sum d)^3 and N4 = w^3 sum d^4 - 4 w^2 sum d sum d^3 +
// 6 w (sum d)^2 sum d^2 - 3 (sum d)^4 are w^2, w^3 and w^4 times the central moments of the
// integers (whatever K), computed exactly in integers and rounded
// once each. Skewness is N3 / N2^(3/2) and kurtosis N4 / N2^2, so the scale 2^g cancels and is
// never applied: no grid is too fine or too coarse. The grid, and so the integers and the
// numerators, are functions of the window's values alone; the block, the road or whatever came
// before the window changes none of them, so its result cannot depend on history. A window of
// equal values has N2 = 0 exactly and gives NaN, as does a window holding NaN or an infinity.
//
// A block of windows whose stretch spans at most 54 bits, and whose range needs no coarser grid,
// has every value on every window's grid and converts exactly on its finest one; otherwise each
// run of windows sharing a grid converts by rounding. Either way, with K in the middle of their
// range, w |d| < 2^62: sum d fits 64 bits, sum d^2 128 bits, w^2 sum d^3 and N3 192
// bits and N4 256 bits, and prefix sums of d, d^2, d^3, d^4 taken modulo those widths give
// every window's sums exactly as differences of two. Every road thus rounds the same exact
// numbers. Where the processor multiplies 52-bit limbs eight lanes at once (limbs52.hpp), the
// same integers are taken eight values and eight windows at a time, and windows of a few values
// whose grids change every few windows are each summed directly, eight side by side.

struct CentralScratch {
    std::vector<int64_t> X;
    std::vector<uint64_t> P1;
    std::vector<u128> P2;
    std::vector<L192> P3;
    std::vector<U256> P4;
    std::vector<uint64_t> L;  // the eight-lane road's prefix sums, limb by limb
    std::vector<double> N2, N3, N4;
    std::vector<uint16_t> F;
    struct Run {
        size_t a, b;  // windows [a, b) on the grid 2^g
        int g;
    };
    std::vector<Run> runs;
};


// The rounded numerators N2, N3 (and N4 when P = 4) of the windows [i0, i1) into t.N2, t.N3,
// t.N4 (n2 NaN for a window holding NaN or an infinity), the windows taken in the runs of
// t.runs, each on its grid, less a centre K in the middle of the run's integers: a run of
// windows on their grid keeps w (range + 2) < 2^63 by construction (grid_runs), so w |d| < 2^62.
// False, with nothing written, when a block on its finest grid (not Round) has a range too wide
// for that: some of its windows need a coarser grid.
template <int P, bool Bad, bool Round>
[[gnu::always_inline]] inline bool central_body(const double* x, size_t n, size_t w, size_t i0, size_t i1,
                                                CentralScratch& t) {
    const size_t cnt = i1 - i0;
    size_t longest = 0;
    for (const auto& r : t.runs) longest = std::max(longest, r.b - r.a);
    const size_t cap = longest + w - 1;
    t.X.resize(cap + 7);
    t.P1.resize(cap + 1);
    t.P2.resize(cap + 1);
    t.P3.resize(cap + 1);
    if (P >= 4) t.P4.resize(cap + 1);
    t.N2.resize(cnt);
    if (P == 3) t.N3.resize(cnt);
    if (P >= 4) t.N4.resize(cnt);
    int64_t* xi = t.X.data();
    uint64_t* P1 = t.P1.data();
    u128* P2 = t.P2.data();
    L192* P3 = t.P3.data();
    U256* P4 = t.P4.data();
    for (const auto& r : t.runs) {
        const size_t a = r.a, b = r.b;
        const int g = r.g;
        const size_t len = b - a + w - 1;
        int64_t mn, mx;
        grid_integers<Bad, Round>(x + a, len, n - a, g, xi, mn, mx);
        if (mn > mx) mn = mx = 0;  // nothing finite
        const uint64_t range = uint64_t(mx) - uint64_t(mn);
        if (!Round && double(range) * (1.0 + 0x1p-50) > range_limit(w)) return false;
        const int64_t K = mn + int64_t(range / 2);
        // prefix sums of d = q - K, w d^2, w^2 d^3 and w^3 d^4 (products of w d, below 2^62,
        // and d) modulo 2^64, 2^128, 2^192 and 2^256: a window's sums are differences of two,
        // exact as they fit, and its numerators then need no multiplication by w. One loop per
        // power, each keeping its running sum in registers. A value that is not finite enters
        // as -K: its windows give NaN.
        const int64_t iw = int64_t(w);
        {
            uint64_t a1 = 0;
            P1[0] = 0;
            for (size_t k = 0; k < len; ++k) P1[k + 1] = a1 += uint64_t(xi[k] - K);
        }
        {
            u128 a2 = 0;
            P2[0] = 0;
            for (size_t k = 0; k < len; ++k) {
                const int64_t v = xi[k] - K;
                P2[k + 1] = a2 += u128(i128(iw * v) * v);
            }
        }
        {
            L192 a3 = {{0, 0, 0}};
            P3[0] = a3;
            for (size_t k = 0; k < len; ++k) {
                const int64_t v = xi[k] - K, wv = iw * v;
                P3[k + 1] = a3 = add(a3, mul_u128_s64_192(u128(i128(wv) * wv), v));
            }
        }
        if constexpr (P >= 4) {
            U256 a4 = {{0, 0, 0, 0}};
            P4[0] = a4;
            for (size_t k = 0; k < len; ++k) {
                const int64_t v = xi[k] - K, wv = iw * v;
                P4[k + 1] = a4 = add(a4, mul_wide(u128(i128(wv) * wv), u128(i128(wv) * v)));
            }
        }
        double* n2 = t.N2.data() + (a - i0);
        double* n3 = P == 3 ? t.N3.data() + (a - i0) : nullptr;
        double* n4 = P >= 4 ? t.N4.data() + (a - i0) : nullptr;
        for (size_t j = 0; j < b - a; ++j) {
            const int64_t s1 = int64_t(P1[j + w] - P1[j]);
            const u128 ws2 = P2[j + w] - P2[j];
            const L192 w2s3 = sub(P3[j + w], P3[j]);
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
                const U256 n = sub(sub(P4[j + w], P4[j]), mul_s192_s64(sub(w8s3, inner), s1));
                n4[j] = (n.l[3] | n.l[2]) == 0 ? u128_to_double((u128(n.l[1]) << 64) | n.l[0]) : s256_to_double(n);
            }
        }
    }
    if (Bad) mark_bad_windows(x + i0, w, cnt, t.N2.data());
    return true;
}

// The wide copy also takes the multiplications that leave their operands in place (every
// processor with the wide lanes has them; checked all the same).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZV_WIDE_MUL_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512vl,bmi2,adx")))
inline bool wide_mul_lanes() {
    static const bool v = wide_lanes() && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("adx");
    return v;
}
#else
#define ZV_WIDE_MUL_TARGET
inline bool wide_mul_lanes() { return false; }
#endif

template <int P, bool Bad, bool Round>
ZV_WIDE_MUL_TARGET bool central_wide(const double* x, size_t n, size_t w, size_t i0, size_t i1, CentralScratch& t) {
    return central_body<P, Bad, Round>(x, n, w, i0, i1, t);
}

template <int P, bool Bad, bool Round>
bool central_base(const double* x, size_t n, size_t w, size_t i0, size_t i1, CentralScratch& t) {
    return central_body<P, Bad, Round>(x, n, w, i0, i1, t);
}

#ifdef ZV_IFMA_TARGET
// The integers d and, in limbs, w d^2, w^2 d^3 (signed, modulo 2^208) and w^3 d^4 of eight
// values d with w |d| < 2^62.
struct Powers8 {
    Limbs52 wdd, cube, fourth;
};

template <int P>
ZV_IFMA_INLINE Powers8 powers8(__m512i d, __m512i W) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i wd = _mm512_mullo_epi64(d, W);  // exact: w |d| < 2^62
    const Limbs52 a = split52(_mm512_abs_epi64(d)), wa = split52(_mm512_abs_epi64(wd));
    Powers8 p;
    p.wdd = mul<2, 2, 3>(wa, a);
    const Limbs52 wwdd = mul<2, 2, 3>(wa, wa);
    p.cube = mul<3, 2, 4>(wwdd, a);  // w^2 |d|^3, then the sign of d
    p.cube = minus<4>(Limbs52{{zero, zero, zero, zero, zero}}, p.cube, __mmask8(~_mm512_movepi64_mask(d)));
    normalize<4>(p.cube);
    if constexpr (P >= 4) p.fourth = mul<3, 3, 5>(wwdd, p.wdd);
    return p;
}

// The rounded numerators of eight windows from their sums s1 = sum d, ws2 = w sum d^2, w2s3 =
// w^2 sum d^3 (modulo 2^208) and w3s4 = w^3 sum d^4, all normalized, into the lanes m of n2
// and n3 or n4: the integers of central_body, with s1 = +-a, a >= 0.
template <int P>
ZV_IFMA_INLINE void numerators8(__m512i s1, const Limbs52& ws2, Limbs52 w2s3, const Limbs52& w3s4, __mmask8 m,
                                double* n2, double* n3, double* n4) {
    const __mmask8 neg = _mm512_movepi64_mask(s1);
    const Limbs52 a = split52(_mm512_abs_epi64(s1));
    const Limbs52 s1s = mul<2, 2, 3>(a, a);
    sign_extend<4>(w2s3);
    Limbs52 v = minus<3>(ws2, s1s);
    normalize<3>(v);
    _mm512_mask_storeu_pd(n2, m, limbs_to_double(v));
    if constexpr (P == 3) {
        // N3 = w^2 s3 - s1 (3 w s2 - 2 s1^2)
        Limbs52 c = minus<3>(plus<3>(shifted<3>(ws2, 1), ws2), shifted<3>(s1s, 1));
        normalize<3>(c);
        v = minus<5>(w2s3, mul<3, 2, 4>(c, a), neg);
        normalize<5>(v);
        _mm512_mask_storeu_pd(n3, m, limbs_to_double(v));
    } else {
        // N4 = w^3 s4 - s1 (4 w^2 s3 - s1 (6 w s2 - 3 s1^2))
        Limbs52 c = minus<3>(shifted<3>(ws2, 1), s1s);
        c = plus<3>(c, shifted<3>(c, 1));
        normalize<3>(c);
        Limbs52 b = minus<5>(shifted<5>(w2s3, 2), mul<3, 2, 4>(c, a), neg);
        normalize<5>(b);
        v = minus<5>(w3s4, mul<5, 2, 5>(b, a), neg);
        normalize<5>(v);
        _mm512_mask_storeu_pd(n4, m, limbs_to_double(v));
    }
}

// The same numerators eight values and eight windows at a time (IFMA): the runs' integers, each
// run less its centre, lie one after another in t.X, so the products and prefix sums of d, w d^2,
// w^2 d^3 and w^3 d^4 take every run in one pass (a window's sums are differences of two within
// its run; the prefix sums go on across runs, which no difference sees). Prefix sums of the
// powers are kept in 52-bit limbs (3, 4 and 5 of them, modulo 2^156, 2^208 and 2^260) whose
// carries are settled every 64 values, so a limb stays below 2^62; a window's sums, as limb by
// limb differences, are then carried into place. The integers are those of central_body.
template <int P, bool Bad, bool Round>
ZV_IFMA_TARGET bool central_lanes(const double* x, size_t n, size_t w, size_t i0, size_t i1, CentralScratch& t) {
    constexpr int L2 = 3, L3 = 4, L4 = P >= 4 ? 5 : 0, NL = 1 + L2 + L3 + L4;
    const size_t cnt = i1 - i0;
    size_t total = 0;
    for (const auto& r : t.runs) total += r.b - r.a + w - 1;
    const size_t groups = (total + 7) / 8;
    t.X.resize(groups * 8 + 8);
    int64_t* xc = t.X.data();
    // arrays 7 cache lines apart modulo 4096 bytes: the finishing loop reads all of them at two
    // places at once, and the same place in each then falls in another cache set
    const size_t stride = (groups * 8 + 16 + 511) / 512 * 512 + 56;
    t.L.resize(stride * NL);
    uint64_t* q[NL];
    for (int k = 0; k < NL; ++k) q[k] = t.L.data() + k * stride;
    uint64_t* const* Q2 = q + 1;
    uint64_t* const* Q3 = q + 1 + L2;
    uint64_t* const* Q4 = q + 1 + L2 + L3;
    t.N2.resize(cnt);
    if (P == 3) t.N3.resize(cnt);
    if (P >= 4) t.N4.resize(cnt);
    // each run's integers less its centre K (in the middle of their range: w |d| < 2^62)
    size_t o = 0;
    for (const auto& r : t.runs) {
        const size_t len = r.b - r.a + w - 1;
        int64_t mn, mx;
        grid_integers<Bad, Round>(x + r.a, len, n - r.a, r.g, xc + o, mn, mx);
        if (mn > mx) mn = mx = 0;  // nothing finite
        const uint64_t range = uint64_t(mx) - uint64_t(mn);
        if (!Round && double(range) * (1.0 + 0x1p-50) > range_limit(w)) return false;
        const __m512i K = _mm512_set1_epi64(mn + int64_t(range / 2));
        for (size_t k = 0; k < len; k += 8) {
            const __mmask8 m = first_lanes(len - k);
            _mm512_mask_storeu_epi64(xc + o + k, m, _mm512_sub_epi64(_mm512_maskz_loadu_epi64(m, xc + o + k), K));
        }
        o += len;
    }
    for (size_t k = o; k < groups * 8; ++k) xc[k] = 0;
    // products and prefix sums, eight values at a time
    const __m512i W = _mm512_set1_epi64(int64_t(w)), zero = _mm512_setzero_si512();
    __m512i c1 = zero;
    Limbs52 c2 = {{zero, zero, zero, zero, zero}}, c3 = c2, c4 = c2;
    for (int k = 0; k < NL; ++k) q[k][0] = 0;
    for (size_t gi = 0; gi < groups; ++gi) {
        const size_t k = 8 * gi + 1;
        const __m512i d = _mm512_loadu_si512(xc + 8 * gi);
        _mm512_storeu_si512(q[0] + k, running_lanes(d, c1));
        const Powers8 p = powers8<P>(d, W);
#pragma GCC unroll 8
        for (int l = 0; l < L2; ++l) _mm512_storeu_si512(Q2[l] + k, running_lanes(p.wdd.l[l], c2.l[l]));
#pragma GCC unroll 8
        for (int l = 0; l < L3; ++l) _mm512_storeu_si512(Q3[l] + k, running_lanes(p.cube.l[l], c3.l[l]));
        if constexpr (P >= 4) {
#pragma GCC unroll 8
            for (int l = 0; l < L4; ++l) _mm512_storeu_si512(Q4[l] + k, running_lanes(p.fourth.l[l], c4.l[l]));
        }
        if (gi % 8 == 7) {  // settle the carries: every limb of what follows starts below 2^52
            normalize<L2>(c2);
            normalize<L3>(c3);
            if constexpr (P >= 4) normalize<5>(c4);
        }
    }
    // the windows of each run, eight at a time, the last eight masked
    o = 0;
    for (const auto& r : t.runs) {
        const size_t nw = r.b - r.a;
        for (size_t j = 0; j < nw; j += 8) {
            const size_t lo = o + j, hi = lo + w, at = r.a - i0 + j;
            auto sums = [&]<int N>(uint64_t* const* qq) ZV_IFMA_INLINE_LAMBDA {
                Limbs52 v = {{zero, zero, zero, zero, zero}};
#pragma GCC unroll 8
                for (int l = 0; l < N; ++l)
                    v.l[l] = _mm512_sub_epi64(_mm512_loadu_si512(qq[l] + hi), _mm512_loadu_si512(qq[l] + lo));
                normalize<N>(v);
                return v;
            };
            const __m512i s1 = _mm512_sub_epi64(_mm512_loadu_si512(q[0] + hi), _mm512_loadu_si512(q[0] + lo));
            Limbs52 s4 = {{zero, zero, zero, zero, zero}};
            if constexpr (P >= 4) s4 = sums.template operator()<L4>(Q4);
            numerators8<P>(s1, sums.template operator()<L2>(Q2), sums.template operator()<L3>(Q3), s4,
                           first_lanes(nw - j), t.N2.data() + at, t.N3.data() + at, t.N4.data() + at);
        }
        o += nw + w - 1;
    }
    if (Bad) mark_bad_windows(x + i0, w, cnt, t.N2.data());
    return true;
}

// Whether cnt windows of w values in nr runs of one grid go faster window by window (below) than
// run by run, as measured on returns: about 11.4 + 2.3 w ns a window here, 22 ns a window and 48
// ns a run there. Either road gives the same bits.
inline constexpr size_t kShortWindow = 8;

inline bool short_windows_pay(size_t w, size_t cnt, size_t nr) {
    return w <= kShortWindow && double(cnt) * (2.3 * double(w) - 10.6) < 47.5 * double(nr);
}

// Short windows, eight side by side: the k-th values of eight consecutive windows are one load,
// so each lane takes its window's largest exponent field, converts the window's values on its
// own grid (the finest: below 128 values no range needs a coarser one) and sums their powers
// directly. The integers and numerators are those of central_body (n2 NaN for a window holding
// NaN or an infinity).
template <int P>
ZV_IFMA_TARGET void central_short(const double* x, size_t w, size_t i0, size_t i1, double* n2, double* n3,
                                  double* n4) {
    const __m512i zero = _mm512_setzero_si512(), W = _mm512_set1_epi64(int64_t(w));
    const __m512i top = _mm512_set1_epi64(0x7ff), bias = _mm512_set1_epi64(1023);
    __m512i q[kShortWindow];
    for (size_t i = i0; i < i1; i += 8) {
        const __mmask8 m = first_lanes(i1 - i);
        const double* xs = x + i;
        __m512i field = zero;
        __mmask8 bad = 0;
        for (size_t k = 0; k < w; ++k) {
            const __m512i f = _mm512_and_si512(_mm512_srli_epi64(_mm512_maskz_loadu_epi64(m, xs + k), 52), top);
            const __mmask8 nf = _mm512_cmpeq_epi64_mask(f, top);
            bad |= nf;
            field = _mm512_max_epi64(field, _mm512_maskz_mov_epi64(__mmask8(~nf), f));
        }
        // the grid 2^g, g = field - 1076 but never below -1074; 2^-g in two steps, 2^e1 2^e2
        const __m512i g = _mm512_max_epi64(_mm512_sub_epi64(field, _mm512_set1_epi64(1076)), _mm512_set1_epi64(-1074));
        const __m512i e1 = _mm512_min_epi64(_mm512_sub_epi64(zero, g), _mm512_set1_epi64(1000));
        const __m512i e2 = _mm512_sub_epi64(_mm512_sub_epi64(zero, g), e1);
        const __m512d s1 = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(e1, bias), 52));
        const __m512d s2 = _mm512_castsi512_pd(_mm512_slli_epi64(_mm512_add_epi64(e2, bias), 52));
        __m512i mn = _mm512_set1_epi64(INT64_MAX), mx = _mm512_set1_epi64(INT64_MIN);
        for (size_t k = 0; k < w; ++k) {
            const __m512d v = _mm512_maskz_loadu_pd(m, xs + k);
            const __mmask8 fin = _mm512_cmpneq_epi64_mask(
                _mm512_and_si512(_mm512_srli_epi64(_mm512_castpd_si512(v), 52), top), top);
            const __m512d sv = _mm512_mul_pd(_mm512_mul_pd(_mm512_maskz_mov_pd(fin, v), s1), s2);
            q[k] = _mm512_cvt_roundpd_epi64(sv, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
            mn = _mm512_min_epi64(mn, q[k]);
            mx = _mm512_max_epi64(mx, q[k]);
        }
        // sums of d, d^2, d^3 and d^4 (|d| < 2^55 about the middle of the window's range), the
        // powers of w applied once per window
        const __m512i K = _mm512_add_epi64(mn, _mm512_srli_epi64(_mm512_sub_epi64(mx, mn), 1));
        __m512i s1v = zero;
        Limbs52 s2v = {{zero, zero, zero, zero, zero}}, s3v = s2v, s4v = s2v;
        for (size_t k = 0; k < w; ++k) {
            const __m512i d = _mm512_sub_epi64(q[k], K);
            s1v = _mm512_add_epi64(s1v, d);
            const Limbs52 a = split52(_mm512_abs_epi64(d)), dd = mul<2, 2, 3>(a, a);
            Limbs52 cube = mul<3, 2, 4>(dd, a);
            s2v = plus<3>(s2v, dd);
            s3v = minus<4>(s3v, cube, __mmask8(~_mm512_movepi64_mask(d)));
            if constexpr (P >= 4) s4v = plus<5>(s4v, mul<3, 3, 5>(dd, dd));
        }
        const Limbs52 w1 = split52(W), w2 = split52(_mm512_mullo_epi64(W, W));
        normalize<3>(s2v);
        s2v = mul<3, 1, 3>(s2v, w1);
        normalize<4>(s3v);
        s3v = mul<4, 1, 4>(s3v, w2);
        if constexpr (P >= 4) {
            normalize<5>(s4v);
            s4v = mul<5, 1, 5>(s4v, split52(_mm512_mullo_epi64(w2.l[0], W)));
        }
        const size_t at = i - i0;
        numerators8<P>(s1v, s2v, s3v, s4v, m, n2 + at, n3 + at, n4 + at);
        _mm512_mask_storeu_pd(n2 + at, __mmask8(bad & m), _mm512_set1_pd(kNaN));
    }
}
#endif

template <int P>
bool central_block(const double* x, size_t n, size_t w, size_t i0, size_t i1, bool bad, bool round,
                   CentralScratch& t) {
    using F = bool (*)(const double*, size_t, size_t, size_t, size_t, CentralScratch&);
    static constexpr F wide[4] = {central_wide<P, false, false>, central_wide<P, false, true>,
                                  central_wide<P, true, false>, central_wide<P, true, true>};
    static constexpr F base[4] = {central_base<P, false, false>, central_base<P, false, true>,
                                  central_base<P, true, false>, central_base<P, true, true>};
#ifdef ZV_IFMA_TARGET
    static constexpr F lanes[4] = {central_lanes<P, false, false>, central_lanes<P, false, true>,
                                   central_lanes<P, true, false>, central_lanes<P, true, true>};
    if (ifma_lanes()) return lanes[2 * bad + round](x, n, w, i0, i1, t);
#endif
    return (wide_mul_lanes() ? wide : base)[2 * bad + round](x, n, w, i0, i1, t);
}

// Skewness: the moment coefficient adjusted by sqrt(n (n - 1)) / (n - 2) from three values on.
// NaN (n2 NaN) marks a window holding NaN or an infinity; n2 = 0 one without spread. The same
// IEEE operations eight at a time where the lanes allow, so the bits do not change.
template <class V>
[[gnu::always_inline]] inline V skew_of(V n2, V n3, double adjust) {
    V sd;
    if constexpr (sizeof(V) == sizeof(double))
        sd = std::sqrt(n2);
    else
        sd = sqrt8(n2);
    const V r = adjust * (n3 / (sd * sd * sd));
    return n2 > 0.0 ? r : V{} + kNaN;
}

template <class V>
[[gnu::always_inline]] inline V kurt_of(V n2, V n4, double c1, double c2, bool corrected) {
    const V ratio = n4 / (n2 * n2);
    const V r = corrected ? c1 * ratio - c2 : ratio - 3.0;
    return n2 > 0.0 ? r : V{} + kNaN;
}

ZV_WIDE_TARGET inline void finish_skew_wide(const double* n2, const double* n3, size_t cnt, double adjust,
                                            double* out) {
    size_t j = 0;
    for (; j + 8 <= cnt; j += 8)
        store_vec(out + j, skew_of(load_vec<Dbl8>(n2 + j), load_vec<Dbl8>(n3 + j), adjust));
    for (; j < cnt; ++j) out[j] = skew_of(n2[j], n3[j], adjust);
}

ZV_WIDE_TARGET inline void finish_kurt_wide(const double* n2, const double* n4, size_t cnt, double c1, double c2,
                                            bool corrected, double* out) {
    size_t j = 0;
    for (; j + 8 <= cnt; j += 8)
        store_vec(out + j, kurt_of(load_vec<Dbl8>(n2 + j), load_vec<Dbl8>(n4 + j), c1, c2, corrected));
    for (; j < cnt; ++j) out[j] = kurt_of(n2[j], n4[j], c1, c2, corrected);
}

struct SkewKernel {
    double adjust;
    void finish(const double* n2, const double* n3, const double*, size_t cnt, double* out) const {
        if (wide_lanes()) return finish_skew_wide(n2, n3, cnt, adjust, out);
        for (size_t j = 0; j < cnt; ++j) out[j] = skew_of(n2[j], n3[j], adjust);
    }
};

// Excess kurtosis, the bias-corrected sample form from four values on.
struct KurtKernel {
    double c1, c2;
    bool corrected;
    void finish(const double* n2, const double*, const double* n4, size_t cnt, double* out) const {
        if (wide_lanes()) return finish_kurt_wide(n2, n4, cnt, c1, c2, corrected, out);
        for (size_t j = 0; j < cnt; ++j) out[j] = kurt_of(n2[j], n4[j], c1, c2, corrected);
    }
};

template <int P, class Kernel>
void window_central(const double* x, size_t n, size_t w, const Kernel& kern, double* out) {
    const size_t m = n - w + 1;
    const size_t block = std::max<size_t>(2048, 8 * w);
    ThreadScratch<CentralScratch> held(n);
    CentralScratch& t = *held;
    auto settle = [&](size_t i0, size_t i1, bool bad, bool round) {
        if (!central_block<P>(x, n, w, i0, i1, bad, round, t)) return false;
        kern.finish(t.N2.data(), t.N3.data(), t.N4.data(), i1 - i0, out + i0);
        return true;
    };
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block);
        const FiniteSpan sp = finite_span(x + i0, i1 - i0 + w - 1);
        // zeros, NaN and infinities only: every grid is exact. Otherwise a stretch spanning at
        // most 54 bits has every value on every window's finest grid, and when its range needs
        // no coarser one, its values convert exactly on the finest of them.
        t.runs.assign(1, {i0, i1, sp.lsb == INT_MAX ? 0 : sp.lsb});
        if (sp.ok && (sp.lsb == INT_MAX || sp.top - sp.lsb <= 54) && settle(i0, i1, sp.bad, false)) continue;
#ifdef ZV_IFMA_TARGET
        if (w <= kShortWindow && ifma_lanes()) {
            // the runs of the first windows tell which road pays
            const size_t seen = std::min<size_t>(i1 - i0, 128);
            size_t nr = 0;
            grid_runs(x, w, i0, i0 + seen, t.F, [&](size_t, size_t, int) { ++nr; });
            if (short_windows_pay(w, seen, nr)) {
                t.N2.resize(i1 - i0);
                (P == 3 ? t.N3 : t.N4).resize(i1 - i0);
                central_short<P>(x, w, i0, i1, t.N2.data(), t.N3.data(), t.N4.data());
                kern.finish(t.N2.data(), t.N3.data(), t.N4.data(), i1 - i0, out + i0);
                continue;
            }
        }
#endif
        // at most one run per window: room first, so that adding one is a store
        t.runs.resize(i1 - i0);
        size_t nr = 0;
        grid_runs(x, w, i0, i1, t.F, [&](size_t a, size_t b, int g) { t.runs[nr++] = {a, b, g}; });
        t.runs.resize(nr);
        settle(i0, i1, sp.bad, true);
    }
}

// Accuracy (measured, three values on): within 6 ulps of max(|skew|, 1) (5.4 seen).
inline void rolling_skew(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    const double adjust = w > 2 ? std::pow(dw * (dw - 1.0), 0.5) / (dw - 2.0) : 1.0;
    window_central<3>(x, n, w, SkewKernel{adjust}, out);
}

// Accuracy (measured, four values on): within 40 ulps of max(|kurt|, 1) (32 seen, at w = 4: the
// excess is c1 ratio - c2 with c2 = 13.5 there, whose rounding dominates; 3 as w grows).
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

// Sums weighted by the position in the window: N = alpha P + beta S, with S = sum x_k and
// P = sum k x_k over the window's values x_0 (oldest) .. x_{w-1}, exact and rounded once. In
// fixed point (a block's values as integers on its lowest bit's grid, every value on it; values
// of up to 124 bits split in two halves of 62) the sums slide exactly, modulo 2^128: moving the
// window gives S' = S - x_old + x_new and P' = P - S' + w x_new. Otherwise each window's N is
// an exact expansion of its own products. Every road rounds the same exact number once, so the
// result depends on the window's values alone: not on its place in the vector, on what came
// before it or on the road a block takes. put(i, N, scale) gets the rounded N (NaN for a window
// holding NaN or an infinity, left to the caller's own rule) and a power of two to scale the
// result by (N of values near the top of the range is taken scaled down, so that it stays
// finite). Given a divisor den (an integer below 2^53; 0 for none), put gets N / den rounded
// once instead (a weighted mean), and the fixed roads take only blocks where it is normal.
// Bounds: |N| <= w^2 times the values' largest magnitude (Centred: times their range, the
// coefficients summing to zero).

// n / d rounded once, for |n| < 2^126 and 0 < d < 2^53 (rd = 1 / d rounded): from an
// estimate within two ulps, the quotient to 56 bits (Q) and its exact remainder, which only
// decides the lowest bit (a sticky bit two places below the rounding), so that one conversion
// rounds it. No division: the estimates multiply by rd.
[[gnu::always_inline]] inline double quotient_once(i128 n, uint64_t d, double rd) {
    if (n == 0) return 0.0;
    const u128 a = n < 0 ? -u128(n) : u128(n);
    const double q = u128_to_double(a) * rd;  // within two ulps of a / d
    uint64_t b;
    std::memcpy(&b, &q, sizeof b);
    const int k = int(b >> 52) - 1075 - 3;  // q = M 2^(k + 3), M of 53 bits
    uint64_t Q = ((b & ((uint64_t(1) << 52) - 1)) | (uint64_t(1) << 52)) << 3;
    // a - Q d 2^k, in units of 2^k below 1 (a 2^-k - Q d): a few units at most, so that when
    // a unit is below 2^58 it is the difference of the low 64 bits (modulo 2^64)
    const u128 unit = k < 0 ? u128(d) : u128(d) << k;
    bool rest;
    if (unit < (u128(1) << 58)) {
        const uint64_t lhs = k < 0 ? uint64_t(a) << -k : uint64_t(a);
        int64_t r = int64_t(lhs - ((Q * d) << (k < 0 ? 0 : k)));
        const int64_t u = int64_t(unit);
        const int64_t j = int64_t(double(r) * rd * pow2(k < 0 ? 0 : -k));  // floor(r / u), or one off
        r -= j * u;
        Q += uint64_t(j);
        const int64_t below = r >> 63, above = ~((r - u) >> 63);  // all ones or zero: no branch
        r += u & below;
        Q += uint64_t(below);
        r -= u & above;
        Q -= uint64_t(above);
        rest = r != 0;
    } else {
        i128 r = k < 0 ? i128(a << -k) - i128(u128(Q) * d) : i128(a - ((u128(Q) * d) << k));
        for (; r < 0; r += i128(unit)) --Q;
        for (; r >= i128(unit); r -= i128(unit)) ++Q;
        rest = r != 0;
    }
    const double m = double(Q | uint64_t(rest)) * pow2(k);
    return n < 0 ? -m : m;
}

// The same for a 256-bit n: its top 120 bits, every bit below them folded into a sticky bit
// (the midpoints times d lie on a grid at most 108 bits below n's top, so no comparison with
// them changes), divided once and scaled back.
inline double quotient_once(U256 n, uint64_t d, double rd) {
    const bool neg = int64_t(n.l[3]) < 0;
    if (neg) n = sub(U256{{0, 0, 0, 0}}, n);
    int top = 3;
    while (top > 0 && n.l[top] == 0) --top;
    const int len = 64 * top + bit_width(n.l[top]);
    double m;
    if (len <= 120) {
        m = quotient_once(i128((u128(n.l[1]) << 64) | n.l[0]), d, rd);
    } else {
        const int s = len - 120;
        u128 kept = 0;
        bool sticky = false;
        for (int j = 0; j <= top; ++j) {  // bit 64 j + t of n goes to bit 64 j + t - s of kept
            const int at = 64 * j - s;
            const uint64_t limb = n.l[j];
            if (at <= -64) {
                sticky |= limb != 0;
            } else if (at < 0) {
                sticky |= (limb & ((uint64_t(1) << -at) - 1)) != 0;
                kept |= u128(limb >> -at);
            } else {
                kept |= u128(limb) << at;  // at < 120: below the top limb's bits
            }
        }
        m = quotient_once(i128(kept | u128(sticky)), d, rd) * pow2(s);
    }
    return neg ? -m : m;
}

template <bool Centred, class Put>
bool fixed_position_block(const double* x, size_t w, int64_t alpha, int64_t beta, uint64_t den, size_t i0,
                          size_t i1, const Put& put, std::vector<int64_t>& X, std::vector<size_t>& lf) {
    const size_t len = i1 - i0 + w - 1;
    Fixed f;
    // a quotient is at least 2^lsb / den: normal, so that scaling it back is exact
    const int min_lsb = den ? -1022 + bit_width(den) + 1 : -1022;
    if (!to_fixed(x + i0, len, X, f, min_lsb, 1000 - 3 * bit_width(w))) return false;
    // |N| below 2^126: within the range (Centred) or the largest magnitude, below 2^(top - lsb)
    const u128 bound = Centred ? u128(f.range) : u128(1) << (f.top - f.lsb);
    if (w >= (size_t(1) << 30) || (u128(w) * w * bound >> 124) != 0) return false;
    if (f.bad) last_bad(x + i0, len, lf);
    const double back = pow2(f.lsb), rden = 1.0 / double(den);
    const int64_t* v = X.data();
    i128 S = 0;
    u128 P = 0;
    for (size_t k = 0; k < w; ++k) {
        S += v[k];
        P += u128(k) * u128(i128(v[k]));
    }
    const u128 uw = w, ua = u128(i128(alpha)), ub = u128(i128(beta));
    for (size_t j = 0;;) {
        if (f.bad && lf[j + w - 1] != size_t(-1) && lf[j + w - 1] >= j)
            put(i0 + j, kNaN, 1.0);
        else
            put(i0 + j, (den ? quotient_once(i128(ua * P + ub * u128(S)), den, rden)
                             : s128_to_double(i128(ua * P + ub * u128(S)))) * back, 1.0);
        if (++j == i1 - i0) break;
        const int64_t xn = v[j + w - 1];
        S += xn - i128(v[j - 1]);
        P += uw * u128(i128(xn)) - u128(S);
    }
    return true;
}

// The same for values of up to 124 bits, each split exactly into a high part on the grid
// 2^G (G = top - 62) and the rest on the lowest bit's grid, x = h 2^G + l 2^lsb, both of 62
// bits: two pairs of sums slide as above, and N = N_h 2^(G - lsb) + N_l is put together in 256
// bits. (h is x / 2^G rounded, so x - h 2^G is exact by Sterbenz's lemma.)
template <bool Centred, class Put>
bool split_position_block(const double* x, size_t w, int64_t alpha, int64_t beta, uint64_t den, size_t i0,
                          size_t i1, const Put& put, std::vector<int64_t>& H, std::vector<int64_t>& L,
                          std::vector<size_t>& lf) {
    const size_t len = i1 - i0 + w - 1;
    Fixed f;
    const int min_lsb = den ? -1022 + bit_width(den) + 1 : -1022;
    if (!fixed_span(x + i0, len, f) || f.top - f.lsb > 124 || f.top - f.lsb <= 62 || f.lsb < min_lsb ||
        f.top > 1000 - 3 * bit_width(w) || w >= (size_t(1) << 30))
        return false;
    const int G = f.top - 62, D = G - f.lsb;
    const double up = pow2(-G), down = pow2(G), lift = pow2(-f.lsb);
    H.resize(len);
    L.resize(len);
    for (size_t k = 0; k < len; ++k) {
        const double v = finite_or_zero(x[i0 + k]), h = round_to_integer(v * up);
        H[k] = int64_t(h);
        L[k] = int64_t((v - h * down) * lift);
    }
    if (f.bad) last_bad(x + i0, len, lf);
    const double back = pow2(f.lsb), rden = 1.0 / double(den);
    const int64_t *vh = H.data(), *vl = L.data();
    i128 Sh = 0, Sl = 0;
    u128 Ph = 0, Pl = 0;
    for (size_t k = 0; k < w; ++k) {
        Sh += vh[k], Sl += vl[k];
        Ph += u128(k) * u128(i128(vh[k]));
        Pl += u128(k) * u128(i128(vl[k]));
    }
    const u128 uw = w, ua = u128(i128(alpha)), ub = u128(i128(beta));
    const int64_t shift = int64_t(1) << D;
    for (size_t j = 0;;) {
        if (f.bad && lf[j + w - 1] != size_t(-1) && lf[j + w - 1] >= j) {
            put(i0 + j, kNaN, 1.0);
        } else {
            const i128 Nh = i128(ua * Ph + ub * u128(Sh)), Nl = i128(ua * Pl + ub * u128(Sl));
            const U256 N = add(mul_s128(Nh, shift), u256(Nl));
            put(i0 + j, (den ? quotient_once(N, den, rden) : s256_to_double(N)) * back, 1.0);
        }
        if (++j == i1 - i0) break;
        const int64_t hn = vh[j + w - 1], ln = vl[j + w - 1];
        Sh += hn - i128(vh[j - 1]);
        Sl += ln - i128(vl[j - 1]);
        Ph += uw * u128(i128(hn)) - u128(Sh);
        Pl += uw * u128(i128(ln)) - u128(Sl);
    }
    return true;
}

template <bool Centred, class Put>
void position_sums(const double* x, size_t n, size_t w, int64_t alpha, int64_t beta, uint64_t den, const Put& put) {
    const size_t m = n - w + 1;
    const size_t block = std::max<size_t>(2048, 8 * w);
    std::vector<int64_t> X, X2;
    std::vector<size_t> lf;
    ExactSum T, r, t;
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block);
        if (fixed_position_block<Centred>(x, w, alpha, beta, den, i0, i1, put, X, lf)) continue;
        if (split_position_block<Centred>(x, w, alpha, beta, den, i0, i1, put, X, X2, lf)) continue;
        for (size_t i = i0; i < i1; ++i) {
            bool finite = true;
            for (size_t k = i; k < i + w; ++k) finite &= std::fabs(x[k]) <= 0x1.fffffffffffffp1023;
            if (!finite) {
                put(i, kNaN, 1.0);
                continue;
            }
            // values near the top of the range, scaled down so that N stays finite
            double top = 0.0;
            for (size_t k = i; k < i + w; ++k) top = std::max(top, std::fabs(x[k]));
            const bool huge = top >= 0x1p900;
            T.clear();
            for (size_t k = 0; k < w; ++k)
                T.add_product(double(alpha * int64_t(k) + beta), huge ? x[i + k] * 0x1p-128 : x[i + k]);
            put(i, den ? exact_quotient(T, double(den), r, t) : T.round(), huge ? 0x1p128 : 1.0);
        }
    }
}

// Least-squares slope against the positions 0 .. w - 1: the exact numerator
// T = sum (2k - (w - 1)) x_k = 2P - (w - 1) S rounded once, over the exact w (w^2 - 1) / 6; NaN
// for a window of one, 0 for a window of equal values, NaN for a window holding NaN or an
// infinity. The result depends on the window's values alone (position_sums).
// Accuracy (measured): within 1.5 ulps of the exact slope (1.34 seen): two roundings.
inline void rolling_slope(const double* x, size_t n, size_t w, double* out) {
    const size_t m = n - w + 1;
    if (w == 1) {
        for (size_t i = 0; i < m; ++i) out[i] = kNaN;
        return;
    }
    const double dw = double(w), den = dw * (dw * dw - 1.0) / 6.0;
    position_sums<true>(x, n, w, 2, -int64_t(w - 1), 0, [=](size_t i, double t, double sc) { out[i] = t / den * sc; });
}

// Linear weights 2 (k + 1) / (w (w + 1)), oldest smallest: the exact U = sum (k + 1) x_k =
// P + S over the exact w (w + 1) / 2, rounded once (correctly rounded: a window of equal values
// gives that value), so the result depends on the window's values alone (position_sums). A
// window holding NaN or infinities follows IEEE arithmetic (the weights being positive): NaN
// with a NaN or infinities of both signs, otherwise the infinity's sign.
// Accuracy: half an ulp (correctly rounded), for windows of up to 2^26 values.
inline void rolling_wma(const double* x, size_t n, size_t w, double* out) {
    const uint64_t den = uint64_t(w) * (uint64_t(w) + 1) / 2;
    const bool once = den < (uint64_t(1) << 53);  // windows of up to 2^26 values (the divisor exact)
    const double dden = double(den);
    position_sums<false>(x, n, w, 1, 1, once ? den : 0, [=](size_t i, double u, double sc) {
        if (u == u) {
            out[i] = (once ? u : u / dden) * sc;
            return;
        }
        bool pos = false, neg = false, nan = false;
        for (size_t k = i; k < i + w; ++k) {
            pos |= x[k] == HUGE_VAL;
            neg |= x[k] == -HUGE_VAL;
            nan |= x[k] != x[k];
        }
        out[i] = nan || (pos && neg) ? kNaN : pos ? HUGE_VAL : -HUGE_VAL;
    });
}

// ---------------------------------------------------------------------------------------------
// Two series: covariance, correlation and regression slope from the exact numerators
// Na = w sum p^2 - (sum p)^2, Nb likewise and Nab = w sum p q - sum p sum q, p and q the two
// series' values in the window, each series on the window's own grid (fixed_point.hpp: a's
// values on the grid of the window's largest |a|, b's on that of its largest |b|), computed
// exactly in integers and each rounded once. The grids are functions of the window's values
// and the numerators are exact, so a window's result depends on its values alone: not on its
// place in the vector, on what came before it, on how a caller cuts the vector or on the road a
// block takes (every road rounds the same exact numbers once). A series whose stretch spans at
// most 54 - slack bits has every value on every window's grid and converts exactly on its
// lowest bit's grid; otherwise runs of windows sharing a grid convert with rounding. Rounding
// is monotonic and keeps the largest magnitude and every value of the two top binades exact,
// while the others stay below half of it: a window has no spread exactly when its values are
// equal, and the two values of a window of two keep their order (it correlates exactly +-1).
// Short windows whose grids change often take each window's sums from its own values (the
// same numbers). A window holding NaN or an infinity gives NaN.

// round(w sum p q - sum p sum q) from the window's values, exactly: products split by fma.
inline double exact_cross_numerator(const double* p, const double* q, size_t w, ExactSum& sp, ExactSum& sq,
                                    ExactSum& spq, ExactSum& N) {
    sp.clear();
    sq.clear();
    spq.clear();
    N.clear();
    for (size_t k = 0; k < w; ++k) {
        sp.add(p[k]);
        if (q != p) sq.add(q[k]);
        spq.add_product(p[k], q[k]);
    }
    const double dw = double(w);
    for (double u : spq.parts()) N.add_product(dw, u);
    const auto& b = q != p ? sq.parts() : sp.parts();
    for (double u : sp.parts())
        for (double t : b) N.add_product(-u, t);
    return N.round();
}

// Scratch for the two-series kernels.
struct CrossScratch {
    std::vector<int64_t> A, B, QA, QB;
    std::vector<double> NA, NB, NAB, PA, PB;
    std::vector<int16_t> GA, GB;
    std::vector<uint16_t> F;
    struct Run {
        size_t a, b;
        int g;
        bool round;
    };
    std::vector<Run> ra, rb;
    struct Apart {
        size_t i;
        int ga, gb;
    };
    std::vector<Apart> apart;  // windows whose grids the scaled results do not allow
    ExactSum e1, e2, e3, e4;
};

// One window's numerators in units of its grids (the values as integers on 2^ga and 2^gb, so
// that nothing underflows or overflows), from exact expansions, for grids too fine or too
// coarse for the scaled results; NaN for a window holding NaN or an infinity. The finishers
// take them with the grids (fin.exact), which the scale-free correlation does not need.
inline void exact_cross_window(const double* a, const double* b, size_t w, int ga, int gb, double& na, double& nb,
                               double& nab, CrossScratch& t) {
    for (size_t k = 0; k < w; ++k) {
        if (!(std::fabs(a[k]) <= 0x1.fffffffffffffp1023 && std::fabs(b[k]) <= 0x1.fffffffffffffp1023)) {
            na = nb = nab = kNaN;
            return;
        }
    }
    t.PA.resize(w);
    t.PB.resize(w);
    for (size_t k = 0; k < w; ++k) {
        t.PA[k] = std::nearbyint(std::ldexp(a[k], -ga));
        t.PB[k] = std::nearbyint(std::ldexp(b[k], -gb));
    }
    const double* p = t.PA.data();
    const double* q = t.PB.data();
    na = std::max(0.0, exact_cross_numerator(p, p, w, t.e1, t.e2, t.e3, t.e4));
    nb = std::max(0.0, exact_cross_numerator(q, q, w, t.e1, t.e2, t.e3, t.e4));
    nab = exact_cross_numerator(p, q, w, t.e1, t.e2, t.e3, t.e4);
}

// The numerators from the window's sums, scaled back by 2^(2 ga), 2^(2 gb) and 2^(ga + gb)
// (sa2, sb2, sab) and rounded once.
template <bool Spreads>
[[gnu::always_inline]] inline void cross_numerators(uint64_t w, uint64_t s1a, uint64_t s1b, u128 s2a, u128 s2b,
                                                    u128 sxy, double sa2, double sb2, double sab, double& na,
                                                    double& nb, double& nab) {
    const int64_t ta = int64_t(s1a), tb = int64_t(s1b);
    nab = s128_to_double(i128(sxy * w - u128(i128(ta) * tb))) * sab;
    if constexpr (Spreads) {
        na = u128_to_double(s2a * w - u128(i128(ta) * ta)) * sa2;
        nb = u128_to_double(s2b * w - u128(i128(tb) * tb)) * sb2;
    }
}

// x[0 .. len) as integers on the grid 2^g (NaN and infinities as 0): rounded to it (Round), or
// truncated when every value lies on it (exactly).
template <bool Round>
[[gnu::always_inline]] inline void grid_ints_body(const double* x, size_t len, int g, int64_t* out) {
    const double scale = pow2(-g);
    size_t k = 0;
    for (; k + 8 <= len; k += 8) {
        Dbl8 sv = finite_or_zero8(load_vec<Dbl8>(x + k)) * scale;
        if constexpr (Round) sv = round_to_integer8(sv);
        store_vec(out + k, __builtin_convertvector(sv, I64x8));
    }
    for (; k < len; ++k) {
        double sv = finite_or_zero(x[k]) * scale;
        if constexpr (Round) sv = round_to_integer(sv);
        out[k] = int64_t(sv);
    }
}

template <bool Round>
ZV_WIDE_TARGET void grid_ints_wide(const double* x, size_t len, int g, int64_t* out) {
    grid_ints_body<Round>(x, len, g, out);
}

template <bool Round>
void grid_ints_base(const double* x, size_t len, int g, int64_t* out) {
    grid_ints_body<Round>(x, len, g, out);
}

inline void grid_ints(const double* x, size_t len, int g, bool round, int64_t* out) {
    if (wide_lanes())
        (round ? grid_ints_wide<true> : grid_ints_wide<false>)(x, len, g, out);
    else
        (round ? grid_ints_base<true> : grid_ints_base<false>)(x, len, g, out);
}

// Sliding road, for a run of cnt windows sharing the grids 2^ga and 2^gb: the stretches' values
// as integers x and y on them. |x|, |y| < 2^(54 - slack), so the sums of w of them fit 63 bits,
// the sums of their products stay below 2^124 and the numerators are exact in 128 bits; the
// sums slide modulo 2^64 and 2^128, which departing values leave exact.
template <bool Spreads, bool Units>
void cross_slide(const int64_t* x, const int64_t* y, size_t w, size_t cnt, int ga, int gb, double* NA, double* NB,
                 double* NAB) {
    const double sa2 = Units ? 1.0 : pow2(2 * ga), sb2 = Units ? 1.0 : pow2(2 * gb), sab = Units ? 1.0 : pow2(ga + gb);
    uint64_t s1a = 0, s1b = 0;
    u128 s2a = 0, s2b = 0, sxy = 0;
    for (size_t k = 0; k + 1 < w; ++k) {
        s1a += uint64_t(x[k]);
        s1b += uint64_t(y[k]);
        sxy += u128(i128(x[k]) * y[k]);
        if constexpr (Spreads) {
            s2a += u128(i128(x[k]) * x[k]);
            s2b += u128(i128(y[k]) * y[k]);
        }
    }
    for (size_t j = 0; j < cnt; ++j) {
        const int64_t xn = x[j + w - 1], yn = y[j + w - 1];
        s1a += uint64_t(xn);
        s1b += uint64_t(yn);
        sxy += u128(i128(xn) * yn);
        if constexpr (Spreads) {
            s2a += u128(i128(xn) * xn);
            s2b += u128(i128(yn) * yn);
        }
        cross_numerators<Spreads>(w, s1a, s1b, s2a, s2b, sxy, sa2, sb2, sab, NA[j], NB[j], NAB[j]);
        const int64_t xo = x[j], yo = y[j];
        s1a -= uint64_t(xo);
        s1b -= uint64_t(yo);
        sxy -= u128(i128(xo) * yo);
        if constexpr (Spreads) {
            s2a -= u128(i128(xo) * xo);
            s2b -= u128(i128(yo) * yo);
        }
    }
}

// The grid exponent of each of the windows [0, cnt) of the stretch x, for short windows: the
// values' exponent fields, then maxima over 2, 4, 8, ... neighbours, a window's largest field
// being the larger of two overlapping such maxima (F: scratch of 2 (cnt + w + 31) fields).
[[gnu::always_inline]] inline void short_window_grids_body(const double* x, size_t w, size_t cnt, int16_t* G,
                                                          uint16_t* F) {
    typedef unsigned short U16x8 __attribute__((vector_size(16)));
    typedef unsigned short U16x32 __attribute__((vector_size(64)));
    typedef short S16x32 __attribute__((vector_size(64)));
    const size_t len = cnt + w - 1, room = len + 32;
    uint16_t* cur = F;
    uint16_t* nxt = F + room;
    size_t k = 0;
    for (; k + 8 <= len; k += 8) {
        I64x8 e = ((I64x8)load_vec<Dbl8>(x + k) >> 52) & 0x7ff;
        e = e == 0x7ff ? I64x8{} : e;
        store_vec(cur + k, __builtin_convertvector(e, U16x8));
    }
    for (; k < len; ++k) cur[k] = exponent_field(x[k]);
    size_t p = 1;
    for (; 2 * p <= w; p *= 2) {
        const size_t valid = len - p;  // positions whose p-neighbourhood is whole
        for (k = 0; k < valid; k += 32) {
            const U16x32 u = load_vec<U16x32>(cur + k), v = load_vec<U16x32>(cur + k + p);
            store_vec(nxt + k, u > v ? u : v);
        }
        std::swap(cur, nxt);
    }
    // the finest grid: short windows never need a coarser one (window_slack is 0 below 128)
    for (k = 0; k < cnt; k += 32) {
        const U16x32 u = load_vec<U16x32>(cur + k), v = load_vec<U16x32>(cur + k + w - p);
        const S16x32 f = (S16x32)(u > v ? u : v);
        const S16x32 g = f + short(-1076);
        const S16x32 h = g < -1074 ? S16x32{} - 1074 : g;
        const S16x32 r = f == 0 ? S16x32{} - 1074 : h;
        if (k + 32 <= cnt) {
            store_vec(G + k, r);
        } else {
            for (size_t l = 0; k + l < cnt; ++l) G[k + l] = r[l];
        }
    }
}

ZV_WIDE_TARGET inline void short_window_grids_wide(const double* x, size_t w, size_t cnt, int16_t* G, uint16_t* F) {
    short_window_grids_body(x, w, cnt, G, F);
}

inline void short_window_grids(const double* x, size_t w, size_t cnt, int16_t* G, uint16_t* F) {
    if (wide_lanes()) return short_window_grids_wide(x, w, cnt, G, F);
    short_window_grids_body(x, w, cnt, G, F);
}

// Direct road, for short windows whose grids change from one window to the next: each window's
// sums from its own values, eight windows' values converted side by side (window j's on its
// grids 2^GA[j] and 2^GB[j], clamped to [lo, hi]: windows outside are settled apart).
// a b for lanes holding values of at most 31 bits and a sign: one signed 32-bit multiply per
// lane in the wide copy.
template <bool Wide>
[[gnu::always_inline]] inline I64x8 mul_small8(I64x8 a, I64x8 b) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    if constexpr (Wide) {
        typedef int I32x16 __attribute__((vector_size(64)));
        return (I64x8)__builtin_ia32_pmuldq512_mask((I32x16)a, (I32x16)b, I64x8{}, 0xff);
    }
#endif
    return (I64x8)((U64x8)a * (U64x8)b);  // the low 64 bits, wrapping like the wide copy's lanes
}

template <bool Spreads, bool Units, bool Wide>
[[gnu::always_inline]] inline void cross_direct_body(const double* a, const double* b, size_t w, size_t cnt, int lo,
                                                     int hi, const int16_t* GA, const int16_t* GB, int64_t* QA,
                                                     int64_t* QB, double* NA, double* NB, double* NAB) {
    typedef short S8 __attribute__((vector_size(16)));
    auto scale8 = [&](const int16_t* p) ZV_INLINE {
        I64x8 g = __builtin_convertvector(load_vec<S8>(p), I64x8);
        g = g < lo ? I64x8{} + lo : g;
        g = g > hi ? I64x8{} + hi : g;
        return (Dbl8)((I64x8{} + 1023 - g) << 52);
    };
    auto window = [&](size_t j, const int64_t* qa, const int64_t* qb, size_t stride) ZV_INLINE {
        const int ga = std::clamp<int>(GA[j], lo, hi), gb = std::clamp<int>(GB[j], lo, hi);
        uint64_t s1a = 0, s1b = 0;
        u128 s2a = 0, s2b = 0, sxy = 0;
        for (size_t k = 0; k < w; ++k) {
            const int64_t x = qa[k * stride], y = qb[k * stride];
            s1a += uint64_t(x);
            s1b += uint64_t(y);
            sxy += u128(i128(x) * y);
            if constexpr (Spreads) {
                s2a += u128(i128(x) * x);
                s2b += u128(i128(y) * y);
            }
        }
        cross_numerators<Spreads>(w, s1a, s1b, s2a, s2b, sxy, Units ? 1.0 : pow2(2 * ga), Units ? 1.0 : pow2(2 * gb),
                                  Units ? 1.0 : pow2(ga + gb), NA[j], NB[j],
                                  NAB[j]);
    };
    // eight windows in the lanes: each product split into halves of 27 bits, whose products
    // (below 2^54) add up exactly in 64-bit lanes for windows of up to 32 values
    const I64x8 low = I64x8{} + ((int64_t(1) << 27) - 1);
    auto wide = [](int64_t h, int64_t m, int64_t l, int sh) ZV_INLINE {
        return (u128(i128(h)) << (2 * sh)) + (u128(i128(m)) << sh) + u128(i128(l));
    };
    size_t j = 0;
    for (; j + 8 <= cnt; j += 8) {
        const Dbl8 ca = scale8(GA + j), cb = scale8(GB + j);
        // wrapping lanes (windows whose grids were clamped hold garbage here, settled apart),
        // read back as signed
        U64x8 s1a{}, s1b{}, uhh{}, uhl{}, ull{}, uah{}, uam{}, ual{}, ubh{}, ubm{}, ubl{};
        for (size_t k = 0; k < w; ++k) {
            const Dbl8 va = round_to_integer8(finite_or_zero8(load_vec<Dbl8>(a + j + k)) * ca);
            const Dbl8 vb = round_to_integer8(finite_or_zero8(load_vec<Dbl8>(b + j + k)) * cb);
            const I64x8 x = __builtin_convertvector(va, I64x8), y = __builtin_convertvector(vb, I64x8);
            const I64x8 xh = x >> 27, xl = x & low, yh = y >> 27, yl = y & low;
            s1a += (U64x8)x;
            s1b += (U64x8)y;
            auto mul = [](I64x8 u, I64x8 v) ZV_INLINE { return (U64x8)mul_small8<Wide>(u, v); };
            uhh += mul(xh, yh);
            uhl += mul(xh, yl) + mul(xl, yh);
            ull += mul(xl, yl);
            if constexpr (Spreads) {
                uah += mul(xh, xh), uam += mul(xh, xl), ual += mul(xl, xl);
                ubh += mul(yh, yh), ubm += mul(yh, yl), ubl += mul(yl, yl);
            }
        }
        const I64x8 hh = (I64x8)uhh, hl = (I64x8)uhl, ll = (I64x8)ull, ah = (I64x8)uah, am = (I64x8)uam,
                    al = (I64x8)ual, bh = (I64x8)ubh, bm = (I64x8)ubm, bl = (I64x8)ubl;
        for (int l = 0; l < 8; ++l) {
            const int ga = std::clamp<int>(GA[j + l], lo, hi), gb = std::clamp<int>(GB[j + l], lo, hi);
            const u128 sxy = wide(hh[l], hl[l], ll[l], 27);
            u128 s2a = 0, s2b = 0;
            if constexpr (Spreads) {
                s2a = wide(ah[l], am[l], al[l], 27) + (u128(i128(am[l])) << 27);
                s2b = wide(bh[l], bm[l], bl[l], 27) + (u128(i128(bm[l])) << 27);
            }
            cross_numerators<Spreads>(w, uint64_t(s1a[l]), uint64_t(s1b[l]), s2a, s2b, sxy, Units ? 1.0 : pow2(2 * ga),
                                      Units ? 1.0 : pow2(2 * gb), Units ? 1.0 : pow2(ga + gb), NA[j + l], NB[j + l], NAB[j + l]);
        }
    }
    for (; j < cnt; ++j) {
        if (GA[j] < lo || GA[j] > hi || GB[j] < lo || GB[j] > hi) continue;  // settled apart
        const double ca = pow2(-GA[j]), cb = pow2(-GB[j]);
        for (size_t k = 0; k < w; ++k) {
            QA[k] = int64_t(round_to_integer(finite_or_zero(a[j + k]) * ca));
            QB[k] = int64_t(round_to_integer(finite_or_zero(b[j + k]) * cb));
        }
        window(j, QA, QB, 1);
    }
}

template <bool Spreads, bool Units>
ZV_WIDE_TARGET void cross_direct_wide(const double* a, const double* b, size_t w, size_t cnt, int lo, int hi,
                                      const int16_t* GA, const int16_t* GB, int64_t* QA, int64_t* QB, double* NA,
                                      double* NB, double* NAB) {
    cross_direct_body<Spreads, Units, true>(a, b, w, cnt, lo, hi, GA, GB, QA, QB, NA, NB, NAB);
}

template <bool Spreads, bool Units>
void cross_direct_base(const double* a, const double* b, size_t w, size_t cnt, int lo, int hi, const int16_t* GA,
                       const int16_t* GB, int64_t* QA, int64_t* QB, double* NA, double* NB, double* NAB) {
    cross_direct_body<Spreads, Units, false>(a, b, w, cnt, lo, hi, GA, GB, QA, QB, NA, NB, NAB);
}

// Windows up to this long find their grids directly, and take the direct road where the
// grids change often.
inline constexpr size_t kShortCross = 32;

// fin.block(i0, cnt, na, nb, nab) over blocks of windows: the rounded numerators (na and nb
// only when Fin::spreads), NaN for windows holding NaN or an infinity. Each series' runs of
// windows sharing a grid come from its stretch: one run on the finest grid when every value
// lies on every window's grid (any stretch spanning at most 54 - slack bits; converted
// exactly), otherwise the windows' own grids (grid_runs; converted with rounding).
template <class Fin>
void window_cross(const double* a, const double* b, size_t n, size_t w, const Fin& fin) {
    constexpr bool Spreads = Fin::spreads, Units = Fin::units;
    const size_t m = n - w + 1;
    const size_t block = std::max<size_t>(2048, 8 * w);
    const int slack = window_slack(w), bw = bit_width(w);
    // grids whose scaled numerators stay normal and finite: 2^(2g) and N 2^(2g) (N < 2^124)
    const int lo = -511, hi = 499 - 55 + slack - bw;
    auto scalable = [&](int g) { return g >= lo && g <= hi; };
    ThreadScratch<CrossScratch> held(n);
    CrossScratch& t = *held;
    auto runs = [&](const double* x, size_t i0, size_t i1, std::vector<CrossScratch::Run>& out) {
        out.clear();
        const FiniteSpan sp = finite_span(x + i0, i1 - i0 + w - 1);
        if (sp.ok && (sp.lsb == INT_MAX || sp.top - sp.lsb <= 54 - slack))
            out.push_back({i0, i1, sp.lsb == INT_MAX ? 0 : sp.lsb, false});  // only zeros: any grid is exact
        else
            grid_runs(x, w, i0, i1, t.F, [&](size_t s, size_t e, int g) { out.push_back({s, e, g, true}); });
    };
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block), cnt = i1 - i0, len = cnt + w - 1;
        t.NA.resize(cnt);
        t.NB.resize(cnt);
        t.NAB.resize(cnt);
        double *NA = t.NA.data(), *NB = t.NB.data(), *NAB = t.NAB.data();
        t.apart.clear();
        bool direct = false;
        if (w <= kShortCross) {
            // each window's grids, and the runs of windows sharing both
            t.GA.resize(cnt + 8);  // room for the eight-wide loads
            t.GB.resize(cnt + 8);
            int16_t *GA = t.GA.data(), *GB = t.GB.data();
            t.F.resize(2 * (cnt + w + 31));
            short_window_grids(a + i0, w, cnt, GA, t.F.data());
            short_window_grids(b + i0, w, cnt, GB, t.F.data());
            size_t changes = 1;
            for (size_t j = 1; j < cnt; ++j) changes += (GA[j] != GA[j - 1]) | (GB[j] != GB[j - 1]);
            // the direct road where the grids change so often that starting the sums afresh
            // would cost more (both roads give the same numbers)
            direct = changes * (70 + 5 * w) > cnt * (w + 2);
            if (!direct) {
                t.ra.clear();
                t.rb.clear();
                for (size_t s = 0, j = 1; j <= cnt; ++j) {
                    if (j == cnt || GA[j] != GA[s] || GB[j] != GB[s]) {
                        t.ra.push_back({i0 + s, i0 + j, GA[s], true});
                        t.rb.push_back({i0 + s, i0 + j, GB[s], true});
                        s = j;
                    }
                }
            }
            if (direct) {
                t.QA.resize(8 * w);
                t.QB.resize(8 * w);
                (wide_lanes() ? cross_direct_wide<Spreads, Units> : cross_direct_base<Spreads, Units>)(
                    a + i0, b + i0, w, cnt, lo, hi, GA, GB, t.QA.data(), t.QB.data(), NA, NB, NAB);
                for (size_t j = 0; j < cnt; ++j)
                    if (!scalable(GA[j]) || !scalable(GB[j])) t.apart.push_back({i0 + j, GA[j], GB[j]});
            }
        } else {
            runs(a, i0, i1, t.ra);
            runs(b, i0, i1, t.rb);
        }
        if (!direct) {
            // the pair's runs: where both grids stay the same
            size_t ka = 0, kb = 0;
            for (size_t s = i0; s < i1;) {
                const auto &pa = t.ra[ka], &pb = t.rb[kb];
                const size_t e = std::min(pa.b, pb.b), c = e - s;
                if (scalable(pa.g) && scalable(pb.g)) {
                    t.A.resize(c + w - 1);
                    t.B.resize(c + w - 1);
                    grid_ints(a + s, c + w - 1, pa.g, pa.round, t.A.data());
                    grid_ints(b + s, c + w - 1, pb.g, pb.round, t.B.data());
                    cross_slide<Spreads, Units>(t.A.data(), t.B.data(), w, c, pa.g, pb.g, NA + (s - i0), NB + (s - i0),
                                         NAB + (s - i0));
                } else {
                    for (size_t i = s; i < e; ++i) t.apart.push_back({i, pa.g, pb.g});
                }
                s = e;
                ka += pa.b == e;
                kb += pb.b == e;
            }
        }
        // windows holding NaN or an infinity
        const double* xa = a + i0;
        const double* xb = b + i0;
        auto fine = [&](size_t k) {
            return std::fabs(xa[k]) <= 0x1.fffffffffffffp1023 && std::fabs(xb[k]) <= 0x1.fffffffffffffp1023;
        };
        bool bad = false;
        for (size_t k = 0; k < len; ++k) bad |= !fine(k);
        if (bad) {
            ptrdiff_t last = -1;
            for (size_t k = 0; k + 1 < w; ++k)
                if (!fine(k)) last = ptrdiff_t(k);
            for (size_t j = 0; j < cnt; ++j) {
                if (!fine(j + w - 1)) last = ptrdiff_t(j + w - 1);
                if (last >= ptrdiff_t(j)) NA[j] = NB[j] = NAB[j] = kNaN;
            }
        }
        fin.block(i0, cnt, NA, NB, NAB);
        for (const auto& r : t.apart) {
            double na, nb, nab;
            exact_cross_window(a + r.i, b + r.i, w, r.ga, r.gb, na, nb, nab, t);
            fin.exact(r.i, na, nb, nab, r.ga, r.gb);
        }
    }
}

// Covariance: Nab / w^2.
template <class Put>
struct CrossOut {
    static constexpr bool spreads = Put::spreads, units = Put::units;
    Put put;
    double* out;
    void block(size_t i0, size_t cnt, const double* na, const double* nb, const double* nab) const {
        if (wide_lanes()) return Put::wide(put, cnt, na, nb, nab, out + i0);
        for (size_t j = 0; j < cnt; ++j) out[i0 + j] = put(na[j], nb[j], nab[j]);
    }
    void exact(size_t i, double na, double nb, double nab, int ga, int gb) const {
        out[i] = put.exact(na, nb, nab, ga, gb);
    }
};

struct CovPut {
    static constexpr bool spreads = false, units = false;
    double ww;
    double operator()(double, double, double nab) const { return nab / ww; }
    double exact(double, double, double nab, int ga, int gb) const { return std::ldexp(nab / ww, ga + gb); }
    ZV_WIDE_TARGET static void wide(const CovPut& p, size_t cnt, const double*, const double*, const double* nab,
                                    double* o) {
        for (size_t j = 0; j < cnt; ++j) o[j] = nab[j] / p.ww;
    }
};

// Two points are perfectly (anti)correlated: a window of two gives exactly +-1. A window
// without spread in either series gives NaN. The numerators come in units of the grids (the
// correlation does not depend on them; below 2^124, their product never leaves the range),
// and the denominator is rounded once: a series against itself gives exactly 1.
struct CorrPut {
    static constexpr bool spreads = true, units = true;
    bool two;
    double operator()(double na, double nb, double nab) const {
        if (!(na > 0.0 && nb > 0.0)) return kNaN;
        if (two) return nab > 0.0 ? 1.0 : -1.0;
        return nab / std::sqrt(na * nb);
    }
    double exact(double na, double nb, double nab, int, int) const { return (*this)(na, nb, nab); }
    ZV_WIDE_TARGET static void wide(const CorrPut& p, size_t cnt, const double* na, const double* nb,
                                    const double* nab, double* o) {
        size_t j = 0;
        if (!p.two) {
            for (; j + 8 <= cnt; j += 8) {
                const Dbl8 a = load_vec<Dbl8>(na + j), b = load_vec<Dbl8>(nb + j), ab = a * b;
                const Dbl8 den = sqrt8(ab);
                const Dbl8 r = load_vec<Dbl8>(nab + j) / den;
                store_vec(o + j, ((a > 0.0) & (b > 0.0)) ? r : Dbl8{} + kNaN);  // no spread or NaN: NaN
            }
        }
        for (; j < cnt; ++j) o[j] = p(na[j], nb[j], nab[j]);
    }
};

// Slope of y on x with an intercept: NaN when x has no spread, 0 when y has none.
struct RegPut {
    static constexpr bool spreads = true, units = false;
    double operator()(double nx, double ny, double nxy) const {
        return !(nx > 0.0) ? kNaN : ny == 0.0 ? 0.0 : nxy / nx;
    }
    double exact(double nx, double ny, double nxy, int gx, int gy) const {
        return !(nx > 0.0) ? kNaN : ny == 0.0 ? 0.0 : std::ldexp(nxy / nx, gy - gx);
    }
    ZV_WIDE_TARGET static void wide(const RegPut& p, size_t cnt, const double* nx, const double* ny,
                                    const double* nxy, double* o) {
        size_t j = 0;
        for (; j + 8 <= cnt; j += 8) {
            const Dbl8 a = load_vec<Dbl8>(nx + j), b = load_vec<Dbl8>(ny + j);
            const Dbl8 q = load_vec<Dbl8>(nxy + j) / a;
            const Dbl8 r = b == 0.0 ? Dbl8{} : q;
            store_vec(o + j, a > 0.0 ? r : Dbl8{} + kNaN);
        }
        for (; j < cnt; ++j) o[j] = p(nx[j], ny[j], nxy[j]);
    }
};

// Accuracy (measured): covariance within 2 ulps of max(|cov|, sd_a sd_b) (1.43 seen);
// correlation within 1.5 ulps of 1 (1.2 seen); regression slope within 2.5 ulps of
// max(|slope|, sd_y / sd_x) (2.16 seen).
inline void rolling_covariance(const double* a, const double* b, size_t n, size_t w, double* out) {
    window_cross(a, b, n, w, CrossOut<CovPut>{{double(w) * double(w)}, out});
}

inline void rolling_correlation(const double* a, const double* b, size_t n, size_t w, double* out) {
    window_cross(a, b, n, w, CrossOut<CorrPut>{{w == 2}, out});
}

inline void rolling_regression(const double* x, const double* y, size_t n, size_t w, double* out) {
    window_cross(x, y, n, w, CrossOut<RegPut>{{}, out});
}

}  // namespace zv::kernels
