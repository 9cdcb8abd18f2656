// Exact integers of up to 260 bits, eight side by side, in 52-bit limbs (AVX-512 IFMA).
//
// The moment kernels' sums of cubes and fourth powers need 192 and 256 bits; one value at a time
// their products and carry chains are most of the kernels' work. The multiply-add instructions
// of IFMA take 52-bit limbs, eight lanes at once, so the numbers here are up to five such limbs
// per lane, least significant first, read modulo 2^(52 N) for N limbs as two's complement.
// Limbs may leave [0, 2^52) in between (sums, differences, small multiples: 64-bit lanes leave
// room for thousands of them) and `normalize` carries them back; products need normalized
// limbs, as the instructions read only the low 52 bits. It is all exact integer arithmetic, so
// results equal those of the one-value-at-a-time code bit for bit.
#pragma once

#include "kernels/fixed_point.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>

#define ZV_IFMA_TARGET __attribute__((target("avx2,avx512f,avx512dq,avx512vl,avx512cd,avx512ifma,bmi2,adx")))
#define ZV_IFMA_INLINE ZV_IFMA_TARGET __attribute__((always_inline)) inline
#define ZV_IFMA_INLINE_LAMBDA ZV_IFMA_TARGET __attribute__((always_inline))

namespace zv::kernels {

// wide_lanes() is false under ZELVANTO_PORTABLE_KERNELS, so this copy is checked like the others
inline bool ifma_lanes() {
    static const bool v = wide_lanes() && __builtin_cpu_supports("avx512ifma") && __builtin_cpu_supports("avx512cd");
    return v;
}

struct Limbs52 {
    __m512i l[5];
};

ZV_IFMA_INLINE __m512i limb_mask() { return _mm512_set1_epi64((1LL << 52) - 1); }

// The first k of eight lanes.
ZV_IFMA_INLINE __mmask8 first_lanes(size_t k) { return k >= 8 ? __mmask8(0xff) : __mmask8((1u << k) - 1); }

// 0 <= a < 2^64 in limbs.
ZV_IFMA_INLINE Limbs52 split52(__m512i a) {
    const __m512i z = _mm512_setzero_si512();
    return {{_mm512_and_si512(a, limb_mask()), _mm512_srli_epi64(a, 52), z, z, z}};
}

// Carries the first N limbs (any 64-bit signed values) each into the next, the last one modulo
// 2^52: the value modulo 2^(52 N), limbs in [0, 2^52).
template <int N>
ZV_IFMA_INLINE void normalize(Limbs52& x) {
    const __m512i m = limb_mask();
#pragma GCC unroll 8
    for (int k = 0; k + 1 < N; ++k) {
        x.l[k + 1] = _mm512_add_epi64(x.l[k + 1], _mm512_srai_epi64(x.l[k], 52));
        x.l[k] = _mm512_and_si512(x.l[k], m);
    }
    x.l[N - 1] = _mm512_and_si512(x.l[N - 1], m);
}

// A normalized N-limb value read as two's complement, the same value in five limbs.
template <int N>
ZV_IFMA_INLINE void sign_extend(Limbs52& x) {
    const __m512i fill = _mm512_srai_epi64(_mm512_slli_epi64(x.l[N - 1], 12), 63);
#pragma GCC unroll 8
    for (int k = N; k < 5; ++k) x.l[k] = _mm512_and_si512(fill, limb_mask());
}

// x y modulo 2^(52 NP), normalized, for normalized x and y of NX and NY limbs whose product's
// columns from NP + 1 on are zero (the callers' bounds say so).
template <int NX, int NY, int NP>
ZV_IFMA_INLINE Limbs52 mul(const Limbs52& x, const Limbs52& y) {
    Limbs52 p;
#pragma GCC unroll 8
    for (auto& v : p.l) v = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (int i = 0; i < NX; ++i) {
#pragma GCC unroll 8
        for (int j = 0; j < NY; ++j) {
            if (i + j < NP) p.l[i + j] = _mm512_madd52lo_epu64(p.l[i + j], x.l[i], y.l[j]);
            if (i + j + 1 < NP) p.l[i + j + 1] = _mm512_madd52hi_epu64(p.l[i + j + 1], x.l[i], y.l[j]);
        }
    }
    normalize<NP>(p);
    return p;
}

// Limb by limb over the first N, not normalized.
template <int N>
ZV_IFMA_INLINE Limbs52 shifted(const Limbs52& x, int s) {
    Limbs52 r = x;
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) r.l[k] = _mm512_slli_epi64(x.l[k], s);
    return r;
}

template <int N>
ZV_IFMA_INLINE Limbs52 plus(const Limbs52& x, const Limbs52& y) {
    Limbs52 r = x;
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k) r.l[k] = _mm512_add_epi64(x.l[k], y.l[k]);
    return r;
}

// x - y, or x + y in the lanes of add_instead (x - s y for a factor s of either sign).
template <int N>
ZV_IFMA_INLINE Limbs52 minus(const Limbs52& x, const Limbs52& y, __mmask8 add_instead = 0) {
    Limbs52 r = x;
#pragma GCC unroll 8
    for (int k = 0; k < N; ++k)
        r.l[k] = _mm512_mask_add_epi64(_mm512_sub_epi64(x.l[k], y.l[k]), add_instead, x.l[k], y.l[k]);
    return r;
}

// A normalized five-limb x, read as a signed 260-bit integer, rounded to the nearest double
// (ties to even): the top 64 bits of |x| with every bit below them folded into the lowest as a
// sticky bit (far below the rounding position) are converted once and scaled by a power of two.
ZV_IFMA_INLINE __m512d limbs_to_double(Limbs52 x) {
    const __m512i zero = _mm512_setzero_si512();
    const __mmask8 neg = _mm512_test_epi64_mask(x.l[4], _mm512_set1_epi64(1LL << 51));
#pragma GCC unroll 8
    for (int k = 0; k < 5; ++k) x.l[k] = _mm512_mask_sub_epi64(x.l[k], neg, zero, x.l[k]);
    normalize<5>(x);
    // the highest nonzero limb (h) and the two below it; what lies lower only counts as sticky
    __m512i top = x.l[0], mid = zero, low = zero, rest = zero, below = zero, h = zero;
#pragma GCC unroll 8
    for (int k = 1; k < 5; ++k) {
        const __mmask8 nz = _mm512_test_epi64_mask(x.l[k], x.l[k]);
        top = _mm512_mask_mov_epi64(top, nz, x.l[k]);
        mid = _mm512_mask_mov_epi64(mid, nz, x.l[k - 1]);
        if (k >= 2) low = _mm512_mask_mov_epi64(low, nz, x.l[k - 2]);
        if (k >= 3) {
            below = _mm512_or_si512(below, x.l[k - 3]);
            rest = _mm512_mask_mov_epi64(rest, nz, below);
        }
        h = _mm512_mask_mov_epi64(h, nz, _mm512_set1_epi64(52 * k));
    }
    // s puts the top bit at 63 (64 for zero, which leaves t = 0); shifts by 64 or more give 0
    const __m512i s = _mm512_lzcnt_epi64(top);
    const __m512i c12 = _mm512_set1_epi64(12), c40 = _mm512_set1_epi64(40), c52 = _mm512_set1_epi64(52),
                  c104 = _mm512_set1_epi64(104);
    __m512i t = _mm512_sllv_epi64(top, s);
    t = _mm512_or_si512(t, _mm512_srlv_epi64(mid, _mm512_sub_epi64(c52, s)));
    t = _mm512_or_si512(t, _mm512_sllv_epi64(mid, _mm512_sub_epi64(s, c52)));
    t = _mm512_or_si512(t, _mm512_srlv_epi64(low, _mm512_sub_epi64(c104, s)));
    // the bits of mid and low that fall below t, and everything lower
    const __m512i lost_mid = _mm512_sllv_epi64(mid, _mm512_add_epi64(s, c12));
    const __m512i lost_low =
        _mm512_mask_mov_epi64(_mm512_sllv_epi64(low, _mm512_sub_epi64(s, c40)), _mm512_cmple_epi64_mask(s, c52), low);
    const __m512i lost = _mm512_or_si512(_mm512_or_si512(lost_mid, lost_low), rest);
    t = _mm512_mask_or_epi64(t, _mm512_test_epi64_mask(lost, lost), t, _mm512_set1_epi64(1));
    // |x| = t 2^(h - s), the exponent within [-64, 196]
    const __m512i e = _mm512_add_epi64(_mm512_sub_epi64(h, s), _mm512_set1_epi64(1023));
    const __m512d r = _mm512_mul_pd(_mm512_cvtepu64_pd(t), _mm512_castsi512_pd(_mm512_slli_epi64(e, 52)));
    return _mm512_castsi512_pd(
        _mm512_mask_or_epi64(_mm512_castpd_si512(r), neg, _mm512_castpd_si512(r), _mm512_set1_epi64(INT64_MIN)));
}

// Inclusive prefix sums of the eight lanes, plus carry (every lane the sum so far); carry then
// becomes the last lane. Wrapping 64-bit sums.
ZV_IFMA_INLINE __m512i running_lanes(__m512i v, __m512i& carry) {
    const __m512i zero = _mm512_setzero_si512();
    v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, zero, 7));
    v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, zero, 6));
    v = _mm512_add_epi64(v, _mm512_alignr_epi64(v, zero, 4));
    v = _mm512_add_epi64(v, carry);
    carry = _mm512_permutexvar_epi64(_mm512_set1_epi64(7), v);
    return v;
}

}  // namespace zv::kernels

#else
namespace zv::kernels {
inline bool ifma_lanes() { return false; }
}  // namespace zv::kernels
#endif
