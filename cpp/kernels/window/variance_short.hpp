// The variance's windows of a few values (2 to kShortVar), each on its own grid: the exact
// integers N = w sum q^2 - (sum q)^2 and dev = w q_newest - sum q of every window, one window at
// a time or a vector of windows at a time, each rounded once. variance.hpp's short-window road
// runs them; the bits are those of its other roads (the same exact numbers, rounded once).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "kernels/window/grids.hpp"

namespace zv::kernels {

// Windows of up to kShortVar values, each on its own grid (short_window_grids): its integers q,
// N = w sum q^2 - (sum q)^2 and dev = w q_newest - sum q exact in 128 bits, scaled back as the
// block roads scale them (the same exact numbers, so the same bits), without the prefix sums
// and runs whose cost a window of a few values does not repay. Consecutive windows on one grid
// share their integers (Q), so the sums slide: one conversion a window. Every window's grid must
// be one the scaled roads take (checked from the stretch's span: no subnormal, the grids of
// its largest and smallest values within scaled_grids); a window of zeros gives 0.
inline constexpr size_t kShortVar = 8;

template <size_t W, bool Bad, bool Dev>
void short_var_windows(const double* xs, size_t cnt, const int16_t* G, int64_t* Q, double* T, double* D) {
    int gcur = INT_MIN;
    double up = 1.0, down = 1.0, down2 = 1.0;
    int64_t s1 = 0;
    u128 s2 = 0;
    auto q_of = [&](size_t k) { return round_to_int64((Bad ? finite_or_zero(xs[k]) : xs[k]) * up); };
    for (size_t j = 0; j < cnt; ++j) {
        const int g = G[j];
        if (g == -1074) {  // zeros only, or nothing finite (marked after)
            T[j] = 0.0;
            if (Dev) D[j] = 0.0;
            gcur = INT_MIN;
            continue;
        }
        if (W <= 3 || g != gcur) {  // the grid changes in nearly half the windows of 2 or 3
            gcur = g, up = pow2(-g), down = pow2(g), down2 = pow2(2 * g);
            s1 = 0, s2 = 0;
#pragma GCC unroll 8
            for (size_t k = j; k < j + W; ++k) {
                const int64_t q = q_of(k);
                if (W > 3) Q[k] = q;
                s1 += q;
                s2 += u128(i128(q) * q);
            }
        } else {
            const int64_t q = Q[j + W - 1] = q_of(j + W - 1), o = Q[j - 1];
            s1 += q - o;
            s2 += u128(i128(q) * q) - u128(i128(o) * o);
        }
        T[j] = u128_to_double(u128(W) * s2 - u128(i128(s1) * s1)) * down2;
        if (Dev) D[j] = i128_to_double(i128(W) * q_of(j + W - 1) - s1) * down;
    }
}

// Windows of two, a vector of them at a time (C: the copy): N = (q1 - q0)^2 and dev = q1 - q0,
// the integers through doubles (exact, below 2^60), d^2 from 32-bit halves of |d| as 128 bits
// (hi, lo), converted once. The same correctly rounded N and dev as the windows' own loop, so
// the same bits. put(j, t, dev) takes each vector's results; returns the first window left for
// that loop (fewer than a vector).
template <class C, bool Bad, bool Dev, class Put>
[[gnu::always_inline]] inline size_t pair_var_lanes(const double* xs, size_t cnt, const int16_t* G, const Put& put) {
    using V = typename C::Vec;
    using B = typename C::Bits;
    using T16 = LaneTypes<sizeof(B)>;
    using UB = typename T16::U64;
    constexpr size_t L = lanes_of<V>;
    size_t j = 0;
    for (; j + L <= cnt; j += L) {
        const B g = widen16_lanes<C, B>(G + j);
        const B gz = g == -1074 ? B{} : g;  // zeros only: any grid gives 0
        V x0 = load_vec<V>(xs + j), x1 = load_vec<V>(xs + j + 1);
        if (Bad) x0 = finite_or_zero_lanes<V, B>(x0), x1 = finite_or_zero_lanes<V, B>(x1);
        const V up = pow2_lanes<V>(-gz);
        B d;
        if constexpr (C::copy == Copy::avx512) {
            d = __builtin_convertvector(round_to_integer_lanes<V, B>(x1 * up), B) -
                __builtin_convertvector(round_to_integer_lanes<V, B>(x0 * up), B);
        } else {
            // q = h 2^32 + l, h rounded and l = v - h 2^32 exact (|l| <= 2^31), then l rounded,
            // which rounds v (h 2^32 is even): each read from the mantissa of 1.5 2^52 plus it,
            // the 1.5 2^52 cancelling in the differences
            const V magic = splat<V>(0x1.8p52);
            const V v0 = x0 * up, v1 = x1 * up, h0 = v0 * 0x1p-32 + magic, h1 = v1 * 0x1p-32 + magic;
            const V l0 = (v0 - (h0 - magic) * 0x1p32) + magic, l1 = (v1 - (h1 - magic) * 0x1p32) + magic;
            d = (((B)h1 - (B)h0) << 32) + ((B)l1 - (B)l0);
        }
        const UB ad = (UB)(d < 0 ? -d : d), a = ad >> 32;
        const UB A = (UB)mul_low32<C>((B)a, (B)a), M = (UB)mul_low32<C>((B)a, (B)ad),
                 Q = (UB)mul_low32<C>((B)ad, (B)ad);
        const UB lo = (M << 33) + Q, hi = A + (M >> 31) - (UB)(lo < Q);
        put(j, u128_to_double_lanes<C, V>(hi, lo) * pow2_lanes<V>(2 * gz),
            Dev ? to_double_lanes<C, V, B>(d) * pow2_lanes<V>(gz) : V{});
    }
    return j;
}

// Windows of 3 to kShortVar values, a vector of them at a time (C: the copy), each lane from its
// own values: N and dev exact in 64-bit lanes, converted once, so the same bits as the windows'
// own loop; put and the windows left as in pair_var_lanes.
//
// A value v scaled to its window's grid (|v| < 2^59) becomes q = h 2^29 + l without a conversion
// instruction: v + M, M = 1.5 2^81 + 2^59, rounds v to a multiple h 2^29 of 2^29 and holds
// h' = h + 2^30 in the low bits of its mantissa; the rest v - h 2^29 is exact, and adding
// 1.5 2^52 + 2^28 rounds it (ties to even, as v, h 2^29 being even) and holds l' = l + 2^28
// likewise. Both parts lie in [0, 2^31], so their products are single unsigned 32-bit multiplies.
// N = w sum q^2 - (sum q)^2 splits as Nhh 2^58 + 2 Nhl 2^29 + Nll, the numerators of the parts
// (Nhh = w sum h^2 - (sum h)^2, Nhl = w sum h l - sum h sum l, Nll likewise), which do not change
// when every h or every l moves by the same amount (so h' and l' give them) and which fit 64 bits
// taken modulo 2^64: each of Nhh and Nll is at most w^2 / 4 times the square of its parts' range,
// below 2^(66 - 2 bit_width(w)) for h (the grid keeps 61 - bit_width(w) bits) and at most 2^58 for
// l, so both stay below 2^64 for w up to 8, and |Nhl| <= sqrt(Nhh Nll) < 2^63. dev = w q_newest -
// sum q is (w h_newest - sum h) 2^29 + (w l_newest - sum l), below 2^62.
template <class C, size_t W, bool Bad, bool Dev, class Put>
[[gnu::always_inline]] inline size_t short_var_lanes(const double* xs, size_t cnt, const int16_t* G, const Put& put) {
    using V = typename C::Vec;
    using B = typename C::Bits;
    using T16 = LaneTypes<sizeof(B)>;
    using UB = typename T16::U64;
    constexpr size_t L = lanes_of<V>;
    auto mul = [](UB p, UB q) ZV_INLINE { return (UB)mul_low32<C>((B)p, (B)q); };
    auto times_w = [](UB v) ZV_INLINE {  // w v modulo 2^64, by shifts
        UB r = (W & 1) ? v : UB{};
        if constexpr ((W & 2) != 0) r += v << 1;
        if constexpr ((W & 4) != 0) r += v << 2;
        if constexpr ((W & 8) != 0) r += v << 3;
        return r;
    };
    const V hmag = splat<V>(0x1.8p81 + 0x1p59), lmag = splat<V>(0x1.8p52 + 0x1p28);
    // the bits of 1.5 2^81 and 1.5 2^52, which h' and l' carry above them
    constexpr uint64_t hbits = 0x4508000000000000ULL, lbits = 0x4338000000000000ULL;
    // N < floor(w^2 / 4) 2^(2 bits + 2) (values within 2^bits of 0), below 2^(S + 64)
    constexpr int S = W == 4 || W == 8 ? 56 : W == 3 || W == 5 ? 57 : 58;
    size_t j = 0;
    for (; j + L <= cnt; j += L) {
        const B g = widen16_lanes<C, B>(G + j);
        const B gz = g == -1074 ? B{} : g;  // zeros only: any grid gives 0
        const V up = pow2_lanes<V>(-gz);
        UB a1{}, b1{}, hh{}, hl{}, ll{}, hn{}, ln{};
#pragma GCC unroll 8
        for (size_t k = 0; k < W; ++k) {
            V x = load_vec<V>(xs + j + k);
            if (Bad) x = finite_or_zero_lanes<V, B>(x);
            const V v = x * up, hm = v + hmag, lm = (v - (hm - hmag)) + lmag;
            const UB h = (UB)hm, l = (UB)lm;
            a1 += h, b1 += l;
            hh = unreassociated(hh + mul(h, h));
            hl = unreassociated(hl + mul(h, l));
            ll = unreassociated(ll + mul(l, l));
            if (k == W - 1) hn = h - hbits, ln = l - lbits;
        }
        a1 -= W * hbits, b1 -= W * lbits;
        const UB nhh = times_w(hh) - a1 * a1, nll = times_w(ll) - b1 * b1;
        // Nhl + 2^63, whose 2^93 in N is taken off
        const UB nhs = (times_w(hl) - a1 * b1) ^ (1ULL << 63);
        // N / 2^S rounded down (below 2^64), with a sticky bit for the bits it drops: from Nhh
        // 2^(58 - S), Nhs / 2^(S - 30) and Nll / 2^S, and the carry of the parts below 2^S
        constexpr uint64_t low = (1ULL << S) - 1;
        const UB m = ((nhs & ((1ULL << (S - 30)) - 1)) << 30) + (nll & low);
        const UB top = ((nhh << (58 - S)) + (nhs >> (S - 30)) + (nll >> S) + (m >> S) - (1ULL << (93 - S))) |
                       (UB)((m & low) != 0 ? B{} + 1 : B{});
        V t;
        if (lane_bits<C>((B)((top >> 54) == 0)) == 0) {
            // 55 bits or more: the sticky bit lies below the rounding position, so top converted
            // once is N rounded once
            t = u64_to_double_lanes<C, V>(top) * pow2_lanes<V>(2 * gz + S);
        } else {  // N below 2^(S + 54) in some lane: N itself in 128 bits
            const UB lo1 = nhh << 58, lo2 = lo1 + (nhs << 30), lo = lo2 + nll;
            const UB hi = (nhh >> 6) + (nhs >> 34) - (1ULL << 29) - (UB)(lo2 < lo1) - (UB)(lo < lo2);
            t = u128_to_double_lanes<C, V>(hi, lo) * pow2_lanes<V>(2 * gz);
        }
        V dv{};
        if (Dev) dv = to_double_lanes<C, V, B>((B)(((times_w(hn) - a1) << 29) + (times_w(ln) - b1))) * pow2_lanes<V>(gz);
        put(j, t, dv);
    }
    return j;
}

}  // namespace zv::kernels
