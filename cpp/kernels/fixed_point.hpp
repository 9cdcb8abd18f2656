// Exact fixed-point arithmetic for window sums and moments.
//
// Every finite double is an integer multiple of a power of two. Over a stretch of values whose
// magnitudes and lowest set bits lie close enough together, scaling by 2^-lsb (exact: a power of
// two) turns every value into an integer that fits in 64 or 128 bits, and sums of them, added
// and subtracted as a window slides, are exact: nothing is left over from departed values.
// Results are rounded once, from the exact integer, to nearest (ties to even), which is what
// any other exact road gives too; so a window's result does not depend on which road took it.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#if defined(__x86_64__)
#include <x86intrin.h>  // declares the vector builtins the wide copies use
#endif

namespace zv::kernels {

using i128 = __int128;
using u128 = unsigned __int128;

inline bool portable_only() {
    const char* e = std::getenv("ZELVANTO_PORTABLE_KERNELS");
    return e != nullptr && e[0] != '\0' && e[0] != '0';
}

// Hot loops come in two copies: one for processors that convert and add eight 64-bit lanes at
// once (AVX-512 DQ), one for any x86-64. Both run the same integer arithmetic and the same
// single IEEE operations (the build forbids contracting them into fused ones), so the copies
// give the same bits and only their speed differs. ZELVANTO_PORTABLE_KERNELS=1 in the
// environment keeps the portable copy (for checking that the two agree).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZV_WIDE_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512vl")))
inline bool wide_lanes() {
    static const bool v = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512vl") && !portable_only();
    return v;
}
#else
#define ZV_WIDE_TARGET
inline bool wide_lanes() { return false; }
#endif

// for lambdas in the hot loops: inlined, so they take the copy's instructions
#define ZV_INLINE __attribute__((always_inline))

typedef double Dbl8 __attribute__((vector_size(64)));
typedef long long I64x8 __attribute__((vector_size(64)));
typedef unsigned long long U64x8 __attribute__((vector_size(64)));  // for sums that wrap

template <class V>
[[gnu::always_inline]] inline V load_vec(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store_vec(void* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// The difference of two running sums modulo 2^64, read as signed: exact where it fits.
[[gnu::always_inline]] inline I64x8 window_difference8(const uint64_t* hi, const uint64_t* lo) {
    return (I64x8)(load_vec<U64x8>(hi) - load_vec<U64x8>(lo));
}

// Running sums of eight integers (modulo 2^64) after carry, the sum of everything before them;
// carry becomes the sum through the last. Integer addition is exact and associative, so this
// gives the bits of one-by-one addition in three vector steps.
[[gnu::always_inline]] inline I64x8 running_sum8(I64x8 x, I64x8& carry) {
    const U64x8 z = U64x8{};
    U64x8 v = (U64x8)x;
    v += __builtin_shufflevector(v, z, 8, 0, 1, 2, 3, 4, 5, 6);
    v += __builtin_shufflevector(v, z, 8, 8, 0, 1, 2, 3, 4, 5);
    v += __builtin_shufflevector(v, z, 8, 8, 8, 8, 0, 1, 2, 3);
    v += (U64x8)carry;
    carry = (I64x8)__builtin_shufflevector(v, v, 7, 7, 7, 7, 7, 7, 7, 7);
    return (I64x8)v;
}

// Eight values with NaN and infinities replaced by 0.
[[gnu::always_inline]] inline Dbl8 finite_or_zero8(Dbl8 v) {
    const I64x8 absmask = I64x8{} + 0x7fffffffffffffffLL;
    const Dbl8 big = Dbl8{} + 0x1.fffffffffffffp1023;
    const I64x8 fin = Dbl8((I64x8)v & absmask) <= big;
    return (Dbl8)((I64x8)v & fin);
}

// a / b rounded to nearest, eight at a time, given y = 1 / b rounded: in the wide copy, when
// the caller knows every a is zero or between 2^-900 and 2^1000 in magnitude (near), by a
// product corrected once with its exact remainder (Markstein: q within an ulp of a / b and y
// within half an ulp of 1 / b make q + (a - b q) y round to the correctly rounded quotient),
// which pipelines where a division does not; otherwise by the division. Both give the
// correctly rounded quotient. (Builtins rather than intrinsics: they are checked where they
// end up, inlined into the wide copy, while the intrinsics' own targets refuse a template
// shared by both copies.)
template <bool Wide>
[[gnu::always_inline]] inline Dbl8 div8(Dbl8 a, double b, double y, bool near) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    if constexpr (Wide) {
        if (near) {
            const Dbl8 bv = Dbl8{} + b, yv = Dbl8{} + y;
            const Dbl8 q = a * yv;
            const Dbl8 r = __builtin_ia32_vfmaddpd512_mask(-q, bv, a, 0xff, 4);  // a - b q, exact
            return __builtin_ia32_vfmaddpd512_mask(r, yv, q, 0xff, 4);
        }
    }
#endif
    return a / b;
}

// Square roots of eight values, each correctly rounded as std::sqrt is, so the bits do not
// depend on the road: one instruction in the wide x86 copy (the GCC builtin, inlined into it),
// lane by lane wherever that builtin does not exist (clang, other processors).
[[gnu::always_inline]] inline Dbl8 sqrt8(Dbl8 v) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    return __builtin_ia32_sqrtpd512_mask(v, v, 0xff, 4);
#else
    Dbl8 r;
    for (int l = 0; l < 8; ++l) r[l] = std::sqrt(v[l]);
    return r;
#endif
}

// The same over the finite values only, NaN and infinities set aside (bad tells whether there
// were any): ok is false only when a finite value is subnormal. Windows holding a value that is
// not finite are settled by their own rule, so the rest of a block keeps its fast road.
struct FiniteSpan {
    bool ok, bad;
    int top, lsb;
};

template <class D, class B>
[[gnu::always_inline]] inline FiniteSpan finite_span_body(const double* x, size_t len) {
    constexpr size_t L = sizeof(D) / sizeof(double);
    const B absmask = B{} + 0x7fffffffffffffffLL;
    const D inf = D{} + HUGE_VAL, zero = D{}, big = D{} + 0x1.fffffffffffffp1023;
    D hi0 = zero, hi1 = zero, lo0 = inf, lo1 = inf;
    B bad0 = B{}, bad1 = B{};
    auto lane = [&](D v, D& hi, D& lo, B& bad) ZV_INLINE {
        const D a = D(B(v) & absmask);
        const B fin = a <= big;  // false for NaN and infinities
        bad = bad | ~fin;
        const D af = D(B(a) & fin);
        hi = af > hi ? af : hi;
        const D nz = af == zero ? inf : af;
        lo = nz < lo ? nz : lo;
    };
    size_t k = 0;
    for (; k + 2 * L <= len; k += 2 * L) {
        D v0, v1;
        std::memcpy(&v0, x + k, sizeof v0);
        std::memcpy(&v1, x + k + L, sizeof v1);
        lane(v0, hi0, lo0, bad0);
        lane(v1, hi1, lo1, bad1);
    }
    double hi = 0.0, lo = HUGE_VAL;
    bool bad = false;
    for (size_t l = 0; l < L; ++l) {
        hi = std::max({hi, double(hi0[l]), double(hi1[l])});
        lo = std::min({lo, double(lo0[l]), double(lo1[l])});
        bad |= (bad0[l] | bad1[l]) != 0;
    }
    for (; k < len; ++k) {
        const double a = std::fabs(x[k]);
        const bool fin = a <= 0x1.fffffffffffffp1023;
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

ZV_WIDE_TARGET inline FiniteSpan finite_span_wide(const double* x, size_t len) {
    return finite_span_body<Dbl8, I64x8>(x, len);
}

inline FiniteSpan finite_span(const double* x, size_t len) {
    typedef double D2 __attribute__((vector_size(16)));
    typedef long long B2 __attribute__((vector_size(16)));
    if (wide_lanes()) return finite_span_wide(x, len);
    return finite_span_body<D2, B2>(x, len);
}

// x, or 0 when x is NaN or infinite.
[[gnu::always_inline]] inline double finite_or_zero(double x) {
    return std::fabs(x) <= 0x1.fffffffffffffp1023 ? x : 0.0;
}

// 2^e for -1022 <= e <= 1023.
inline double pow2(int e) {
    const uint64_t b = uint64_t(e + 1023) << 52;
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

inline int bit_width(uint64_t v) { return v ? 64 - __builtin_clzll(v) : 0; }

inline int bit_width(u128 v) { return (v >> 64) ? 64 + bit_width(uint64_t(v >> 64)) : bit_width(uint64_t(v)); }

// x / 2^lsb as an integer, for x a multiple of 2^lsb below 2^(lsb + 115) in magnitude: two
// truncating conversions, each exact (the high part is a truncated double, the rest the bits it
// dropped).
inline i128 to_i128(double x, double scale) {
    const double v = x * scale, h = double(int64_t(v * 0x1p-62));
    return (i128(int64_t(h)) << 62) + int64_t(v - h * 0x1p62);
}

// v rounded to the nearest double (ties to even), for |v| < 2^106: v = a 2^53 + b with a and b
// exact in doubles, so their sum is rounded once.
inline double i128_to_double(i128 v) {
    const int64_t a = int64_t(v >> 53), b = int64_t(v & ((i128(1) << 53) - 1));
    return double(a) * 0x1p53 + double(b);
}

// u rounded to the nearest double, ties to even, for any u: its top 64 bits, with every bit
// below them folded into the lowest as a sticky bit (far below the rounding position), are
// converted once.
[[gnu::always_inline]] inline double u128_to_double(u128 u) {
    const uint64_t h = uint64_t(u >> 64), l = uint64_t(u);
    if (h == 0) return double(l);
    const int z = __builtin_clzll(h);
    const u128 n = u << z;  // the leading one at bit 127
    const uint64_t top = uint64_t(n >> 64) | uint64_t(uint64_t(n) != 0);
    return double(top) * pow2(64 - z);
}

// v rounded to the nearest double, ties to even, for any v.
inline double s128_to_double(i128 v) {
    const double m = u128_to_double(v < 0 ? -u128(v) : u128(v));
    return v < 0 ? -m : m;
}

// ---------------------------------------------------------------------------------------------
// Each window's own grid.
//
// A stretch whose values lie far apart in scale (returns near zero beside a few of 1e-7, a
// volume of 1e9 beside one of 3) needs more than 64 bits per value on one common grid. The
// moment kernels instead round each window's values to a grid of the window's own, 2^g: the
// unit in the last place of the binade below its largest finite value's binade, 2^(E - 54) for
// a largest magnitude in [2^(E-1), 2^E), coarsened by a bit at a time only while w times the
// window's range (largest less smallest value) in units of the grid would reach 2^63 - which
// takes values spread over nearly the whole of (-2^E, 2^E). The values of the two top binades
// keep every bit; a value that loses bits lies at least a quarter of the largest one away from
// it, or the window spans a range near 2^(E+1), so the window's spread is at least that much
// and the loss is below a unit in the last place of the spread (the moment kernels state the
// bounds measured with it, moments.hpp). The grid is a function of the window's
// values, so windows taken together on one grid give the bits each would give alone,
// wherever the window lies in the vector.

// The most bits a window of w values can have its grid coarsened by (its range is below 2^55
// units of the finest grid, which always keeps within range_limit below 128 values).
inline int window_slack(size_t w) { return std::max(0, bit_width(w) - 7); }

// The finest grid exponent for a largest finite magnitude whose biased exponent field is f:
// every value then satisfies |x| / 2^g < 2^54. Never below -1074, where every double is on the
// grid (f = 0: zeros and subnormals only, or nothing finite).
inline int grid_of_field(int f) { return f == 0 ? -1074 : std::max(f - 1076, -1074); }

// The largest range, in units of the grid, of the values of windows of w values (or of a
// stretch holding several): with their integers' range at most one more, w (range + 2) < 2^63,
// so sums of w deviations from a centre fit 64 bits and the moment numerators stay in range.
inline double range_limit(size_t w) { return std::ldexp(1.0, 63 - bit_width(w)) - 1024.0; }

// The grid exponent for values whose finest grid is g0 and whose range (a difference of two
// doubles, rounded) is `range`: g0 coarsened while range / 2^g exceeds lim.
inline int coarsened_grid(int g0, double range, double lim) {
    int g = g0;
    while (!(range <= std::ldexp(lim, g)) && g < g0 + 64) ++g;
    return g;
}

// Biased exponent field of a finite x, 0 for NaN and infinities (which take no part).
[[gnu::always_inline]] inline uint16_t exponent_field(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    const uint16_t f = uint16_t((b >> 52) & 0x7ff);
    return f == 0x7ff ? 0 : f;
}

// grid_runs where no range needs reading: each window's grid is that of its largest exponent
// field (fields below 3 all give the least grid), and the maxima over the len - w + 1 windows of
// field come by doubling (a maximum over 2s values is that of two over s), eight-and-more at a
// time; the runs end where the grid changes. a and b: scratch of len values each.
template <class Run>
void field_runs(const uint16_t* field, size_t len, size_t w, size_t i0, uint16_t* a, uint16_t* b, const Run& run) {
    const size_t cnt = len - w + 1;
    for (size_t k = 0; k < len; ++k) a[k] = std::max<uint16_t>(field[k], 2);
    size_t span = 1;
    for (; 2 * span <= w; span *= 2) {
        for (size_t k = 0; k + span < len; ++k) b[k] = std::max(a[k], a[k + span]);
        std::swap(a, b);
    }
    // a[k]: the largest over k .. k + span - 1, span <= w < 2 span
    for (size_t j = 0; j < cnt; ++j) b[j] = std::max(a[j], a[j + w - span]);
    size_t start = 0;
    if (cnt <= 0xffff) {
        // where the grid changes, found without a branch per window (changes come at random)
        size_t nb = 0;
        for (size_t j = 1; j < cnt; ++j) {
            a[nb] = uint16_t(j);
            nb += b[j] != b[j - 1];
        }
        for (size_t r = 0; r < nb; ++r) {
            run(i0 + start, i0 + a[r], grid_of_field(b[start]));
            start = a[r];
        }
    } else {
        for (size_t j = 1; j < cnt; ++j)
            if (b[j] != b[j - 1]) run(i0 + start, i0 + j, grid_of_field(b[start])), start = j;
    }
    run(i0 + start, i0 + cnt, grid_of_field(b[start]));
}

// Calls run(a, b, g) for runs [a, b) of the windows [i0, i1) that share the grid exponent g, in
// order, each run short enough that its whole stretch x[a .. b + w - 1) keeps within the range
// limit on that grid (so a run's integers behave as one window's). Every window's largest
// exponent field and largest and smallest value come from running extremes within stretches
// of w values, forwards and backwards (each window spans at most two of them), so the cost
// does not grow with w.
template <class Run>
void grid_runs(const double* x, size_t w, size_t i0, size_t i1, std::vector<uint16_t>& scratch, const Run& run) {
    const size_t len = i1 - i0 + w - 1;
    scratch.resize(3 * len);
    uint16_t *field = scratch.data(), *fwd = field + len, *bwd = fwd + len;
    const double* xs = x + i0;
    // Every range is below 2^55 units of its finest grid (the values lie in (-2^E, 2^E)), so
    // below 128 values no window and no stretch of a run can pass the limit. Below 256 values
    // the limit is 2^(E+1) less 2^(E-44): only a largest and a least value both within 2^-43
    // of 2^E in magnitude pass it, so a stretch without any value that close to the top of its
    // binade (mantissa bits all ones down to the 2^-40 place) passes it nowhere either. The
    // ranges are then left unread.
    const double lim = range_limit(w);
    bool ranged = !(0x1p55 <= lim);
    if (ranged && bit_width(w) == 8) {
        bool near_top = false;
        for (size_t k = 0; k < len; ++k) {
            uint64_t b;
            std::memcpy(&b, xs + k, sizeof b);
            near_top |= (b & 0xfffffffffffffULL) >= 0xffffffffff000ULL;
        }
        ranged = near_top;
    }
    for (size_t k = 0; k < len; ++k) field[k] = exponent_field(xs[k]);
    if (!ranged) return field_runs(field, len, w, i0, fwd, bwd, run);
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
            const bool fin = std::fabs(v) <= 0x1.fffffffffffffp1023;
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
        const int g0 = grid_of_field(std::max(bwd[j], fwd[j + w - 1]));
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

// v rounded to the nearest integer, ties to even, for |v| < 2^62 (a double of 2^52 or more is
// an integer already; below that, adding and taking away 2^52 rounds in the current mode,
// which is to nearest).
[[gnu::always_inline]] inline double round_to_integer(double v) {
    const double c = std::copysign(0x1p52, v);
    return std::fabs(v) < 0x1p52 ? (v + c) - c : v;
}

[[gnu::always_inline]] inline Dbl8 round_to_integer8(Dbl8 v) {
    const I64x8 sign = (I64x8)v & (I64x8{} + (long long)0x8000000000000000ULL);
    const Dbl8 c = (Dbl8)((I64x8)(Dbl8{} + 0x1p52) | sign);
    const Dbl8 a = (Dbl8)((I64x8)v & (I64x8{} + 0x7fffffffffffffffLL));
    const Dbl8 r = (v + c) - c;
    return a < 0x1p52 ? r : v;
}

// A stretch as 64-bit integers: x = X 2^lsb exactly for every finite x. Values that are not
// finite become 0 and are counted in bad (their windows are settled apart); the bounds below
// are over the finite values only, so a window without such values meets them whenever its
// stretch does.
struct Fixed {
    int lsb = 0, top = 0;  // every finite |x| < 2^top
    uint64_t range = 0;    // largest X less smallest X
    size_t bad = 0;
};

// The bounds of a stretch's finite values: false when one of them is subnormal.
inline bool fixed_span(const double* x, size_t len, Fixed& f) {
    double hi = 0.0, lo = HUGE_VAL;
    size_t bad = 0;
    for (size_t k = 0; k < len; ++k) {
        const double a = std::fabs(x[k]);
        const bool fin = a <= 0x1.fffffffffffffp1023;
        bad += !fin;
        hi = std::max(hi, fin ? a : 0.0);
        lo = std::min(lo, (fin && a != 0.0) ? a : HUGE_VAL);
    }
    if (lo < 0x1p-1022) return false;
    f.bad = bad;
    if (lo == HUGE_VAL) {  // zeros only
        f.lsb = f.top = 0;
    } else {
        int ehi, elo;
        std::frexp(hi, &ehi);
        std::frexp(lo, &elo);
        f.top = ehi;
        f.lsb = elo - 1 - 52;
    }
    return true;
}

// False when a finite value is subnormal, the span passes 62 bits, or lsb < min_lsb or
// top > max_top.
inline bool to_fixed(const double* x, size_t len, std::vector<int64_t>& X, Fixed& f, int min_lsb, int max_top) {
    if (!fixed_span(x, len, f) || f.top - f.lsb > 62 || f.lsb < min_lsb || f.top > max_top) return false;
    const size_t bad = f.bad;
    const double scale = pow2(-f.lsb);
    X.resize(len);
    int64_t mn = INT64_MAX, mx = INT64_MIN;
    if (bad == 0) {
        for (size_t k = 0; k < len; ++k) {
            const int64_t v = int64_t(x[k] * scale);
            X[k] = v;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
    } else {
        for (size_t k = 0; k < len; ++k) {
            const bool fin = std::fabs(x[k]) <= 0x1.fffffffffffffp1023;
            const int64_t v = int64_t((fin ? x[k] : 0.0) * scale);
            X[k] = v;
            mn = std::min(mn, fin ? v : INT64_MAX);
            mx = std::max(mx, fin ? v : INT64_MIN);
        }
    }
    f.range = mx >= mn ? uint64_t(mx) - uint64_t(mn) : 0;
    return true;
}

// Last position (relative to the stretch) at or before each one holding a value that is not
// finite; size_t(-1) for none.
inline void last_bad(const double* x, size_t len, std::vector<size_t>& lf) {
    lf.resize(len);
    size_t last = size_t(-1);
    for (size_t k = 0; k < len; ++k) {
        if (!(std::fabs(x[k]) <= 0x1.fffffffffffffp1023)) last = k;
        lf[k] = last;
    }
}

// Sums and differences of integers held as limbs (a member array l, least significant
// first), modulo 2^(64 limbs): the portable carry chain.
template <class T>
[[gnu::always_inline]] inline T add_limbs(const T& a, const T& b) {
    T r;
    uint64_t c = 0;
    for (size_t k = 0; k < sizeof(a.l) / sizeof(a.l[0]); ++k) {
        const u128 t = u128(a.l[k]) + b.l[k] + c;
        r.l[k] = uint64_t(t);
        c = uint64_t(t >> 64);
    }
    return r;
}

template <class T>
[[gnu::always_inline]] inline T sub_limbs(const T& a, const T& b) {
    T r;
    uint64_t c = 0;
    for (size_t k = 0; k < sizeof(a.l) / sizeof(a.l[0]); ++k) {
        const u128 t = u128(a.l[k]) - b.l[k] - c;
        r.l[k] = uint64_t(t);
        c = uint64_t(t >> 64) & 1;
    }
    return r;
}

// Signed integers modulo 2^256, four limbs, least significant first: the sums of cubes and
// fourth powers of 64-bit values and the numerators built from them.
struct U256 {
    uint64_t l[4];
};

[[gnu::always_inline]] inline U256 u256(i128 v) {
    const uint64_t f = v < 0 ? ~uint64_t(0) : 0;
    return {{uint64_t(v), uint64_t(u128(v) >> 64), f, f}};
}

#if defined(__x86_64__)  // carry chains in registers (the intrinsics go through memory in loops)
[[gnu::always_inline]] inline U256 add(U256 a, const U256& b) {
    asm("addq %4, %0\n\tadcq %5, %1\n\tadcq %6, %2\n\tadcq %7, %3"
        : "+&r"(a.l[0]), "+&r"(a.l[1]), "+&r"(a.l[2]), "+&r"(a.l[3])
        : "rm"(b.l[0]), "rm"(b.l[1]), "rm"(b.l[2]), "rm"(b.l[3])
        : "cc");
    return a;
}

[[gnu::always_inline]] inline U256 sub(U256 a, const U256& b) {
    asm("subq %4, %0\n\tsbbq %5, %1\n\tsbbq %6, %2\n\tsbbq %7, %3"
        : "+&r"(a.l[0]), "+&r"(a.l[1]), "+&r"(a.l[2]), "+&r"(a.l[3])
        : "rm"(b.l[0]), "rm"(b.l[1]), "rm"(b.l[2]), "rm"(b.l[3])
        : "cc");
    return a;
}
#else
[[gnu::always_inline]] inline U256 add(const U256& a, const U256& b) { return add_limbs(a, b); }
[[gnu::always_inline]] inline U256 sub(const U256& a, const U256& b) { return sub_limbs(a, b); }
#endif

// a, read as a signed 256-bit integer, rounded to the nearest double (ties to even).
[[gnu::always_inline]] inline double s256_to_double(U256 a) {
    const bool neg = int64_t(a.l[3]) < 0;
    if (neg) a = sub(U256{{0, 0, 0, 0}}, a);
    double m;
    if ((a.l[3] | a.l[2]) == 0) {
        m = u128_to_double((u128(a.l[1]) << 64) | a.l[0]);
    } else {
        // the top two limbs, at least 2^64, with everything below them as a sticky bit far
        // below the rounding position
        const bool top = a.l[3] != 0;
        const uint64_t h = top ? a.l[3] : a.l[2], l = top ? a.l[2] : a.l[1];
        const uint64_t rest = top ? (a.l[1] | a.l[0]) : a.l[0];
        m = u128_to_double((u128(h) << 64) | l | uint64_t(rest != 0)) * (top ? 0x1p128 : 0x1p64);
    }
    return neg ? -m : m;
}

[[gnu::always_inline]] inline U256 u256(u128 v) { return {{uint64_t(v), uint64_t(v >> 64), 0, 0}}; }

// a b exactly, for unsigned 128-bit a and b.
[[gnu::always_inline]] inline U256 mul_wide(u128 a, u128 b) {
    const uint64_t a0 = uint64_t(a), a1 = uint64_t(a >> 64), b0 = uint64_t(b), b1 = uint64_t(b >> 64);
    const u128 p00 = u128(a0) * b0, p01 = u128(a0) * b1, p10 = u128(a1) * b0, p11 = u128(a1) * b1;
    const u128 mid = (p00 >> 64) + uint64_t(p01) + uint64_t(p10);
    const u128 high = p11 + (p01 >> 64) + (p10 >> 64) + (mid >> 64);
    return {{uint64_t(p00), uint64_t(mid), uint64_t(high), uint64_t(high >> 64)}};
}


// a b exactly, for a signed 128-bit a and a signed 64-bit b with |a| < 2^127.
[[gnu::always_inline]] inline U256 mul_s128(i128 a, int64_t b) {
    const u128 ua = a < 0 ? -u128(a) : u128(a);
    const uint64_t ub = b < 0 ? 0 - uint64_t(b) : uint64_t(b);
    const u128 p0 = u128(uint64_t(ua)) * ub, p1 = u128(uint64_t(ua >> 64)) * ub + (p0 >> 64);
    const U256 r = {{uint64_t(p0), uint64_t(p1), uint64_t(p1 >> 64), 0}};
    return (a < 0) != (b < 0) ? sub(U256{{0, 0, 0, 0}}, r) : r;
}

// u rounded to the nearest double, ties to even, for u of at least 2^64: its top 64 bits with
// the bits below them folded into a sticky bit (far below the rounding position).
[[gnu::always_inline]] inline double u128_to_double_big(uint64_t h, uint64_t l) {
    const int z = __builtin_clzll(h);
    const uint64_t top = (h << z) | ((l >> 1) >> (63 - z)), rest = l << z;
    return double(top | uint64_t(rest != 0)) * pow2(64 - z);
}

// Signed integers modulo 2^192 in three limbs, least significant first: the sums of cubes of
// the integers of one window's grid and the skewness numerator built from them, which stay
// below 2^190 in magnitude (three limbs where four would do the same work a third slower).
struct L192 {
    uint64_t l[3];
};

#if defined(__x86_64__)  // carry chains in registers (the intrinsics go through memory in loops)
[[gnu::always_inline]] inline L192 add(L192 a, const L192& b) {
    asm("addq %3, %0\n\tadcq %4, %1\n\tadcq %5, %2"
        : "+&r"(a.l[0]), "+&r"(a.l[1]), "+&r"(a.l[2])
        : "rm"(b.l[0]), "rm"(b.l[1]), "rm"(b.l[2])
        : "cc");
    return a;
}

[[gnu::always_inline]] inline L192 sub(L192 a, const L192& b) {
    asm("subq %3, %0\n\tsbbq %4, %1\n\tsbbq %5, %2"
        : "+&r"(a.l[0]), "+&r"(a.l[1]), "+&r"(a.l[2])
        : "rm"(b.l[0]), "rm"(b.l[1]), "rm"(b.l[2])
        : "cc");
    return a;
}

#else
[[gnu::always_inline]] inline L192 add(const L192& a, const L192& b) { return add_limbs(a, b); }
[[gnu::always_inline]] inline L192 sub(const L192& a, const L192& b) { return sub_limbs(a, b); }
#endif

// Products without a branch on the signs, which are as good as random in the hot loops
// (returns): a product with a negative 64-bit factor v is the product with v + 2^64 less the
// other factor shifted up 64 bits.

// a v exactly, for an unsigned a below 2^127 and a signed v with |a v| < 2^191.
[[gnu::always_inline]] inline L192 mul_u128_s64_192(u128 a, int64_t v) {
    const uint64_t b = uint64_t(v), m = uint64_t(v >> 63);
    const uint64_t a0 = uint64_t(a), a1 = uint64_t(a >> 64);
    const u128 p0 = u128(a0) * b, p1 = u128(a1) * b + (p0 >> 64);
    return sub(L192{{uint64_t(p0), uint64_t(p1), uint64_t(p1 >> 64)}}, L192{{0, a0 & m, a1 & m}});
}

// a v exactly as a signed 256-bit integer, for a signed 192-bit a and a signed 64-bit v.
[[gnu::always_inline]] inline U256 mul_s192_s64(const L192& a, int64_t v) {
    const uint64_t b = uint64_t(v), m = uint64_t(v >> 63), ma = uint64_t(int64_t(a.l[2]) >> 63);
    const u128 p0 = u128(a.l[0]) * b, p1 = u128(a.l[1]) * b + (p0 >> 64), p2 = u128(a.l[2]) * b + (p1 >> 64);
    // a read as unsigned is a + 2^192 when negative, b as v + 2^64: take away the extra terms
    const U256 r = {{uint64_t(p0), uint64_t(p1), uint64_t(p2), uint64_t(p2 >> 64) - (b & ma)}};
    return sub(r, U256{{0, a.l[0] & m, a.l[1] & m, a.l[2] & m}});
}

// a, read as a signed 192-bit integer, rounded to the nearest double (ties to even).
[[gnu::always_inline]] inline double l192_to_double(const L192& a) {
    const uint64_t m = uint64_t(int64_t(a.l[2]) >> 63);
    const L192 x = add(L192{{a.l[0] ^ m, a.l[1] ^ m, a.l[2] ^ m}}, L192{{m & 1, 0, 0}});  // |a|
    double r;
    if (x.l[2] == 0) {
        r = u128_to_double((u128(x.l[1]) << 64) | x.l[0]);
    } else {  // the top two limbs, with the lowest as a sticky bit far below the rounding position
        r = u128_to_double_big(x.l[2], x.l[1] | uint64_t(x.l[0] != 0)) * 0x1p64;
    }
    uint64_t bits;
    std::memcpy(&bits, &r, sizeof bits);
    bits ^= m & 0x8000000000000000ULL;
    std::memcpy(&r, &bits, sizeof r);
    return r;
}
}  // namespace zv::kernels
