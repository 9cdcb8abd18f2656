// Grids: the finite span of a stretch, each window's own grid, values as integers on a grid, and
// the windows holding a value that is not finite.
//
// Roads (every one gives the same grids; each is only speed):
//   road                 data that takes it                      buys                   test rows (test_rolling)
//   field runs           windows of under 256 values, none near   no range read: each    test_skew_and_kurt_are_exact_on_the_
//                        the top of its binade (nearly all), and  window's grid from       windows_own_grid
//                        every window under 2^17 values on the    exponent fields, a
//                        wide sums                                vector at a time
//   ranged runs          every other stretch                     each window's range    test_variance_is_exact_on_the_windows_
//                                                                                         own_grid
//   short-window grids   two-series windows of up to 32 values   one vector pass per    test_two_series_are_exact_on_the_
//                                                                doubling                 windows_own_grids
// Named in roads.hpp (grid_fields, grid_ranged; the short-window grids go with cross_short):
// test_window_roads has a row each.
// Every window holding NaN or an infinity is found by one scan keeping the last such position
// (each_bad_window); no kernel counts them window by window.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/window/exact.hpp"

namespace zv::kernels {

// ---------------------------------------------------------------------------------------------
// A stretch's finite span

// The bounds of a stretch's finite values, NaN and infinities set aside (bad tells whether there
// were any): every finite |x| < 2^top and a multiple of 2^lsb (lsb INT_MAX: zeros only); ok is
// false only when a finite value is subnormal. Windows holding a value that is
// not finite are settled by their own rule, so the rest of a block keeps its fast road.
struct FiniteSpan {
    bool ok, bad;
    int top, lsb;
};

template <class D, class B>
[[gnu::always_inline]] inline FiniteSpan finite_span_body(const double* x, size_t len) {
    // U vectors in flight (maxima have latency), as many as the copy has registers for
    constexpr size_t L = sizeof(D) / sizeof(double), U = sizeof(D) == 16 ? 2 : 4;
    const B absmask = B{} + 0x7fffffffffffffffLL;
    const D inf = splat<D>(HUGE_VAL), zero = D{}, big = splat<D>(kMaxFinite);
    D vhi[U], vlo[U];
    B vbad[U];
    for (size_t u = 0; u < U; ++u) vhi[u] = zero, vlo[u] = inf, vbad[u] = B{};
    size_t k = 0;
    for (; k + U * L <= len; k += U * L) {
#pragma GCC unroll 4
        for (size_t u = 0; u < U; ++u) {
            const D a = D(B(load_vec<D>(x + k + u * L)) & absmask);
            const B fin = a <= big;  // false for NaN and infinities
            vbad[u] = vbad[u] | ~fin;
            const D af = D(B(a) & fin);
            vhi[u] = af > vhi[u] ? af : vhi[u];
            const D nz = af == zero ? inf : af;
            vlo[u] = nz < vlo[u] ? nz : vlo[u];
        }
    }
    double hi = 0.0, lo = HUGE_VAL;
    bool bad = false;
    for (size_t u = 0; u < U; ++u) {
        for (size_t l = 0; l < L; ++l) {
            hi = std::max(hi, double(vhi[u][l]));
            lo = std::min(lo, double(vlo[u][l]));
            bad |= vbad[u][l] != 0;
        }
    }
    for (; k < len; ++k) {
        const double a = std::fabs(x[k]);
        const bool fin = finite(x[k]);
        bad |= !fin;
        if (!fin) continue;
        hi = std::max(hi, a);
        if (a != 0.0) lo = std::min(lo, a);
    }
    if (lo == HUGE_VAL) return {true, bad, -1022, INT_MAX};
    if (!(lo >= 0x1p-1022)) return {false, bad, 0, 0};
    int ehi, elo;
    std::frexp(hi, &ehi);
    std::frexp(lo, &elo);
    return {true, bad, ehi, elo - 1 - 52};
}

inline FiniteSpan finite_span(const double* x, size_t len) {
    return on_copy([&](auto c) ZV_INLINE {
        using C = decltype(c);
        return finite_span_body<typename C::Vec, typename C::Bits>(x, len);
    });
}

// Whether a stretch holds a value that is not finite (NaN or an infinity): one vector pass.
inline bool any_not_finite(const double* x, size_t len) {
    return on_copy([&](auto c) ZV_INLINE {
        using V = typename decltype(c)::Vec;
        using B = typename decltype(c)::Bits;
        B bad = B{};
        size_t k = 0;
        for (; k + lanes_of<V> <= len; k += lanes_of<V>) bad |= ~finite_lanes<V, B>(load_vec<V>(x + k));
        bool r = false;
        for (size_t l = 0; l < lanes_of<V>; ++l) r |= bad[l] != 0;
        for (; k < len; ++k) r |= !finite(x[k]);
        return r;
    });
}

// Calls mark(j) for every window j < cnt of a stretch (window j: positions j .. j + w - 1) that
// holds a position where bad_at is true: one scan keeping the last such position, a branch only
// where a window is marked.
template <class BadAt, class Mark>
[[gnu::always_inline]] inline void each_bad_window(size_t w, size_t cnt, const BadAt& bad_at, const Mark& mark) {
    ptrdiff_t last = -1;
    for (size_t k = 0; k + 1 < w; ++k) last = bad_at(k) ? ptrdiff_t(k) : last;
    for (size_t j = 0; j < cnt; ++j) {
        last = bad_at(j + w - 1) ? ptrdiff_t(j + w - 1) : last;
        if (last >= ptrdiff_t(j)) mark(j);
    }
}

// out[j] NaN for every window j < cnt of xs holding NaN or an infinity: the same windows as
// each_bad_window marks, found 64 positions at a time as bits, each bad position then marking
// the windows after those already marked. Returns whether every bad value was NaN (the visit
// tells, so a caller settling infinities by their own rule needs no pass of its own).
inline bool mark_bad_windows(const double* xs, size_t w, size_t cnt, double* out) {
    return on_copy([&](auto c) ZV_INLINE {
        using V = typename decltype(c)::Vec;
        using B = typename decltype(c)::Bits;
        constexpr size_t L = lanes_of<V>;
        const size_t len = cnt + w - 1;
        size_t next = 0;  // windows before it are marked already
        const V nan = splat<V>(kNaN);
        bool nan_only = true;
        auto mark = [&](size_t p) ZV_INLINE {
            nan_only &= xs[p] != xs[p];
            const size_t end = std::min(p + 1, cnt);
            size_t j = std::max(next, p + 1 >= w ? p + 1 - w : 0);
            for (; j + L <= end; j += L) store_vec(out + j, nan);
            for (; j < end; ++j) out[j] = kNaN;
            next = std::max(next, end);
        };
        // 64 positions at a time as the bits of their badness: a chunk without any costs one
        // test, and one with some (most chunks, at 2% NaN) visits only its bad positions
        constexpr size_t chunk = 64;
        size_t k = 0;
        for (; k + chunk <= len; k += chunk) {
            uint64_t bits = 0;
            for (size_t v = 0; v < chunk; v += L)
                bits |= uint64_t(lane_bits<decltype(c)>(~finite_lanes<V, B>(load_vec<V>(xs + k + v)))) << v;
            for (; bits; bits &= bits - 1) mark(k + size_t(__builtin_ctzll(bits)));
        }
        for (; k < len; ++k)
            if (!finite(xs[k])) mark(k);
        return nan_only;
    });
}

// ---------------------------------------------------------------------------------------------
// Each window's own grid.
//
// A stretch whose values lie far apart in scale (returns near zero beside a few of 1e-7, a
// volume of 1e9 beside one of 3) needs more than 64 bits per value on one common grid. The
// moment kernels instead round each window's values to a grid of the window's own, 2^g: for a
// largest magnitude in [2^(E-1), 2^E), 2^(E - bits) - the unit in the last place of the binade
// below the largest's with bits = 54, finer for the one-series moments in windows below 64
// values (one_series_grid_bits) - coarsened by a bit at a time only while w times the window's
// range (largest less smallest value) in units of the grid would reach 2^63, which takes values
// spread over nearly the whole of (-2^E, 2^E). That limit is the 64-bit sums'; the one-series
// moments, and the two-series kernels from 256 values on, take wider sums where a run needs
// them (wide_range_limit), so no window below 2^17 values has its grid coarsened: a long window
// of returns keeps as many bits as a short one (coarsened by five bits at 5000 values, the
// newest value's rounding alone once moved a z-score by 25 ulps). The values of the top bits - 52 binades keep every
// bit; a value that loses bits, each by at most half a unit of the grid, lies at least a quarter
// of the largest one away from it, so a window's spread is at least 2^(E-2) / sqrt(2 w). That
// rounding moves a variance by at most 2^(E - bits) sd sqrt(k / w) for k values that lose bits,
// below 2^(E - bits + 53) sqrt(k / w) / sd of its ulps, and a covariance (in ulps of sd_a sd_b)
// by at most 2^(Ea - 2) sqrt(ka / w) / sd_a + 2^(Eb - 2) sqrt(kb / w) / sd_b (first order, the
// rounding errors all of one sign): under an ulp where the small values are few and the spread
// is wide, and with sd at least 2^(E-2) / sqrt(2 w) never above 2^(55 - bits) sqrt(2 k) and
// sqrt(2 ka) + sqrt(2 kb). The moment kernels state their bounds with and without it
// (tests/reference/accuracy_sweep.py measures them on market data). The grid is a function of
// the window's values, so windows taken together on one grid give the bits each would give
// alone, wherever the window lies in the vector.

// How many bits below the top of its largest binade a window's grid keeps: 54 for the two-series
// kernels (kGridBits) and for windows of 64 values on; the one-series moments keep
// 61 - bit_width(w) below 64 values, where w (range + 2) < 2^63 and w |q| < 2^61 still hold for
// every such window without a range read (the range is below 2^(62 - bit_width(w)) units). More
// bits, less rounding: in windows of 3 returns, a value up to 2^7 (not 2^2) below the largest
// keeps every bit.
inline constexpr int kGridBits = 54;
inline int one_series_grid_bits(size_t w) { return std::max(kGridBits, 61 - bit_width(w)); }

// The most bits a window of w values can have its grid coarsened by (its range is below 2^55
// units of the finest grid, which always keeps within range_limit below 128 values).
inline int window_slack(size_t w) { return std::max(0, bit_width(w) - 7); }

// The finest grid exponent for a largest finite magnitude whose biased exponent field is f:
// every value then satisfies |x| / 2^g < 2^bits. Never below -1074, where every double is on the
// grid (f = 0: zeros and subnormals only, or nothing finite).
inline int grid_of_field(int f, int bits = kGridBits) {
    return f == 0 ? -1074 : std::max(f - 1022 - bits, -1074);
}

// The largest range, in units of the grid, of the values of windows of w values (or of a
// stretch holding several): with their integers' range at most one more, w (range + 2) < 2^63,
// so sums of w deviations from a centre fit 64 bits and the moment numerators stay in range.
inline double range_limit(size_t w) { return std::ldexp(1.0, 63 - bit_width(w)) - 1024.0; }

// The same for the wide sums of long windows (skewness and kurtosis; the two-series kernels from
// 256 values on): a range R within it keeps every deviation from the middle below
// 2^(63 - ceil(bit_width(w) / 2)), so the sums of w squared deviations stay below 2^126, and the
// numerators built from them fit the wider integers their kernels take (192 bits for the second
// moments, 256 and 320 for the third and fourth). It passes 2^55, the widest range of a window
// on its finest grid, below 2^17 values: no window shorter than that has its grid coarsened,
// so none loses a bit that a short window keeps.
inline double wide_range_limit(size_t w) { return std::ldexp(1.0, 64 - (bit_width(w) + 1) / 2) - 1024.0; }

// The variance's grids from 256 values on: 59 bits below the top of the largest binade, not
// 54, as its wide sums hold them (sums of squares modulo 2^192, N = w^2 var below
// w^2 R^2 / 4 < 2^191 for a range R below 2^min(61, 96 - bit_width(w))). The z-score's newest
// value is rounded to the grid once, and long windows of heavy-tailed returns have a largest
// value far above their spread: on 54 bits that rounding alone moved a z-score by 2 ulps of 1.
inline int var_grid_bits(size_t w) { return w < 256 ? one_series_grid_bits(w) : 59; }
inline double var_range_limit(size_t w) { return std::ldexp(1.0, std::min(61, 96 - bit_width(w))) - 1024.0; }

// The grid exponent for values whose finest grid is g0 and whose range (a difference of two
// doubles, rounded) is `range`: g0 coarsened while range / 2^g exceeds lim.
inline int coarsened_grid(int g0, double range, double lim) {
    int g = g0;
    while (!(range <= std::ldexp(lim, g)) && g < g0 + 64) ++g;
    return g;
}

// The grids on which windows of w values take the scaled roads: a nonzero integer numerator N
// (below 2^128; on the wide sums of 256 values on below 2^(122 + 2 bit_width(w)) for the
// variance, 2^(126 + bit_width(w)) for the two series) scaled by 2^(2g) - or by 2^(ga + gb),
// both grids within these bounds - stays normal and finite, and so does it divided by w^2. With
// g >= lo a nonzero N gives at least 2^(2 lo) / w^2 > 2^-1022, with g <= hi at most
// 2^(2 hi + 128) (2^(2 hi + 122 + 2 bit_width(w)) from 256 values on) <= 2^1000. The bound must hold for
// the results, not only for 2^(2g): a variance that underflows loses bits (a standard deviation
// then takes the root of a subnormal) and rounds otherwise than on the exact road, which the
// same window takes on a finer grid (its stretch beside a far value), so a window's bits would
// depend on its block. Elsewhere the exact roads take the windows, scaling once at the end
// (scaled_quotient), which gives the scaled roads' bits wherever both could be taken - also for
// the one result of two scaled numerators that may still underflow, the regression slope.
struct ScaledGrids {
    int lo, hi;
    bool holds(int g) const { return g >= lo && g <= hi; }
};

inline ScaledGrids scaled_grids(size_t w) {
    return {-511 + bit_width(w), w < 256 ? 435 : 439 - bit_width(w)};
}

// num / den 2^k rounded once (den positive and normal, num an integer in units of a grid): the
// quotient, scaled exactly where the result is normal, and otherwise divided with the scale
// folded into both operands (den then about 2^600, num normal), so that a subnormal result is
// not rounded twice. The scaled roads divide numbers already scaled, rounding once too, so both
// give the same bits.
inline double scaled_quotient(double num, double den, int k) {
    const double q = num / den;
    if (q == 0.0 || !finite(q) || std::ilogb(q) + k >= -1022) return std::ldexp(q, k);
    const int s = 600 - std::ilogb(den);
    return std::ldexp(num, k + s) / std::ldexp(den, s);
}

// Biased exponent field of a finite x, 0 for NaN and infinities (which take no part).
[[gnu::always_inline]] inline uint16_t exponent_field(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    const uint16_t f = uint16_t((b >> 52) & 0x7ff);
    return f == 0x7ff ? 0 : f;
}

// The grid exponent of each of the windows [0, cnt) of the stretch x where none needs a coarser
// grid than the finest (below 128 values always; below 256 unless a value lies near the top of
// its binade): the values' exponent fields, then maxima over 2, 4, 8, ... neighbours, a window's
// largest field being the larger of two overlapping such maxima, a vector of fields at a time
// (F: scratch of 2 (cnt + w + 31) fields). The fields (below 0x7ff) compare alike signed, and
// signed 16-bit lanes of the copy's own width take one instruction each in every copy (wider
// vectors, or unsigned ones, fall apart into lanes one by one without AVX-512).
template <class C>
[[gnu::always_inline]] inline void short_window_grids_body(const double* x, size_t w, size_t cnt, int16_t* G,
                                                          uint16_t* F, int bits) {
    typedef short S16x8 __attribute__((vector_size(16)));
    typedef short S16x32 __attribute__((vector_size(64)));
    using S = typename LaneTypes<sizeof(typename C::Bits)>::S16;
    constexpr size_t H = sizeof(S) / 2;
    const size_t len = cnt + w - 1, room = len + 32;
    int16_t* cur = reinterpret_cast<int16_t*>(F);
    int16_t* nxt = cur + room;
    size_t k = 0;
    for (; k + 8 <= len; k += 8) {
        // the top 16 bits of each double: its sign, its exponent field and 4 bits of mantissa
        const S16x32 b = load_vec<S16x32>(x + k);
        const S16x8 e = __builtin_shufflevector(b, b, 3, 7, 11, 15, 19, 23, 27, 31) >> 4 & 0x7ff;
        store_vec(cur + k, e == 0x7ff ? S16x8{} : e);
    }
    for (; k < len; ++k) cur[k] = int16_t(exponent_field(x[k]));
    size_t p = 1;
    for (; 2 * p <= w; p *= 2) {
        const size_t valid = len - p;  // positions whose p-neighbourhood is whole
        for (k = 0; k < valid; k += H) {
            const S u = load_vec<S>(cur + k), v = load_vec<S>(cur + k + p);
            store_vec(nxt + k, u > v ? u : v);
        }
        std::swap(cur, nxt);
    }
    // the finest grid
    for (k = 0; k < cnt; k += H) {
        const S u = load_vec<S>(cur + k), v = load_vec<S>(cur + k + w - p);
        const S f = u > v ? u : v;
        const S g = f - short(1022 + bits);
        const S h = g < -1074 ? S{} - 1074 : g;
        const S r = f == 0 ? S{} - 1074 : h;
        if (k + H <= cnt) {
            store_vec(G + k, r);
        } else {
            for (size_t l = 0; k + l < cnt; ++l) G[k + l] = r[l];
        }
    }
}

inline void short_window_grids(const double* x, size_t w, size_t cnt, int16_t* G, uint16_t* F,
                               int bits = kGridBits) {
    on_copy([&](auto c) ZV_INLINE { short_window_grids_body<decltype(c)>(x, w, cnt, G, F, bits); });
}

// Calls run(a, b, g) for runs [a, b) of the windows [i0, i1) that share the grid exponent g, in
// order, each run short enough that its whole stretch x[a .. b + w - 1) keeps within the range
// limit on that grid (so a run's integers behave as one window's). Every window's largest
// exponent field and largest and smallest value come from running extremes within stretches
// of w values, forwards and backwards (each window spans at most two of them), so the cost
// does not grow with w.
template <class Run>
void grid_runs(const double* x, size_t w, size_t i0, size_t i1, std::vector<uint16_t>& scratch, const Run& run,
               int bits = kGridBits, double lim = 0.0) {
    const size_t len = i1 - i0 + w - 1;
    const double* xs = x + i0;
    // Every range is below 2^55 units of its finest grid (the values lie in (-2^E, 2^E)), so
    // below 128 values no window and no stretch of a run can pass the limit. Below 256 values
    // the limit is 2^(E+1) less 2^(E-44): only a largest and a least value both within 2^-43
    // of 2^E in magnitude pass it, so a stretch without any value that close to the top of its
    // binade (mantissa bits all ones down to the 2^-40 place) passes it nowhere either. The
    // ranges are then left unread.
    if (lim == 0.0) lim = range_limit(w);  // the 64-bit sums
    bool ranged = !(std::ldexp(1.0, bits + 1) <= lim);
    if (ranged && bits == kGridBits && bit_width(w) == 8) {
        bool near_top = false;
        for (size_t k = 0; k < len; ++k) {
            uint64_t b;
            std::memcpy(&b, xs + k, sizeof b);
            near_top |= (b & 0xfffffffffffffULL) >= 0xffffffffff000ULL;
        }
        ranged = near_top;
    }
    ranged |= road_off(Road::grid_fields);  // the ranges then confirm the finest grids
    if (!ranged) {
        taken(Road::grid_fields);
        // each window's grid a vector at a time; the runs end where it changes, found without
        // a branch per window (changes come at random)
        const size_t cnt = i1 - i0;
        scratch.resize(4 * len + 128);
        int16_t* G = reinterpret_cast<int16_t*>(scratch.data());
        short_window_grids(xs, w, cnt, G, scratch.data() + len, bits);
        size_t start = 0;
        if (cnt <= 0xffff) {
            uint16_t* at = scratch.data() + 3 * len + 64;
            size_t nb = 0;
            for (size_t j = 1; j < cnt; ++j) {
                at[nb] = uint16_t(j);
                nb += G[j] != G[j - 1];
            }
            for (size_t r = 0; r < nb; ++r) run(i0 + start, i0 + at[r], int(G[start])), start = at[r];
        } else {
            for (size_t j = 1; j < cnt; ++j)
                if (G[j] != G[j - 1]) run(i0 + start, i0 + j, int(G[start])), start = j;
        }
        return run(i0 + start, i1, int(G[start]));
    }
    taken(Road::grid_ranged);
    scratch.resize(3 * len);
    uint16_t *field = scratch.data(), *fwd = field + len, *bwd = fwd + len;
    for (size_t k = 0; k < len; ++k) field[k] = exponent_field(xs[k]);
    for (size_t s = 0; s < len; s += w) {
        const size_t e = std::min(len, s + w);
        uint16_t m = 0;
        for (size_t k = s; k < e; ++k) fwd[k] = m = std::max(m, field[k]);
        m = 0;
        for (size_t k = e; k-- > s;) bwd[k] = m = std::max(m, field[k]);
    }
    thread_local std::vector<double> ext;
    double *fmx = nullptr, *bmx = nullptr, *fmn = nullptr, *bmn = nullptr;
    double *up = nullptr, *down = nullptr;  // the values, those that are not finite left out
    if (ranged) {
        ext.resize(6 * len);
        fmx = ext.data(), bmx = fmx + len, fmn = bmx + len, bmn = fmn + len, up = bmn + len, down = up + len;
        for (size_t k = 0; k < len; ++k) {
            const double v = xs[k];
            const bool fin = finite(v);
            up[k] = fin ? v : -HUGE_VAL;
            down[k] = fin ? v : HUGE_VAL;
        }
    }
    for (size_t s = 0; ranged && s < len; s += w) {
        const size_t e = std::min(len, s + w);
        double hi = -HUGE_VAL, lo = HUGE_VAL;
        for (size_t k = s; k < e; ++k) {
            fmx[k] = hi = std::max(hi, up[k]);
            fmn[k] = lo = std::min(lo, down[k]);
        }
        hi = -HUGE_VAL, lo = HUGE_VAL;
        for (size_t k = e; k-- > s;) {
            bmx[k] = hi = std::max(hi, up[k]);
            bmn[k] = lo = std::min(lo, down[k]);
        }
    }
    auto scaled = [&](int g) { return g >= -1022 && g <= 1023 ? lim * pow2(g) : std::ldexp(lim, g); };
    size_t a = i0;
    int g = 0;
    double run_hi = -HUGE_VAL, run_lo = HUGE_VAL, run_bound = 0.0;
    for (size_t i = i0; i < i1; ++i) {
        const size_t j = i - i0;
        const int g0 = grid_of_field(std::max(bwd[j], fwd[j + w - 1]), bits);
        int h = g0;
        double hi = 0.0, lo = 0.0;
        if (ranged) {
            hi = std::max(bmx[j], fmx[j + w - 1]), lo = std::min(bmn[j], fmn[j + w - 1]);
            const double range = hi >= lo ? hi - lo : 0.0;
            if (!(range <= scaled(g0))) h = coarsened_grid(g0, range, lim);
        }
        if (i > i0 && h == g) {
            if (!ranged) continue;
            const double nhi = std::max(run_hi, hi), nlo = std::min(run_lo, lo);
            if ((nhi >= nlo ? nhi - nlo : 0.0) <= run_bound) {
                run_hi = nhi, run_lo = nlo;
                continue;
            }
        }
        if (i > i0) run(a, i, g);
        a = i, g = h;
        if (ranged) run_hi = hi, run_lo = lo, run_bound = scaled(h);
    }
    run(a, i1, g);
}

}  // namespace zv::kernels
