// Sums and means of every window.
//
// A window's sum is the exact sum of its values rounded once, so it cannot depend on where the
// window sits or on what came before it; its mean is that exact sum over w, rounded once.
//
// Roads (each rounds the same exact sum once; bench_rolling.py measures them):
//   road                 data that takes it                     buys                     test rows (test_rolling)
//   split prefix sums    up to 103 - bw(w) bits, windows below   3.6-6.2x over the        test_sums_of_wide_mantissa_stretches_
//                        1024: returns, volumes, and means of     128-bit running sum;       correctly_rounded,
//                        prices outside the AVX-512 copy          conversions in two ops   test_sums_correctly_rounded_on_spiky_walks
//   one prefix sum       up to 63 - bw(w) bits otherwise         one conversion per       test_sums_correctly_rounded_on_spiky_walks
//                        (sums of prices; AVX-512 means of       value; sums of prices
//                        prices; long windows)                   1.07-1.1x over the split
//   128-bit running sum  the rest of up to 105 bits              exact without            test_sums_with_suspended_days_stay_
//                                                                expansions                 correctly_rounded
//   double-double walk   anything else (subnormals, wider        correct everywhere       test_short_window_sums_on_short_series,
//                        spans), a rounded step summed exactly                            test_property_kernels_match_reference
//   wide sums            the walk's windows where a step         O(1) a window on any     test_rolling_extremes,
//                        rounded or overflowed (values near      finite input               test_window_sums_at_the_
//                        the largest double): a WideSum                                     ends_of_the_range
//                        (wide.hpp), slid on
//   NaN marks            a block holding NaN and no infinity:    no count per window;     test_nan_poisons_exactly_the_windows_
//                        bad positions found as bits, 64 at a    1.15-1.4x at 2% NaN        that_hold_it
//                        time, and only those visited            (w 20) over a scalar scan
//   infinity counts      a block holding an infinity             IEEE signs of infinity   test_nan_poisons_exactly_the_windows_...
// Named in roads.hpp (sum_one_prefix, sum_split_prefix, sum_i128, sum_walk, sum_wide,
// sum_nan_marks; infinity counts are the base of NaN marks): test_window_roads has a row each.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/window/grids.hpp"
#include "kernels/window/wide.hpp"

namespace zv::kernels {

// (s, e) with s + e == a + b exactly, s = fl(a + b). V is double or a vector of doubles.
template <class V>
[[gnu::always_inline]] inline void two_sum(V a, V b, V& s, V& e) {
    s = a + b;
    const V bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// ---------------------------------------------------------------------------------------------
// Means: the exact sum over the window's length, rounded once, so that a window of equal values
// gives that value (the rounded sum over the length can miss it by an ulp).

// hi + lo - q d exactly, for an exact sum hi + lo (|lo| at most half an ulp of hi), q = hi / d
// rounded and an integer d < 2^26: q d is p + e exactly by Dekker's product (q split in two
// halves of 26 bits, d needing no split), hi - p is exact by Sterbenz's lemma, hi - q d is
// representable (the remainder of a rounded quotient), and adding lo keeps it exact when the
// sum is an integer below 2^104 (the remainder and lo are then multiples of the finer of 1
// and q's ulp, within 2^53 of it). q + (this) / d then rounds the exact quotient once: the
// remainder is on that grid, so its quotient cannot round onto a midpoint between q and a
// neighbour unless it is one.
template <class V>
[[gnu::always_inline]] inline V quotient_remainder(V hi, V lo, V q, double d) {
    const V c = q * 134217729.0;  // 2^27 + 1
    const V qh = c - (c - q), ql = q - qh;
    const V p = q * d;
    const V e = (qh * d - p) + ql * d;
    return ((hi - p) - e) + lo;
}

// The exact sum hi + lo (hi its rounded value) over the integer d, rounded once: by the
// remainder when it is exact and its quotient stays within the finer spacing about q (no
// midpoint but the nearest two in reach, and those are powers of two), else exactly.
inline double mean_of_pair(double hi, double lo, double d, ExactSum& r, ExactSum& t) {
    const double q = hi / d;
    if (lo == 0.0 || !finite(q)) return q;  // the sum is a double: one division
    if (std::fabs(hi) >= 0x1p-900 && std::fabs(hi) <= 0x1p1000 && d < 0x1p26) {
        const double c = q * 134217729.0;
        const double qh = c - (c - q), ql = q - qh;
        const double p = q * d, e = (qh * d - p) + ql * d;
        double u, err;
        two_sum((hi - p) - e, lo, u, err);
        const double k = u / d;
        uint64_t b;
        std::memcpy(&b, &q, sizeof b);
        b &= 0x7ff0000000000000ULL;  // 2^E for q in [2^E, 2^(E+1))
        double m;
        std::memcpy(&m, &b, sizeof m);
        if (err == 0.0 && std::fabs(k) <= m * 0x1p-53) return q + k;
    }
    r.clear();
    r.add(hi);
    r.add(lo);
    ExactSum s = r;
    return exact_quotient(s, d, r, t);
}

// Windows [i0, i1) summed exactly in fixed point: every finite value of the stretch an integer
// multiple of 2^lsb, the window sums exact integers below 2^105, each rounded once. Values that
// are not finite count as 0 there, and their windows are then settled by counts: NaN with a NaN
// or both infinities, else the infinity (the finite values, below 2^1020 in total, cannot
// overflow the IEEE sum). False, with nothing written, when a finite value is subnormal or the
// values lie too far apart for 105 bits.
//
// Each value is converted once into prefix sums modulo 2^64 and a window's sum is the
// difference of two, exact as it fits. Values up to 103 - bit_width(w) bits wide, in windows
// below 1024, are split exactly at 2^(lsb + 52) into a high and a low integer with prefix sums
// of their own, and a window's sum H 2^52 + L is rounded once from the halves a 2^52 + b of that
// exact sum: every integer and half then converts in two operations, off the mantissa of
// 1.5 2^52 (returns need the split: small values carry low bits far below the large ones' top).
// Otherwise, for sums (one running sum beats two), and in the AVX-512 copy, which converts
// 64-bit lanes in one instruction, values of up to 63 - bit_width(w) bits take one such integer
// (elsewhere a mean's two 32-bit halves cost more than the split). A mean is the sum's integer
// over w rounded once (quotient_remainder), then scaled back: the caller sees to it that the
// sums stay below 2^104 and the means normal.
template <bool Mean, bool Bad, class C>
[[gnu::always_inline]] inline bool fixed_sums_body(const double* x, size_t w, size_t i0, size_t i1,
                                                   double* __restrict out, std::vector<uint64_t>& prefix,
                                                   const FiniteSpan& sp) {
    using V = typename C::Vec;
    using B = typename C::Bits;
    constexpr size_t L = lanes_of<V>;
    const size_t len = i1 - i0 + w - 1;
    const double dw = double(w), rw = 1.0 / dw;
    const int bw = bit_width(w);
    const double* xs = x + i0;
    const double back = pow2(sp.lsb);  // the sums are normal numbers: scaling back is exact
    const double scale = pow2(-sp.lsb);
    auto val = [](V v) ZV_INLINE { return Bad ? finite_or_zero_lanes<V, B>(v) : v; };
    auto val1 = [](double v) ZV_INLINE { return Bad ? finite_or_zero(v) : v; };
    auto to_int = [](V v) ZV_INLINE { return to_int_lanes<C, V, B>(v); };
    auto to_double = [](B v) ZV_INLINE { return to_double_lanes<C, V, B>(v); };
    auto difference = [](const uint64_t* hi, const uint64_t* lo) ZV_INLINE {  // modulo 2^64, read as signed
        return wrap_sub(load_vec<B>(hi), load_vec<B>(lo));
    };
    // a + b = hi + lo exactly, for a = 0 or |a| above every b (Dekker's fast two-sum)
    auto split_sum = [](auto a, auto b, auto& hi, auto& lo) ZV_INLINE {
        hi = a + b;
        lo = b - (hi - a);
    };
    // sum_at(i, hi, lo): the exact sums of the windows from i as hi + lo, hi rounded (lo only
    // for a mean); the integers are below 2^105, so every quotient below is near. sum_at1: the
    // same for the one window i.
    auto finish = [&](double* o, size_t i0, size_t i1, const auto& sum_at, const auto& sum_at1) ZV_INLINE {
        size_t i = i0;
        for (; i + L <= i1; i += L) {
            V hi, lo;
            sum_at(i, hi, lo);
            if constexpr (Mean) {
                const V q = div_lanes<C>(hi, dw, rw, true);
                const V r = quotient_remainder(hi, lo, q, dw);
                store_vec(o + i, (q + div_lanes<C>(r, dw, rw, true)) * back);
            } else {
                store_vec(o + i, hi * back);
            }
        }
        for (; i < i1; ++i) {
            double hi, lo;
            sum_at1(i, hi, lo);
            if constexpr (Mean) {
                const double q = hi / dw;
                o[i] = (q + quotient_remainder(hi, lo, q, dw) / dw) * back;
            } else {
                o[i] = hi * back;
            }
        }
    };
    const bool split = bw <= 10 && sp.top - sp.lsb + bw <= 103;
    if (sp.top - sp.lsb + bw <= 63 && (C::copy == Copy::avx512 || !Mean || !split) &&
        !road_off(Road::sum_one_prefix)) {
        taken(Road::sum_one_prefix);
        prefix.resize(len + 1 + L);
        uint64_t* p = prefix.data();
        p[0] = 0;
        size_t k = 0;
        B carry = B{};
        for (; k + L <= len; k += L)
            store_vec(p + 1 + k, running_sum_lanes(to_int(val(load_vec<V>(xs + k)) * scale), carry));
        uint64_t a = uint64_t(carry[0]);
        for (; k < len; ++k) p[k + 1] = a += uint64_t(int64_t(val1(xs[k]) * scale));
        const uint64_t* q = p - i0;
        finish(
            out, i0, i1,
            [&](size_t i, V& hi, V& lo) ZV_INLINE {
                const B d = difference(q + i + w, q + i);
                if constexpr (Mean)  // halves of 32 bits, each exact
                    split_sum(to_double(d >> 32) * 0x1p32, to_double(d & 0xffffffffLL), hi, lo);
                else
                    hi = to_double(d);
            },
            [&](size_t i, double& hi, double& lo) ZV_INLINE {
                const int64_t d = int64_t(q[i + w] - q[i]);
                if constexpr (Mean)
                    split_sum(double(d >> 32) * 0x1p32, double(d & 0xffffffffLL), hi, lo);
                else
                    hi = double(d);
            });
        return true;
    }
    if (bw > 10 || (Mean && sp.top - sp.lsb + bw > 104) || !take(Road::sum_split_prefix)) return false;
    // split at 2^(lsb + 52): x = h 2^(lsb + 52) + l 2^lsb with h = x / 2^(lsb + 52) rounded and
    // |h|, |l| <= 2^51, both exact and read off the mantissa of 1.5 2^52 plus them; a window's sum
    // H 2^52 + L is the same exact number however each value was split
    prefix.resize(2 * (len + 1) + 2 * L);
    uint64_t* ph = prefix.data();
    uint64_t* pl = ph + len + 1 + L;
    const double sh = pow2(-(sp.lsb + 52)), uh = pow2(sp.lsb + 52);
    ph[0] = pl[0] = 0;
    size_t k = 0;
    B ch = B{}, cl = B{};
    const V magic = splat<V>(0x1.8p52);
    for (; k + L <= len; k += L) {
        const V v = val(load_vec<V>(xs + k));
        const V hm = v * sh + magic;  // h in the low mantissa bits
        const V lm = (v - (hm - magic) * uh) * scale + magic;
        store_vec(ph + 1 + k, running_sum_lanes((B)hm - (B)magic, ch));
        store_vec(pl + 1 + k, running_sum_lanes((B)lm - (B)magic, cl));
    }
    uint64_t ah = uint64_t(ch[0]), al = uint64_t(cl[0]);
    for (; k < len; ++k) {
        const double v = val1(xs[k]);
        const double h = round_to_integer(v * sh);
        ph[k + 1] = ah += uint64_t(int64_t(h));
        pl[k + 1] = al += uint64_t(int64_t((v - h * uh) * scale));
    }
    const uint64_t *qh = ph - i0, *ql = pl - i0;
    // the exact sum H 2^52 + L as a 2^52 + b, 0 <= b < 2^52 and |a| <= 2^53 (2^51 when split):
    // one rounding
    typedef unsigned long long UB __attribute__((vector_size(sizeof(B))));
    const B low52 = B{} + ((1LL << 52) - 1);
    finish(
        out, i0, i1,
        [&](size_t i, V& hi, V& lo) ZV_INLINE {
            const B H = difference(qh + i + w, qh + i), Lo = difference(ql + i + w, ql + i);
            const V b = u52_to_double_lanes<V>(Lo & low52);
            // floor(Lo / 2^52); where 64-bit arithmetic shifts are emulated, Lo + 2^62 (|Lo| < 2^61) shifted logically
            const B a = C::copy == Copy::avx512 ? H + (Lo >> 52) : H + (B)((UB)(Lo + (1LL << 62)) >> 52) - 1024;
            const V ah = (split ? (V)(a + (B)magic) - magic : to_double(a)) * 0x1p52;
            if constexpr (Mean)
                split_sum(ah, b, hi, lo);
            else
                hi = ah + b;
        },
        [&](size_t i, double& hi, double& lo) ZV_INLINE {
            const int64_t H = int64_t(qh[i + w] - qh[i]), Lo = int64_t(ql[i + w] - ql[i]);
            const double ah = double(H + (Lo >> 52)) * 0x1p52, b = double(Lo & ((1LL << 52) - 1));
            if constexpr (Mean)
                split_sum(ah, b, hi, lo);
            else
                hi = ah + b;
        });
    return true;
}

template <bool Mean>
bool fixed_sums(const double* x, size_t w, size_t i0, size_t i1, double* __restrict out, std::vector<uint64_t>& prefix) {
    const size_t len = i1 - i0 + w - 1;
    const double* xs = x + i0;
    const FiniteSpan sp = finite_span(xs, len);
    if (!sp.ok) return false;
    const int bw = bit_width(w);
    if (sp.lsb == INT_MAX) {  // all zeros
        for (size_t i = i0; i < i1; ++i) out[i] = 0.0;
    } else {
        if (sp.lsb < -1022 || sp.top + bw > 1020 || sp.top - sp.lsb + bw > 105) return false;
        if (Mean && (sp.lsb - bw < -1022 || bw > 26)) return false;  // means normal; w fits Dekker's product
        const bool done = on_copy([&](auto c) ZV_INLINE {
            using C = decltype(c);
            return sp.bad ? fixed_sums_body<Mean, true, C>(x, w, i0, i1, out, prefix, sp)
                          : fixed_sums_body<Mean, false, C>(x, w, i0, i1, out, prefix, sp);
        });
        if (!done) {
            if (!take(Road::sum_i128)) return false;
            const double back = pow2(sp.lsb), scale = pow2(-sp.lsb), dw = double(w);
            i128 s = 0;
            ExactSum r, t;
            auto to_int = [&](double v) { return to_i128(sp.bad ? finite_or_zero(v) : v, scale); };
            for (size_t k = i0; k < i0 + w; ++k) s += to_int(x[k]);
            for (size_t i = i0;;) {
                const double v = i128_to_double(s);
                if constexpr (Mean)  // the sum (below 2^105) as v + its exact remainder
                    out[i] = mean_of_pair(v, double(s - i128(v)), dw, r, t) * back;
                else
                    out[i] = v * back;
                if (++i == i1) break;
                s += to_int(x[i + w - 1]) - to_int(x[i - 1]);
            }
        }
    }
    if (!sp.bad) return true;
    // NaN only: every window holding one is NaN
    if (!road_off(Road::sum_nan_marks) && mark_bad_windows(xs, w, i1 - i0, out + i0)) {
        taken(Road::sum_nan_marks);
        return true;
    }
    // NaN, +inf and -inf counted in every window (each window marked is written again)
    int64_t cn = 0, cp = 0, cm = 0;
    auto count = [&](double v, int64_t d) {
        cn += d * (v != v);
        cp += d * (v == kInf);
        cm += d * (v == -kInf);
    };
    for (size_t k = i0; k < i0 + w; ++k) count(x[k], 1);
    for (size_t i = i0;;) {
        if (cn + cp + cm) out[i] = (cn || (cp && cm)) ? kNaN : cp ? kInf : -kInf;
        if (++i == i1) break;
        count(x[i + w - 1], 1);
        count(x[i - 1], -1);
    }
    return true;
}

// Sum (or mean) of every window, a block of windows at a time: in fixed point when the block's
// values allow it, otherwise by exact double-double running sums checked at every step (a
// window where a step rounded or overflowed takes its sum from a WideSum). Every road gives the
// exact sum rounded once, so neither a window's place nor the road taken can change its bits.
template <bool Mean>
void rolling_sum_impl(const double* x, size_t n, size_t w, double* __restrict out) {
    const double dw = double(w);
    const size_t m = n - w + 1;
    ExactSum qr, qt;  // the means' scratch
    // the exact sum hi + lo, or its mean
    auto put = [&](double* o, double hi, double lo) { *o = Mean ? mean_of_pair(hi, lo, dw, qr, qt) : hi; };
    if (w == 1) {  // a window of one is its value, exactly
        for (size_t i = 0; i < n; ++i) out[i] = x[i];
        return;
    }
    std::vector<uint64_t> prefix;
    WideSum wide;
    size_t wide_at = SIZE_MAX;  // the window whose sum `wide` holds
    // Windows [from, to) one at a time, from the exact (hi, lo) of window from - 1 (ok) or not.
    // A window where a step rounded takes its sum from `wide`, slid on from the last window it
    // held when that is nearer than w windows back, else summed afresh: O(1) a window.
    auto walk = [&](size_t from, size_t to, double& hi, double& lo, bool& ok) {
        const bool steps = take(Road::sum_walk);
        bool wide_used = false;  // counted once a block, not in the loop
        for (size_t i = from; i < to; ++i) {
            if (ok && steps) {
                double s, e1, t, e2, u, r1, v, r2;
                two_sum(hi, x[i + w - 1], s, e1);
                two_sum(s, -x[i - 1], t, e2);
                two_sum(e1, e2, u, r1);
                two_sum(lo, u, v, r2);
                two_sum(t, v, hi, lo);
                // exact unless a residue is lost or the last sum overflowed (its error is then NaN;
                // an overflow before it leaves NaN in r1)
                if (r1 == 0.0 && r2 == 0.0 && lo == lo) [[likely]] {
                    put(out + i, hi, lo);
                    continue;
                }
            }
            if (wide_at != SIZE_MAX && wide_at < i && i - wide_at < w) {
                for (size_t j = wide_at; j < i; ++j) wide.add(x[j + w], 1), wide.add(x[j], -1);
            } else {
                wide.clear();
                for (size_t k = i; k < i + w; ++k) wide.add(x[k], 1);
            }
            wide_at = i;
            wide_used = true;
            ok = wide.pair(hi, lo);
            if (ok)
                put(out + i, hi, lo);
            else
                out[i] = Mean ? wide.mean(w) : wide.sum();
        }
        if (wide_used) taken(Road::sum_wide);
    };
    const size_t block = std::max<size_t>(2048, 8 * w);
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block);
        if (fixed_sums<Mean>(x, w, i0, i1, out, prefix)) continue;
        double hi = 0.0, lo = 0.0;
        bool ok = false;
        walk(i0, i1, hi, lo, ok);
    }
}

// Every window's exact sum, rounded once. Accuracy: half an ulp (correctly rounded).
inline void rolling_sum(const double* x, size_t n, size_t w, double* out) { rolling_sum_impl<false>(x, n, w, out); }

// The exact mean rounded once: a window of equal values gives that value. Accuracy: half an ulp
// (correctly rounded).
inline void rolling_mean(const double* x, size_t n, size_t w, double* out) { rolling_sum_impl<true>(x, n, w, out); }

}  // namespace zv::kernels
