// Variance, standard deviation and z-score from exact sums.
//
// A window's variance is N / w^2 with N = w sum q^2 - (sum q)^2 for its values q on the
// window's own grid (grids.hpp), computed exactly in integers and rounded once: the bits
// depend on the window's values alone, not on its place, on what came before it or on the road
// taken. N is exact for a window whose values all lie on that grid (any stretch spanning at
// most the grid's bits: 54, more below 64 values and 59 from 256 on); it is rounded once, and
// the division by w^2 rounds again. A window of equal values has N = 0 exactly; a window
// holding NaN or an infinity gives NaN.
//
// The sums slide as prefix sums over a block of windows sharing one grid: each value, less a
// centre K inside the block's range (N and w q_newest - sum q do not depend on K), enters the
// prefix sums of d and w d^2 modulo 2^64 and 2^128, and a window's sums are differences of two,
// exact as they fit (|sum d| < 2^63 and N < 2^128, which the 64-bit sums' range limit of the
// grids guarantees). A run past that limit (long windows) takes the wide sums: d modulo 2^128,
// d^2 modulo 2^192 and N in 192 bits, exact within var_range_limit, which leaves every window
// below 2^35 values on its finest grid.
//
// Results leave through fin: fin.block(i0, count, t, dev) for a block (and fin.exact for a
// window apart, below; fin.lanes<C>(i, t, dev) for a vector of windows of the short road), with
// t = w^2 variance and dev = w q_newest - sum q, both scaled back from the grid and rounded once;
// t is NaN for a window holding NaN or an infinity. fin.dev tells whether dev is wanted.
//
// Roads (each gives the same exact N, rounded once):
//   road                data that takes it                      buys                  test rows (test_rolling)
//   finest-grid block   a block spanning at most 54 bits whose  1.2-2.2x over grid    test_variance_is_exact_on_the_windows_
//                       range needs no coarser grid: prices     runs                    own_grid
//   short windows       windows of 2 to 8 values, where the     1.6-3.2x over grid    test_variance_is_exact_on_the_windows_
//                       block is no finest-grid one and every   runs (returns); in      own_grid, test_short_windows_are_
//                       grid is scaled (returns)                vector lanes 1.3-1.9x   exact_on_every_copy_road_and_offset,
//                                                               more (AVX2), 1.4-2.8x   test_window_roads (close pairs,
//                                                               (AVX-512)               close threes, eights)
//   grid runs           every other block: runs of windows      each window's grid    test_quiet_windows_after_wild_ones_
//                       sharing a grid, values rounded to it                            stay_exact
//   grid units          grids where a result could leave the    the ends of the       test_variance_scales_by_powers_of_two_
//                       normal range (scaled_grids: |x| below   double range at the     to_the_ends_of_the_range,
//                       about 2^-450 or above 2^489): the       block roads' cost     test_window_result_is_the_same_at_
//                       block sums left in units of the grid                            every_offset (tiny_near_flat)
//   exact window        the same windows, each from its own     -                     (var_units off)
//                       values (O(w) each)
//   wide sums           runs whose range passes the 64-bit      its windows' own      test_long_windows_keep_the_stated_
//                       sums' limit: returns from about 500     finest grids (base)     accuracy
//                       values on
// Named in roads.hpp (var_short, var_finest, var_runs, var_units, var_exact, var_wide):
// test_window_roads has a row each.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/window/scratch.hpp"
#include "kernels/window/grids.hpp"
#include "kernels/window/variance_short.hpp"

namespace zv::kernels {

// Scratch for the block roads of the variance.
struct VarScratch {
    std::vector<int64_t> X;
    std::vector<uint64_t> P1;
    std::vector<u128> P2, Q1;
    std::vector<L192> Q2;
    std::vector<double> T, D;
    std::vector<uint16_t> F;
};

// Windows [i0, i1) on the grid 2^g: Round converts by rounding to the grid (values off it),
// otherwise by truncation (every value is on it, so exactly). Bad: the stretch holds values
// that are not finite; they enter the sums as 0 and their windows give NaN.
// Units: t and dev left in units of the grid (for grids too fine or coarse to scale back).
template <bool Bad, bool Round, bool Dev, class C>
[[gnu::always_inline]] inline bool centred_var_body(const double* x, size_t w, size_t i0, size_t i1, int g,
                                                    VarScratch& t, bool units) {
    const size_t len = i1 - i0 + w - 1, cnt = i1 - i0;
    const double* xs = x + i0;
    const double back = units ? 1.0 : pow2(g), back2 = units ? 1.0 : pow2(2 * g);
    t.X.resize(len);
    t.P1.resize(len + 1);
    t.P2.resize(len + 1);
    t.T.resize(cnt);
    if (Dev) t.D.resize(cnt);
    int64_t* xi = t.X.data();
    int64_t mn, mx;
    grid_integers<Bad, Round, C>(xs, len, len, g, xi, mn, mx);
    if (mn > mx) mn = mx = 0;  // nothing finite
    const uint64_t range = uint64_t(mx) - uint64_t(mn);
    // a run of windows on their grid fits by construction; a block on its finest grid must
    // show that no window of it needs a coarser one
    if (!Round && double(range) * (1.0 + 0x1p-50) > var_range_limit(w)) return false;
    const int64_t K = mn + int64_t(range / 2);
    double* T = t.T.data();
    double* D = t.D.data();
    u128* p2 = t.P2.data();
    p2[0] = 0;
    if (double(range) * (1.0 + 0x1p-50) > range_limit(w)) {
        // wide sums: prefix sums of d modulo 2^128 and of d^2 modulo 2^192, N = w sum d^2 -
        // (sum d)^2 in 192 bits (within var_range_limit)
        taken(Road::var_wide);
        t.Q1.resize(len + 1);
        t.Q2.resize(len + 1);
        u128* q1 = t.Q1.data();
        L192* q2 = t.Q2.data();
        u128 a1 = 0;
        L192 a2 = {{0, 0, 0}};
        q1[0] = 0, q2[0] = a2;
        for (size_t k = 0; k < len; ++k) {
            const int64_t d = xi[k] - K;
            const u128 sq = u128(i128(d) * d);
            q1[k + 1] = a1 += u128(i128(d));
            q2[k + 1] = a2 = add(a2, L192{{uint64_t(sq), uint64_t(sq >> 64), 0}});
        }
        for (size_t j = 0; j < cnt; ++j) {
            const u128 u1 = q1[j + w] - q1[j];
            const i128 s1 = i128(u1);
            T[j] = l192_to_double(sub(mul_l192_u64(sub(q2[j + w], q2[j]), w), mul_s128_s128_192(u1, u1))) * back2;
            if constexpr (Dev) D[j] = i128_to_double(i128(w) * (xi[j + w - 1] - K) - s1) * back;
        }
        if (Bad) mark_bad_windows(xs, w, cnt, T);
        return true;
    }
    uint64_t* p1 = t.P1.data();
    p1[0] = 0;
    using B = typename C::Bits;
    constexpr size_t L = sizeof(B) / 8;
    B c1 = B{};
    size_t k = 0;
    for (; k + L <= len; k += L) store_vec(p1 + 1 + k, running_sum_lanes(load_vec<B>(xi + k) - K, c1));
    uint64_t a1 = uint64_t(c1[0]);
    for (; k < len; ++k) p1[k + 1] = a1 += uint64_t(xi[k] - K);
    // prefix sums of w d^2 (w |d| < 2^63 for finite values, so one 64 x 64-bit product each):
    // the windows' N then costs no multiplication by w. A value that is not finite enters as
    // 0 - K, for which w d may pass 2^63: the product wraps in unsigned lanes (its windows
    // give NaN, and the others' differences of prefix sums are unchanged modulo 2^128).
    u128 a2 = 0;
    for (k = 0; k < len; ++k) {
        const int64_t d = xi[k] - K;
        p2[k + 1] = a2 += u128(i128(wrapping_mul(w, d)) * d);
    }
    for (size_t j = 0; j < cnt; ++j) {
        const int64_t s1 = int64_t(p1[j + w] - p1[j]);
        const u128 N = (p2[j + w] - p2[j]) - u128(i128(s1) * s1);
        T[j] = u128_to_double(N) * back2;
        if constexpr (Dev) D[j] = i128_to_double(i128(w) * (xi[j + w - 1] - K) - s1) * back;
    }
    if (Bad) mark_bad_windows(xs, w, cnt, T);
    return true;
}

template <bool Dev>
bool centred_var(const double* x, size_t w, size_t i0, size_t i1, int g, bool bad, bool round, VarScratch& t,
                 bool units = false) {
    return on_copy([&](auto c) ZV_INLINE {
        using C = decltype(c);
        if (bad)
            return round ? centred_var_body<true, true, Dev, C>(x, w, i0, i1, g, t, units)
                         : centred_var_body<true, false, Dev, C>(x, w, i0, i1, g, t, units);
        return round ? centred_var_body<false, true, Dev, C>(x, w, i0, i1, g, t, units)
                     : centred_var_body<false, false, Dev, C>(x, w, i0, i1, g, t, units);
    });
}

// The short-window road for the block [i0, i1), its results handed to fin (false when the block
// is not one it takes). The copies with vector lanes finish each vector there (fin.lanes), where
// the finishers' divisions and roots overlap the integer work; the windows left over, and every
// window in the baseline copy, take the windows' own loop. Windows holding NaN or an infinity are
// marked in the output, where the finishers would have left NaN.
template <class Fin>
bool short_var_block(const double* x, size_t w, size_t i0, size_t i1, int bits, const FiniteSpan& sp,
                     const ScaledGrids& scaled, VarScratch& t, const Fin& fin) {
    constexpr bool Dev = Fin::dev;
    if (w < 2 || w > kShortVar || !sp.ok) return false;
    if (sp.lsb != INT_MAX && !(scaled.holds(sp.top - bits) && scaled.holds(sp.lsb + 53 - bits))) return false;
    const size_t len = i1 - i0 + w - 1, cnt = i1 - i0;
    const double* xs = x + i0;
    t.F.resize(4 * len + 128);
    int16_t* G = reinterpret_cast<int16_t*>(t.F.data());
    short_window_grids(xs, w, cnt, G, t.F.data() + len, bits);
    t.X.resize(len);
    t.T.resize(cnt);
    if (Dev) t.D.resize(cnt);
    int64_t* Q = t.X.data();
    double *T = t.T.data(), *D = t.D.data();
    auto each = [&](auto bad) {
        constexpr bool B = decltype(bad)::value;
        auto windows = [&](auto width) {
            constexpr size_t W = decltype(width)::value;
            const size_t j = on_copy([&](auto c) ZV_INLINE -> size_t {
                using C = decltype(c);
                // without packed 64-bit shifts by lanes (the baseline copy) the lanes cost more
                if constexpr (C::copy == Copy::baseline) {
                    return 0;
                } else {
                    auto put = [&](size_t j, auto tv, auto dv) ZV_INLINE { fin.template lanes<C>(i0 + j, tv, dv); };
                    if constexpr (W == 2)
                        return pair_var_lanes<C, B, Dev>(xs, cnt, G, put);
                    else
                        return short_var_lanes<C, W, B, Dev>(xs, cnt, G, put);
                }
            });
            short_var_windows<W, B, Dev>(xs + j, cnt - j, G + j, Q, T + j, D + j);
            fin.block(i0 + j, cnt - j, T + j, D + j);
        };
        switch (w) {
            case 2: return windows(std::integral_constant<size_t, 2>{});
            case 3: return windows(std::integral_constant<size_t, 3>{});
            case 4: return windows(std::integral_constant<size_t, 4>{});
            case 5: return windows(std::integral_constant<size_t, 5>{});
            case 6: return windows(std::integral_constant<size_t, 6>{});
            case 7: return windows(std::integral_constant<size_t, 7>{});
            default: return windows(std::integral_constant<size_t, 8>{});
        }
    };
    sp.bad ? each(std::true_type{}) : each(std::false_type{});
    if (sp.bad) mark_bad_windows(xs, w, cnt, fin.out + i0);
    return true;
}

// The same for one window from its own values, for grids too fine or too coarse for the
// scaled results (scaled_grids: values below about 2^-450 or above 2^489): the values'
// integers q on the grid, exact expansions of sum q, of sum q^2 (each square split exactly by
// fma) and of N, each rounded once, handed on in units of the grid (fin.exact(i, dev, t, g): dev
// and t as above but unscaled), so that a result in range is not lost to an intermediate one out
// of it.
template <class Fin>
void exact_var_window(const double* x, size_t w, size_t i, int g, const Fin& fin, ExactSum& s1, ExactSum& s2,
                      ExactSum& N) {
    const double* p = x + i;
    for (size_t k = 0; k < w; ++k)
        if (!finite(p[k])) return fin.exact(i, kNaN, kNaN, g);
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
    const ScaledGrids scaled = scaled_grids(w);
    const int bits = var_grid_bits(w);
    // false when the windows need their own grids after all
    auto settle = [&](size_t i0, size_t i1, int g, bool bad, bool round) {
        if (!scaled.holds(g) && road_off(Road::var_units)) {
            // the windows var_units takes, on the same grid: a block on its finest one only
            // where that road's range check lets it
            if (!round && !centred_var<Fin::dev>(x, w, i0, i1, g, bad, round, t, true)) return false;
            take(Road::var_exact);
            for (size_t i = i0; i < i1; ++i) exact_var_window(x, w, i, g, fin, s1, s2, N);
            return true;
        }
        if (!scaled.holds(g)) {
            // the same sums, left in units of the grid: each window's N (and dev) rounded once,
            // as exact_var_window rounds them, at the block road's cost
            if (!centred_var<Fin::dev>(x, w, i0, i1, g, bad, round, t, true)) return false;
            taken(Road::var_units);
            for (size_t j = 0; j < i1 - i0; ++j) fin.exact(i0 + j, Fin::dev ? t.D[j] : 0.0, t.T[j], g);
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
        // most as many bits as a window's grid keeps has every value on every window's finest
        // grid (each at least 2^lsb), and when its range needs no coarser one, its values
        // convert exactly on the finest of them.
        const bool finest = !road_off(Road::var_finest);
        if (finest && sp.ok && sp.lsb == INT_MAX && settle(i0, i1, 0, sp.bad, false)) {
            taken(Road::var_finest);
            continue;
        }
        if (finest && sp.ok && sp.lsb != INT_MAX && sp.top - sp.lsb <= bits && settle(i0, i1, sp.lsb, sp.bad, false)) {
            taken(Road::var_finest);
            continue;
        }
        if (!road_off(Road::var_short) && short_var_block(x, w, i0, i1, bits, sp, scaled, t, fin)) {
            taken(Road::var_short);
            continue;
        }
        take(Road::var_runs);
        grid_runs(
            x, w, i0, i1, t.F, [&](size_t a, size_t b, int g) { settle(a, b, g, sp.bad, true); }, bits,
            var_range_limit(w));
    }
}

// Population variance (or standard deviation): t / w^2, a vector at a time.
template <bool Sqrt>
struct VarOut {
    static constexpr bool dev = false;
    double ww;
    double* out;
    // w a power of two: w^2 is too, and a product by its reciprocal is the quotient
    double inv = (size_t(ww) & (size_t(ww) - 1)) == 0 ? 1.0 / ww : 0.0;
    // lanes of the copy C, or one double; Pow2: inv holds the reciprocal
    template <bool Pow2, class C, class V>
    [[gnu::always_inline]] V of(V t) const {
        const V v = Pow2 ? t * inv : t / ww;
        return Sqrt ? sqrt_lanes<C>(v) : v;
    }
    template <class C, class V>
    [[gnu::always_inline]] void lanes(size_t i, V t, V) const {
        store_vec(out + i, inv != 0.0 ? of<true, C>(t) : of<false, C>(t));
    }
    void block(size_t i0, size_t cnt, const double* t, const double*) const {
        double* o = out + i0;
        auto each = [&](auto pow2) {
            on_copy([&](auto c) ZV_INLINE {
                using C = decltype(c);
                using V = typename C::Vec;
                constexpr bool P = decltype(pow2)::value;
                size_t j = 0;
                for (; j + lanes_of<V> <= cnt; j += lanes_of<V>) store_vec(o + j, of<P, C>(load_vec<V>(t + j)));
                for (; j < cnt; ++j) o[j] = of<P, C>(t[j]);
            });
        };
        inv != 0.0 ? each(std::true_type{}) : each(std::false_type{});
    }
    // t in units of 2^(2g): the deviation scaled once, after its root
    void exact(size_t i, double, double t, int g) const {
        out[i] = Sqrt ? std::ldexp(std::sqrt(t / ww), g) : scaled_quotient(t, ww, 2 * g);
    }
};

// Accuracy: on the window's grid, variance within 2 ulps of the exact population variance (N
// and the division each rounded once) and the standard deviation within 2 (its root halves the
// variance's, and rounds once), plus the grid's rounding (grids.hpp: none for values of the top
// bits - 52 binades). On market data (all.hpp): variance within 2 ulps (1.70 seen), standard
// deviation within 1.5 (1.22 seen).
inline void rolling_var(const double* x, size_t n, size_t w, double* out, bool take_sqrt) {
    const double ww = double(w) * double(w);
    if (take_sqrt)
        window_var(x, n, w, VarOut<true>{ww, out});
    else
        window_var(x, n, w, VarOut<false>{ww, out});
}

// (newest - mean) / population standard deviation; NaN on a window without spread.
struct ZscoreOut {
    static constexpr bool dev = true;
    double* out;
    // s = w (newest - mean) and t = w^2 var, so z = s / sqrt(t): no division by w or w^2 to
    // round (the scales of the grid, powers of two, cancel exactly); lanes of the copy C, or one
    // double
    template <class C, class V>
    [[gnu::always_inline]] V of(V t, V s) const {
        if constexpr (sizeof(V) == sizeof(double)) {
            return t > 0.0 ? s / std::sqrt(t) : kNaN;
        } else {
            const V z = s / sqrt_lanes<C>(t);
            return t > 0.0 ? z : splat<V>(kNaN);
        }
    }
    template <class C, class V>
    [[gnu::always_inline]] void lanes(size_t i, V t, V s) const {
        store_vec(out + i, of<C>(t, s));
    }
    void block(size_t i0, size_t cnt, const double* t, const double* s) const { finish(t, s, cnt, out + i0); }
    void exact(size_t i, double s, double t, int) const { finish(&t, &s, 1, out + i); }  // a ratio: no scale
    void finish(const double* t, const double* s, size_t cnt, double* o) const {
        on_copy([&](auto c) ZV_INLINE {
            using C = decltype(c);
            using V = typename C::Vec;
            size_t j = 0;
            for (; j + lanes_of<V> <= cnt; j += lanes_of<V>)
                store_vec(o + j, of<C>(load_vec<V>(t + j), load_vec<V>(s + j)));
            for (; j < cnt; ++j) o[j] = of<C>(t[j], s[j]);
        });
    }
};

// Accuracy: on the window's grid within 3.5 ulps of max(|z|, 1) (dev and t rounded once each,
// the root and the division), plus the grid's rounding; on market data within 4 (3.66 seen).
inline void rolling_zscore(const double* x, size_t n, size_t w, double* out) {
    window_var(x, n, w, ZscoreOut{out});
}

}  // namespace zv::kernels
