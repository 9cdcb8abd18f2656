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
#pragma once

#include "kernels/fixed_point.hpp"
#include "kernels/rolling.hpp"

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
// taken. A window whose values all lie on that grid (any stretch spanning at most 54 bits)
// gives the correctly rounded variance. A window of equal values has N = 0 exactly; a window
// holding NaN or an infinity gives NaN.
//
// The sums slide as prefix sums over a block of windows sharing one grid: each value, less a
// centre K inside the block's range (N and w q_newest - sum q do not depend on K), enters the
// prefix sums of d and w d^2 modulo 2^64 and 2^128, and a window's sums are differences of two,
// exact as they fit (|sum d| < 2^63 and N < 2^128, which the range limit of the grids guarantees).
//
// Results leave through fin: fin.put(i, dev, t) for one window and fin.block(i0, count, t, dev)
// for a block, with t = w^2 variance and dev = w q_newest - sum q, both scaled back from the
// grid and rounded once; t is NaN for a window holding NaN or an infinity. fin.dev tells
// whether dev is wanted.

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
    const double scale = pow2(-g), back = pow2(g), back2 = pow2(2 * g);
    t.X.resize(len);
    t.P1.resize(len + 1);
    t.P2.resize(len + 1);
    t.T.resize(cnt);
    if (Dev) t.D.resize(cnt);
    int64_t* xi = t.X.data();
    I64x8 vmn = I64x8{} + INT64_MAX, vmx = I64x8{} + INT64_MIN;
    size_t k = 0;
    for (; k + 8 <= len; k += 8) {
        const Dbl8 v = load_vec<Dbl8>(xs + k);
        Dbl8 sv = finite_or_zero8(v) * scale;
        if constexpr (Round) sv = round_to_integer8(sv);
        const I64x8 c = __builtin_convertvector(sv, I64x8);
        store_vec(xi + k, c);
        if constexpr (Bad) {
            const I64x8 fin = Dbl8((I64x8)v & (I64x8{} + 0x7fffffffffffffffLL)) <= 0x1.fffffffffffffp1023;
            const I64x8 lo = fin ? c : INT64_MAX, hi = fin ? c : INT64_MIN;
            vmn = lo < vmn ? lo : vmn;
            vmx = hi > vmx ? hi : vmx;
        } else {
            vmn = c < vmn ? c : vmn;
            vmx = c > vmx ? c : vmx;
        }
    }
    int64_t mn = INT64_MAX, mx = INT64_MIN;
    for (int l = 0; l < 8; ++l) mn = std::min(mn, int64_t(vmn[l])), mx = std::max(mx, int64_t(vmx[l]));
    for (; k < len; ++k) {
        const bool f = std::fabs(xs[k]) <= 0x1.fffffffffffffp1023;
        double sv = (f ? xs[k] : 0.0) * scale;
        if constexpr (Round) sv = round_to_integer(sv);
        const int64_t c = int64_t(sv);
        xi[k] = c;
        mn = std::min(mn, f ? c : INT64_MAX);
        mx = std::max(mx, f ? c : INT64_MIN);
    }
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
    for (k = 0; k + 8 <= len; k += 8) store_vec(p1 + 1 + k, running_sum8(load_vec<I64x8>(xi + k) - K, c1));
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
    if (Bad) {
        ptrdiff_t last_bad = -1;
        for (k = 0; k + 1 < w; ++k)
            if (!(std::fabs(xs[k]) <= 0x1.fffffffffffffp1023)) last_bad = ptrdiff_t(k);
        for (size_t j = 0; j < cnt; ++j) {
            if (!(std::fabs(xs[j + w - 1]) <= 0x1.fffffffffffffp1023)) last_bad = ptrdiff_t(j + w - 1);
            if (last_bad >= ptrdiff_t(j)) T[j] = kNaN;
        }
    }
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
// scaled results (values below about 2^-400 or above 2^400): exact expansions of sum q, of
// sum q^2 (each square split exactly by fma) and of N, each rounded once, q the values rounded
// to the window's grid.
template <class Fin>
void exact_var_window(const double* x, size_t w, size_t i, int g, const Fin& fin, ExactSum& s1, ExactSum& s2,
                      ExactSum& N) {
    const double* p = x + i;
    for (size_t k = 0; k < w; ++k)
        if (!std::isfinite(p[k])) return fin.put(i, kNaN, kNaN);
    s1.clear();
    s2.clear();
    N.clear();
    auto q = [&](size_t k) { return std::ldexp(std::nearbyint(std::ldexp(p[k], -g)), g); };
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
    fin.put(i, N.round(), nn > 0.0 ? nn : 0.0);
}

template <class Fin>
void window_var(const double* x, size_t n, size_t w, const Fin& fin) {
    const size_t m = n - w + 1;
    const size_t block = std::max<size_t>(2048, 8 * w);
    VarScratch t;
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
        store_vec(out + j, Sqrt ? Dbl8(__builtin_ia32_sqrtpd512_mask(v, v, 0xff, 4)) : v);
    }
    for (; j < cnt; ++j) out[j] = Sqrt ? std::sqrt(t[j] / ww) : t[j] / ww;
}

template <bool Sqrt>
struct VarOut {
    static constexpr bool dev = false;
    double ww;
    double* out;
    void put(size_t i, double, double t) const { out[i] = Sqrt ? std::sqrt(t / ww) : t / ww; }
    void block(size_t i0, size_t cnt, const double* t, const double*) const {
        if (wide_lanes()) return finish_var_wide<Sqrt>(t, cnt, ww, out + i0);
        for (size_t j = 0; j < cnt; ++j) put(i0 + j, 0.0, t[j]);
    }
};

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
        const Dbl8 sd = __builtin_ia32_sqrtpd512_mask(v, v, 0xff, 4);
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
    void put(size_t i, double s, double t) const { finish(&t, &s, 1, out + i); }
    void block(size_t i0, size_t cnt, const double* t, const double* s) const {
        finish(t, s, cnt, out + i0);
    }
    void finish(const double* t, const double* s, size_t cnt, double* o) const {
        if (wide_lanes()) return finish_zscore_wide(t, s, cnt, dw, o);
        for (size_t j = 0; j < cnt; ++j) {  // s: w (newest - mean)
            const double sd = std::sqrt(t[j] / (dw * dw));
            o[j] = sd > 0.0 ? (s[j] / dw) / sd : kNaN;
        }
    }
};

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
// numbers.

struct CentralScratch {
    std::vector<int64_t> X;
    std::vector<uint64_t> P1;
    std::vector<u128> P2;
    std::vector<L192> P3;
    std::vector<U256> P4;
    std::vector<double> N2, N3, N4;
    std::vector<uint16_t> F;
    struct Run {
        size_t a, b;  // windows [a, b) on the grid 2^g
        int g;
    };
    std::vector<Run> runs;
};

// x / 2^g as integers (rounded to nearest, ties to even, when Round; otherwise every value is a
// multiple of 2^g and converts exactly), 0 for values that are not finite; mn and mx the least
// and greatest integer of a finite value (mn > mx for none). 2^-g is applied in two exact steps when
// it is not a double (g below -1022). room: how many values x holds from xs on; where it
// allows, the last few values are converted eight at a time too (xi has room for 7 more), those
// beyond len made finite and bounded first, as they may be anything, and left out of mn and mx.
template <bool Bad, bool Round>
[[gnu::always_inline]] inline void central_integers(const double* xs, size_t len, size_t room, int g, int64_t* xi,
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
    t.N3.resize(cnt);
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
        central_integers<Bad, Round>(x + a, len, n - a, g, xi, mn, mx);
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
                P4[k + 1] = a4 = add4(a4, mul_wide(u128(i128(wv) * wv), u128(i128(wv) * v)));
            }
        }
        double* n2 = t.N2.data() + (a - i0);
        double* n3 = t.N3.data() + (a - i0);
        double* n4 = t.N4.data() + (a - i0);
        for (size_t j = 0; j < b - a; ++j) {
            const int64_t s1 = int64_t(P1[j + w] - P1[j]);
            const u128 ws2 = P2[j + w] - P2[j];
            const L192 w2s3 = sub(P3[j + w], P3[j]);
            const u128 s1s = u128(i128(s1) * s1);
            n2[j] = u128_to_double(ws2 - s1s);
            // N3 = w^2 s3 - s1 (3 w s2 - 2 s1^2): |w^2 s3| <= (w |d|)^3 < 2^186 and the
            // bracket, not negative, below 2^127, so N3 fits 192 bits
            n3[j] = l192_to_double(sub(w2s3, mul_u128_s64_192(3 * ws2 - 2 * s1s, s1)));
            if constexpr (P >= 4) {
                // N4 = w^3 s4 - s1 (4 w^2 s3 - s1 (6 w s2 - 3 s1^2)): the outer bracket below
                // 2^190, N4 (not negative) below 2^248
                const L192 inner = mul_u128_s64_192(6 * ws2 - 3 * s1s, s1);
                const L192 w8s3 = {{w2s3.l[0] << 2, (w2s3.l[1] << 2) | (w2s3.l[0] >> 62),
                                    (w2s3.l[2] << 2) | (w2s3.l[1] >> 62)}};
                const U256 n = sub4(sub4(P4[j + w], P4[j]), mul_s192_s64(sub(w8s3, inner), s1));
                n4[j] = (n.l[3] | n.l[2]) == 0 ? u128_to_double((u128(n.l[1]) << 64) | n.l[0]) : s256_to_double(n);
            }
        }
    }
    if (Bad) {
        const double* xs = x + i0;
        double* n2 = t.N2.data();
        ptrdiff_t last_bad = -1;
        for (size_t k = 0; k + 1 < w; ++k)
            if (!(std::fabs(xs[k]) <= 0x1.fffffffffffffp1023)) last_bad = ptrdiff_t(k);
        for (size_t j = 0; j < cnt; ++j) {
            if (!(std::fabs(xs[j + w - 1]) <= 0x1.fffffffffffffp1023)) last_bad = ptrdiff_t(j + w - 1);
            if (last_bad >= ptrdiff_t(j)) n2[j] = kNaN;
        }
    }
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

template <int P>
bool central_block(const double* x, size_t n, size_t w, size_t i0, size_t i1, bool bad, bool round,
                   CentralScratch& t) {
    using F = bool (*)(const double*, size_t, size_t, size_t, size_t, CentralScratch&);
    static constexpr F wide[4] = {central_wide<P, false, false>, central_wide<P, false, true>,
                                  central_wide<P, true, false>, central_wide<P, true, true>};
    static constexpr F base[4] = {central_base<P, false, false>, central_base<P, false, true>,
                                  central_base<P, true, false>, central_base<P, true, true>};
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
        sd = __builtin_ia32_sqrtpd512_mask(n2, n2, 0xff, 4);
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
    CentralScratch t;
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
        t.runs.clear();
        grid_runs(x, w, i0, i1, t.F, [&](size_t a, size_t b, int g) { t.runs.push_back({a, b, g}); });
        settle(i0, i1, sp.bad, true);
    }
}

inline void rolling_skew(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    const double adjust = w > 2 ? std::pow(dw * (dw - 1.0), 0.5) / (dw - 2.0) : 1.0;
    window_central<3>(x, n, w, SkewKernel{adjust}, out);
}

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

// Least-squares slope against the positions 0 .. w - 1: the exact numerator
// T = sum (2k - (w - 1)) x_k rounded once, over the exact w (w^2 - 1) / 6; NaN for a window of
// one, 0 for a window of equal values, NaN for a window holding NaN or an infinity. In fixed
// point the numerator slides exactly (modulo 2^128, it being below 2^126): with S = sum x and
// P = sum k x_k, moving the window gives S' = S - x_old + x_new and P' = P - S' + w x_new, and
// T = 2P - (w - 1) S. Otherwise each window's T is an exact expansion of its own products.
// Both roads round the same exact number: the result depends on the window's values alone.
template <class Put>
bool fixed_slope_block(const double* x, size_t w, size_t i0, size_t i1, const Put& put, std::vector<int64_t>& X,
                       std::vector<size_t>& lf) {
    const size_t len = i1 - i0 + w - 1;
    Fixed f;
    if (!to_fixed(x + i0, len, X, f, -1022, 1000 - 3 * bit_width(w))) return false;
    if (w >= (size_t(1) << 30) || (u128(w) * w * f.range >> 124) != 0) return false;
    if (f.bad) last_bad(x + i0, len, lf);
    const double back = pow2(f.lsb);
    const int64_t* v = X.data();
    i128 S = 0;
    u128 P = 0;
    for (size_t k = 0; k < w; ++k) {
        S += v[k];
        P += u128(k) * u128(i128(v[k]));
    }
    const u128 uw = w, wm1 = w - 1;
    for (size_t j = 0;;) {
        if (f.bad && lf[j + w - 1] != size_t(-1) && lf[j + w - 1] >= j)
            put(i0 + j, kNaN);
        else
            put(i0 + j, s128_to_double(i128(2 * P - wm1 * u128(S))) * back);
        if (++j == i1 - i0) break;
        const int64_t xn = v[j + w - 1];
        S += xn - i128(v[j - 1]);
        P += uw * u128(i128(xn)) - u128(S);
    }
    return true;
}

// The same for values of up to 105 bits: 128-bit integers, P and T modulo 2^192.
template <class Put>
bool wide_slope_block(const double* x, size_t w, size_t i0, size_t i1, const Put& put, std::vector<i128>& X,
                      std::vector<size_t>& lf) {
    const size_t len = i1 - i0 + w - 1;
    Fixed f;
    if (!to_fixed_wide(x + i0, len, X, f, -1022, 1000 - 3 * bit_width(w))) return false;
    // |T| <= w^2 range, below 2^188; S within 128 bits
    const int bw = bit_width(w);
    if (w >= (size_t(1) << 20) || bit_width(f.wide_range) + 2 * bw > 188) return false;
    if (f.bad) last_bad(x + i0, len, lf);
    const double back = pow2(f.lsb);
    const i128* v = X.data();
    i128 S = 0;
    U192 P = {0, 0};
    for (size_t k = 0; k < w; ++k) {
        S += v[k];
        P = add(P, mul(i128(k), v[k]));
    }
    for (size_t j = 0;;) {
        if (f.bad && lf[j + w - 1] != size_t(-1) && lf[j + w - 1] >= j)
            put(i0 + j, kNaN);
        else
            put(i0 + j, s192_to_double(sub(add(P, P), mul(i128(w - 1), S))) * back);
        if (++j == i1 - i0) break;
        const i128 xn = v[j + w - 1];
        S += xn - v[j - 1];
        P = sub(add(P, mul(i128(w), xn)), widen(S));
    }
    return true;
}

inline void rolling_slope(const double* x, size_t n, size_t w, double* out) {
    const size_t m = n - w + 1;
    if (w == 1) {
        for (size_t i = 0; i < m; ++i) out[i] = kNaN;
        return;
    }
    const double dw = double(w), den = dw * (dw * dw - 1.0) / 6.0;
    auto put = [=](size_t i, double t) { out[i] = t / den; };
    const size_t block = std::max<size_t>(2048, 8 * w);
    std::vector<int64_t> X;
    std::vector<i128> WX;
    std::vector<size_t> lf;
    ExactSum T;
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block);
        if (fixed_slope_block(x, w, i0, i1, put, X, lf)) continue;
        if (wide_slope_block(x, w, i0, i1, put, WX, lf)) continue;
        for (size_t i = i0; i < i1; ++i) {
            bool finite = true;
            for (size_t k = i; k < i + w; ++k) finite &= std::fabs(x[k]) <= 0x1.fffffffffffffp1023;
            if (!finite) {
                out[i] = kNaN;
                continue;
            }
            T.clear();
            for (size_t k = 0; k < w; ++k) {
                T.add_product(2.0 * double(k) - (dw - 1.0), x[i + k]);
            }
            put(i, T.round());
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Two series: covariance, correlation and regression slope from the exact numerators
// Na = w sum a^2 - (sum a)^2, Nb likewise and Nab = w sum ab - sum a sum b, each rounded once:
// in fixed point for a block of windows whose values allow it (running sums of 64-bit integers
// modulo 2^128, which hold the numerators exactly since they stay below 2^126), otherwise from
// each window's own values in exact expansions. Both roads round the same exact numbers, so a
// window's result cannot depend on its place, on what came before it or on the road taken.
// A window of equal values has Na = 0 exactly; a window holding NaN or an infinity gives NaN.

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

// fin(i, na, nb, nab) for every window of the block [i0, i1) in fixed point; false, with
// nothing written, when the block's values do not allow it.
template <class Fin>
bool fixed_cross_block(const double* a, const double* b, size_t w, size_t i0, size_t i1, const Fin& fin,
                       std::vector<int64_t>& A, std::vector<int64_t>& B, std::vector<size_t>& lf) {
    const size_t len = i1 - i0 + w - 1;
    const int bw = bit_width(w);
    Fixed fa, fb;
    // squares and products of the scaled-back numerators stay normal and finite
    if (!to_fixed(a + i0, len, A, fa, -511, 500 - bw) || !to_fixed(b + i0, len, B, fb, -511, 500 - bw)) return false;
    if ((u128(w) * fa.range >> 64) != 0 || (u128(w) * fb.range >> 64) != 0) return false;
    const bool bad = fa.bad + fb.bad > 0;
    if (bad) last_bad(a + i0, b + i0, len, lf);
    const double sa2 = pow2(2 * fa.lsb), sb2 = pow2(2 * fb.lsb), sab = pow2(fa.lsb + fb.lsb);
    const int64_t* x = A.data();
    const int64_t* y = B.data();
    i128 s1a = 0, s1b = 0;
    u128 s2a = 0, s2b = 0, sxy = 0;
    for (size_t k = 0; k < w; ++k) {
        s1a += x[k];
        s1b += y[k];
        s2a += u128(i128(x[k]) * x[k]);
        s2b += u128(i128(y[k]) * y[k]);
        sxy += u128(i128(x[k]) * y[k]);
    }
    const u128 uw = w;
    for (size_t j = 0;;) {  // window i0 + j: values j .. j + w - 1 of the stretch
        if (bad && lf[j + w - 1] != size_t(-1) && lf[j + w - 1] >= j) {
            fin(i0 + j, kNaN, kNaN, kNaN);
        } else {
            const u128 Na = uw * s2a - u128(s1a) * u128(s1a), Nb = uw * s2b - u128(s1b) * u128(s1b);
            const i128 Nab = i128(uw * sxy - u128(s1a) * u128(s1b));
            fin(i0 + j, u128_to_double(Na) * sa2, u128_to_double(Nb) * sb2, s128_to_double(Nab) * sab);
        }
        if (++j == i1 - i0) break;
        const int64_t xn = x[j + w - 1], xo = x[j - 1], yn = y[j + w - 1], yo = y[j - 1];
        s1a += xn - i128(xo);
        s1b += yn - i128(yo);
        s2a += u128(i128(xn) * xn) - u128(i128(xo) * xo);
        s2b += u128(i128(yn) * yn) - u128(i128(yo) * yo);
        sxy += u128(i128(xn) * yn) - u128(i128(xo) * yo);
    }
    return true;
}

// The same for values of up to 105 bits: 128-bit integers, sums of products modulo 2^192 (the
// numerators stay below 2^190 while w times each range is below 2^96).
template <class Fin>
bool wide_cross_block(const double* a, const double* b, size_t w, size_t i0, size_t i1, const Fin& fin,
                      std::vector<i128>& A, std::vector<i128>& B, std::vector<size_t>& lf) {
    const size_t len = i1 - i0 + w - 1;
    const int bw = bit_width(w);
    Fixed fa, fb;
    if (!to_fixed_wide(a + i0, len, A, fa, -511, 500 - bw) || !to_fixed_wide(b + i0, len, B, fb, -511, 500 - bw))
        return false;
    // sums of w values stay within 128 bits; w times each range below 2^95
    if (w >= (size_t(1) << 20) || bit_width(fa.wide_range) + bw > 95 || bit_width(fb.wide_range) + bw > 95)
        return false;
    const bool bad = fa.bad + fb.bad > 0;
    if (bad) last_bad(a + i0, b + i0, len, lf);
    const double sa2 = pow2(2 * fa.lsb), sb2 = pow2(2 * fb.lsb), sab = pow2(fa.lsb + fb.lsb);
    const i128* x = A.data();
    const i128* y = B.data();
    i128 s1a = 0, s1b = 0;
    U192 s2a = {0, 0}, s2b = {0, 0}, sxy = {0, 0};
    for (size_t k = 0; k < w; ++k) {
        s1a += x[k];
        s1b += y[k];
        s2a = add(s2a, mul(x[k], x[k]));
        s2b = add(s2b, mul(y[k], y[k]));
        sxy = add(sxy, mul(x[k], y[k]));
    }
    for (size_t j = 0;;) {
        if (bad && lf[j + w - 1] != size_t(-1) && lf[j + w - 1] >= j) {
            fin(i0 + j, kNaN, kNaN, kNaN);
        } else {
            const U192 Na = sub(times(s2a, w), mul(s1a, s1a)), Nb = sub(times(s2b, w), mul(s1b, s1b));
            const U192 Nab = sub(times(sxy, w), mul(s1a, s1b));
            fin(i0 + j, u192_to_double(Na) * sa2, u192_to_double(Nb) * sb2, s192_to_double(Nab) * sab);
        }
        if (++j == i1 - i0) break;
        const i128 xn = x[j + w - 1], xo = x[j - 1], yn = y[j + w - 1], yo = y[j - 1];
        s1a += xn - xo;
        s1b += yn - yo;
        s2a = sub(add(s2a, mul(xn, xn)), mul(xo, xo));
        s2b = sub(add(s2b, mul(yn, yn)), mul(yo, yo));
        sxy = sub(add(sxy, mul(xn, yn)), mul(xo, yo));
    }
    return true;
}

template <class Fin>
void window_cross(const double* a, const double* b, size_t n, size_t w, const Fin& fin) {
    const size_t m = n - w + 1;
    const size_t block = std::max<size_t>(2048, 8 * w);
    std::vector<int64_t> A, B;
    std::vector<i128> WA, WB;
    std::vector<size_t> lf;
    ExactSum e1, e2, e3, e4;
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block);
        if (fixed_cross_block(a, b, w, i0, i1, fin, A, B, lf)) continue;
        if (wide_cross_block(a, b, w, i0, i1, fin, WA, WB, lf)) continue;
        for (size_t i = i0; i < i1; ++i) {
            bool finite = true;
            for (size_t k = i; k < i + w; ++k) finite &= std::fabs(a[k]) <= 0x1.fffffffffffffp1023 &&
                                                        std::fabs(b[k]) <= 0x1.fffffffffffffp1023;
            if (!finite) {
                fin(i, kNaN, kNaN, kNaN);
                continue;
            }
            const double na = exact_cross_numerator(a + i, a + i, w, e1, e2, e3, e4);
            const double nb = exact_cross_numerator(b + i, b + i, w, e1, e2, e3, e4);
            fin(i, na > 0.0 ? na : 0.0, nb > 0.0 ? nb : 0.0, exact_cross_numerator(a + i, b + i, w, e1, e2, e3, e4));
        }
    }
}

inline void rolling_covariance(const double* a, const double* b, size_t n, size_t w, double* out) {
    const double ww = double(w) * double(w);
    window_cross(a, b, n, w, [=](size_t i, double, double, double nab) { out[i] = nab / ww; });
}

// Two points are perfectly (anti)correlated: a window of two gives exactly +-1. A window
// without spread in either series gives NaN.
inline void rolling_correlation(const double* a, const double* b, size_t n, size_t w, double* out) {
    const bool two = w == 2;
    window_cross(a, b, n, w, [=](size_t i, double na, double nb, double nab) {
        if (!(na > 0.0 && nb > 0.0)) {
            out[i] = kNaN;
        } else if (two) {
            out[i] = nab > 0.0 ? 1.0 : -1.0;
        } else {
            // one rounding in the denominator: a series against itself gives exactly 1
            double den = std::sqrt(na * nb);
            if (!(den > 0.0 && den <= 0x1.fffffffffffffp1023)) den = std::sqrt(na) * std::sqrt(nb);
            out[i] = nab / den;
        }
    });
}

// Slope of y on x with an intercept: NaN when x has no spread, 0 when y has none.
inline void rolling_regression(const double* x, const double* y, size_t n, size_t w, double* out) {
    window_cross(x, y, n, w, [=](size_t i, double nx, double ny, double nxy) {
        out[i] = nx != nx ? kNaN : !(nx > 0.0) ? kNaN : ny == 0.0 ? 0.0 : nxy / nx;
    });
}

}  // namespace zv::kernels
