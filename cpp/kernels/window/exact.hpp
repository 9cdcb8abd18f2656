// Exact integers: 128-, 192- and 256-bit arithmetic, values as integers on a grid 2^g, conversions
// back to doubles rounded once (to nearest, ties to even), and Shewchuk's exact sums of doubles.
//
// The window kernels turn each window's values into integers on its grid (grids.hpp chooses
// it), sum them and their powers and products exactly, and round each result once from the
// exact integer; these are the integers and the single roundings. No result depends on the
// processor copy: integer arithmetic is exact, and each conversion is one IEEE rounding.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kernels/window/lanes.hpp"

namespace zv::kernels {

using i128 = __int128;
using u128 = unsigned __int128;

// 2^e for -1022 <= e <= 1023.
inline double pow2(int e) {
    const uint64_t b = uint64_t(e + 1023) << 52;
    double d;
    std::memcpy(&d, &b, sizeof d);
    return d;
}

// w d modulo 2^64, read back as signed: the product of a count and an integer that may pass 2^63
// (a value that is not finite, entered as an integer far from the others), without the undefined
// behaviour of a signed overflow; below 2^63 in magnitude it is the product itself.
[[gnu::always_inline]] inline int64_t wrapping_mul(size_t w, int64_t d) {
    return int64_t(uint64_t(w) * uint64_t(d));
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

// u rounded to the nearest double, ties to even, for u < 2^64: converted signed (the one
// conversion every copy has in one instruction), halved first when 2^63 or more, the bit the
// halving drops kept as a sticky bit far below the rounding position.
[[gnu::always_inline]] inline double u64_to_double(uint64_t u) {
    return int64_t(u) >= 0 ? double(int64_t(u)) : double(int64_t((u >> 1) | (u & 1))) * 2.0;
}

// u rounded to the nearest double, ties to even, for u of at least 2^64: its top 64 bits, halved
// into a signed conversion, with every bit below them folded into the lowest as a sticky bit (far
// below the rounding position), converted once and scaled back.
[[gnu::always_inline]] inline double u128_to_double_big(uint64_t h, uint64_t l) {
    const int z = __builtin_clzll(h);
    const uint64_t top = (h << z) | ((l >> 1) >> (63 - z)), rest = l << z;
    const uint64_t sticky = (top & 1) | uint64_t(rest != 0);
    return double(int64_t((top >> 1) | sticky)) * pow2(65 - z);
}

// u rounded to the nearest double, ties to even, for any u.
[[gnu::always_inline]] inline double u128_to_double(u128 u) {
    const uint64_t h = uint64_t(u >> 64), l = uint64_t(u);
    return h == 0 ? u64_to_double(l) : u128_to_double_big(h, l);
}

// v rounded to the nearest double, ties to even, for any v.
inline double s128_to_double(i128 v) {
    const double m = u128_to_double(v < 0 ? -u128(v) : u128(v));
    return v < 0 ? -m : m;
}

// v rounded to the nearest integer, ties to even, for |v| < 2^62 (a double of 2^52 or more is
// an integer already; below that, adding and taking away 2^52 rounds in the current mode,
// which is to nearest).
[[gnu::always_inline]] inline double round_to_integer(double v) {
    const double c = std::copysign(0x1p52, v);
    return std::fabs(v) < 0x1p52 ? (v + c) - c : v;
}

template <class V, class B>
[[gnu::always_inline]] inline V round_to_integer_lanes(V v) {
    const B sign = (B)v & (B{} + (long long)0x8000000000000000ULL);
    const V c = (V)((B)splat<V>(0x1p52) | sign);
    const V a = (V)((B)v & (B{} + 0x7fffffffffffffffLL));
    const V r = (v + c) - c;
    return a < 0x1p52 ? r : v;
}

// Shewchuk's exact partial sums; the result rounded once (ties to even), as Python's math.fsum:
// for the windows no integer road takes (values too far apart in scale for 128 bits).
class ExactSum {
public:
    void clear() { p_.clear(); }
    void add(double x) {
        size_t k = 0;
        for (double y : p_) {
            if (std::fabs(x) < std::fabs(y)) std::swap(x, y);
            const double hi = x + y, lo = y - (hi - x);
            if (lo != 0.0) p_[k++] = lo;
            x = hi;
        }
        p_.resize(k);
        p_.push_back(x);
    }
    // a * b exactly: its rounded product and the remainder fma recovers (exact barring underflow).
    void add_product(double a, double b) {
        const double h = a * b;
        add(h);
        add(std::fma(a, b, -h));
    }
    // The exact sum rounded to nearest.
    double round() const {
        size_t n = p_.size();
        if (n == 0) return 0.0;
        double hi = p_[--n], lo = 0.0;
        while (n > 0) {
            const double x = hi, y = p_[--n];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0.0) break;
        }
        // a remainder of exactly half an ulp is settled by the sign of the partials below it
        if (n > 0 && ((lo < 0.0 && p_[n - 1] < 0.0) || (lo > 0.0 && p_[n - 1] > 0.0))) {
            const double y = lo * 2.0, x = hi + y;
            if (y == x - hi) hi = x;
        }
        return hi;
    }

    // the nonoverlapping partials whose sum is exact, smallest first
    const std::vector<double>& parts() const { return p_; }

private:
    std::vector<double> p_;
};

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

// a, not negative, rounded to the nearest double (ties to even): the top two limbs that are
// not both zero, everything below them a sticky bit far below the rounding position.
[[gnu::always_inline]] inline double u256_to_double(const U256& a) {
    if (a.l[3] != 0) return u128_to_double_big(a.l[3], a.l[2] | uint64_t((a.l[1] | a.l[0]) != 0)) * 0x1p128;
    if (a.l[2] != 0) return u128_to_double_big(a.l[2], a.l[1] | uint64_t(a.l[0] != 0)) * 0x1p64;
    return u128_to_double((u128(a.l[1]) << 64) | a.l[0]);
}

// a, read as a signed 256-bit integer, rounded to the nearest double (ties to even).
[[gnu::always_inline]] inline double s256_to_double(const U256& a) {
    return int64_t(a.l[3]) < 0 ? -u256_to_double(sub(U256{{0, 0, 0, 0}}, a)) : u256_to_double(a);
}

[[gnu::always_inline]] inline U256 u256(u128 v) { return {{uint64_t(v), uint64_t(v >> 64), 0, 0}}; }

// a b exactly, for unsigned 128-bit a and b: each partial product takes one 64-bit carry-in as
// it is formed, so no sum can overflow and the compiler keeps the chain in registers.
[[gnu::always_inline]] inline U256 mul_wide(u128 a, u128 b) {
    const uint64_t a0 = uint64_t(a), a1 = uint64_t(a >> 64), b0 = uint64_t(b), b1 = uint64_t(b >> 64);
    const u128 p00 = u128(a0) * b0;
    const u128 m1 = u128(a0) * b1 + uint64_t(p00 >> 64);
    const u128 m2 = u128(a1) * b0 + uint64_t(m1);
    const u128 high = u128(a1) * b1 + uint64_t(m1 >> 64) + uint64_t(m2 >> 64);
    return {{uint64_t(p00), uint64_t(m2), uint64_t(high), uint64_t(high >> 64)}};
}


// a b exactly, for a signed 128-bit a and a signed 64-bit b with |a| < 2^127.
[[gnu::always_inline]] inline U256 mul_s128(i128 a, int64_t b) {
    const u128 ua = a < 0 ? -u128(a) : u128(a);
    const uint64_t ub = b < 0 ? 0 - uint64_t(b) : uint64_t(b);
    const u128 p0 = u128(uint64_t(ua)) * ub, p1 = u128(uint64_t(ua >> 64)) * ub + (p0 >> 64);
    const U256 r = {{uint64_t(p0), uint64_t(p1), uint64_t(p1 >> 64), 0}};
    return (a < 0) != (b < 0) ? sub(U256{{0, 0, 0, 0}}, r) : r;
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
    const uint64_t b = uint64_t(v);
    const u128 p0 = u128(uint64_t(a)) * b, p1 = u128(uint64_t(a >> 64)) * b + uint64_t(p0 >> 64);
    const u128 top = p1 - (a & u128(i128(v >> 63)));  // bits 64 and up, less a 2^64 when v < 0
    return {{uint64_t(p0), uint64_t(top), uint64_t(top >> 64)}};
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
// Products modulo 2^192 and 2^256 for the wide sums of long windows, each a fixed chain of 64-bit
// multiplies. A signed 128-bit factor comes as its two's complement u: read unsigned it is
// a + 2^128 when negative, and the extra term is taken away from the limbs it reaches.

// a v modulo 2^192, for a signed a (as u) and v not negative.
[[gnu::always_inline]] inline L192 mul_s128_u64_192(u128 a, uint64_t v) {
    const u128 p0 = u128(uint64_t(a)) * v, p1 = u128(uint64_t(a >> 64)) * v + uint64_t(p0 >> 64);
    const uint64_t m = uint64_t(int64_t(a >> 64) >> 63);
    return {{uint64_t(p0), uint64_t(p1), uint64_t(p1 >> 64) - (v & m)}};
}

// a b modulo 2^192, for signed a and b (as u).
[[gnu::always_inline]] inline L192 mul_s128_s128_192(u128 a, u128 b) {
    const U256 p = mul_wide(a, b);
    const uint64_t ma = uint64_t(int64_t(a >> 64) >> 63), mb = uint64_t(int64_t(b >> 64) >> 63);
    return {{p.l[0], p.l[1], p.l[2] - (uint64_t(b) & ma) - (uint64_t(a) & mb)}};
}

// a v modulo 2^192.
[[gnu::always_inline]] inline L192 mul_l192_u64(const L192& a, uint64_t v) {
    const u128 p0 = u128(a.l[0]) * v, p1 = u128(a.l[1]) * v + uint64_t(p0 >> 64);
    return {{uint64_t(p0), uint64_t(p1), a.l[2] * v + uint64_t(p1 >> 64)}};
}

// a b exactly (below 2^256), for a not negative. (b below 2^64, the usual case, skips the
// multiplies of its high half.)
[[gnu::always_inline]] inline U256 mul_l192_u128_256(const L192& a, u128 b) {
    const uint64_t b0 = uint64_t(b), b1 = uint64_t(b >> 64);
    const u128 p0 = u128(a.l[0]) * b0, p1 = u128(a.l[1]) * b0 + uint64_t(p0 >> 64),
               p2 = u128(a.l[2]) * b0 + uint64_t(p1 >> 64);
    if (b1 == 0) return {{uint64_t(p0), uint64_t(p1), uint64_t(p2), uint64_t(p2 >> 64)}};
    const u128 q1 = u128(a.l[0]) * b1 + uint64_t(p1), q2 = u128(a.l[1]) * b1 + uint64_t(p2) + uint64_t(q1 >> 64);
    return {{uint64_t(p0), uint64_t(q1), uint64_t(q2), uint64_t(p2 >> 64) + a.l[2] * b1 + uint64_t(q2 >> 64)}};
}

// a b modulo 2^256, for b not negative.
[[gnu::always_inline]] inline U256 mul_u256_u128_lo(const U256& a, u128 b) {
    const uint64_t b0 = uint64_t(b), b1 = uint64_t(b >> 64);
    const u128 p0 = u128(a.l[0]) * b0, p1 = u128(a.l[1]) * b0 + uint64_t(p0 >> 64),
               p2 = u128(a.l[2]) * b0 + uint64_t(p1 >> 64);
    if (b1 == 0) return {{uint64_t(p0), uint64_t(p1), uint64_t(p2), a.l[3] * b0 + uint64_t(p2 >> 64)}};
    const u128 q1 = u128(a.l[0]) * b1 + uint64_t(p1), q2 = u128(a.l[1]) * b1 + uint64_t(p2) + uint64_t(q1 >> 64);
    return {{uint64_t(p0), uint64_t(q1), uint64_t(q2),
             a.l[3] * b0 + uint64_t(p2 >> 64) + a.l[2] * b1 + uint64_t(q2 >> 64)}};
}

// Signed integers modulo 2^(64 N), least significant limb first, for the numerators of long
// windows (a fourth moment of 5000 values passes 256 bits): two's complement, so sums,
// differences and the low limbs of products are those of the signed values, and a numerator
// whose true value lies within the width comes out exact however wide its terms were.
template <size_t N>
struct Limbs {
    uint64_t l[N];
};

// v (k limbs, signed when sign) widened to N limbs.
template <size_t N, size_t K>
[[gnu::always_inline]] inline Limbs<N> widen(const uint64_t (&v)[K], bool sign = true) {
    static_assert(K <= N);
    const uint64_t f = sign && int64_t(v[K - 1]) < 0 ? ~uint64_t(0) : 0;
    Limbs<N> r;
    for (size_t k = 0; k < N; ++k) r.l[k] = k < K ? v[k] : f;
    return r;
}

// a b modulo 2^(64 N), for b not negative and below 2^128.
template <size_t N>
[[gnu::always_inline]] inline Limbs<N> mul_limbs(const Limbs<N>& a, u128 b) {
    const uint64_t b0 = uint64_t(b), b1 = uint64_t(b >> 64);
    Limbs<N> r;
    uint64_t c = 0;
    for (size_t k = 0; k < N; ++k) {
        const u128 t = u128(a.l[k]) * b0 + c;
        r.l[k] = uint64_t(t);
        c = uint64_t(t >> 64);
    }
    if (b1 != 0) {
        c = 0;
        for (size_t k = 1; k < N; ++k) {
            const u128 t = u128(a.l[k - 1]) * b1 + r.l[k] + c;
            r.l[k] = uint64_t(t);
            c = uint64_t(t >> 64);
        }
    }
    return r;
}

// a, read as signed, rounded to the nearest double (ties to even): its top two limbs that are not
// both zero, everything below them a sticky bit far below the rounding position.
template <size_t N>
[[gnu::always_inline]] inline double limbs_to_double(Limbs<N> a) {
    const bool neg = int64_t(a.l[N - 1]) < 0;
    if (neg) a = sub_limbs(Limbs<N>{}, a);
    size_t k = N - 1;
    while (k > 1 && a.l[k] == 0) --k;
    double r;
    if (k == 1) {
        r = u128_to_double((u128(a.l[1]) << 64) | a.l[0]);
    } else {
        uint64_t sticky = 0;
        for (size_t i = 0; i + 1 < k; ++i) sticky |= a.l[i];
        r = u128_to_double_big(a.l[k], a.l[k - 1] | uint64_t(sticky != 0)) * pow2(64 * int(k - 1));
    }
    return neg ? -r : r;
}

// ---------------------------------------------------------------------------------------------
// Values as integers on a grid

// x / 2^g as integers (rounded to nearest, ties to even, when Round; otherwise every value is a
// multiple of 2^g and converts exactly), 0 for values that are not finite; mn and mx the least
// and greatest integer of a finite value (mn > mx for none). 2^-g is applied in two exact steps when
// it is not a double (g below -1022). room: how many values x holds from xs on; where it
// allows, the last few values are converted a vector at a time too (xi has room for 7 more), those
// beyond len made finite and bounded first, as they may be anything, and left out of mn and mx.
// The least and greatest are taken before the conversion, which keeps order and is exact; a
// caller that needs neither (Bounds false) leaves mn and mx unset and saves their upkeep.
template <bool Bad, bool Round, class C, bool Bounds = true>
[[gnu::always_inline]] inline void grid_integers(const double* xs, size_t len, size_t room, int g, int64_t* xi,
                                                 int64_t& mn, int64_t& mx) {
    using V = typename C::Vec;
    using B = typename C::Bits;
    constexpr size_t L = lanes_of<V>;
    const int e1 = std::min(-g, 1000);
    const double s1 = pow2(e1), s2 = pow2(-g - e1);
    V vmn = splat<V>(kInf), vmx = splat<V>(-kInf);
    V lane;
    for (size_t l = 0; l < L; ++l) lane[l] = double(l);
    auto some = [&](size_t k, bool tail) ZV_INLINE {
        const V v = load_vec<V>(xs + k);
        V sv = (Bad || tail ? finite_or_zero_lanes<V, B>(v) : v) * s1 * s2;
        if (tail) {
            sv = sv < -0x1p62 ? splat<V>(-0x1p62) : sv;
            sv = sv > 0x1p62 ? splat<V>(0x1p62) : sv;
        }
        if constexpr (Round) sv = round_to_integer_lanes<V, B>(sv);
        store_vec(xi + k, to_int_lanes<C, V, B>(sv));
        if constexpr (!Bounds) return;
        B keep = lane < double(tail ? len - k : L);
        if (Bad) keep &= finite_lanes<V, B>(v);
        const V lo = keep ? sv : splat<V>(kInf), hi = keep ? sv : splat<V>(-kInf);
        vmn = lo < vmn ? lo : vmn;
        vmx = hi > vmx ? hi : vmx;
    };
    size_t k = 0;
    for (; k + L <= len; k += L) some(k, false);
    const bool tail = k < len && k + L <= room;
    if (tail) some(k, true);
    if constexpr (Bounds) {
        double dmn = kInf, dmx = -kInf;
        for (size_t l = 0; l < L; ++l) dmn = std::min(dmn, double(vmn[l])), dmx = std::max(dmx, double(vmx[l]));
        mn = dmn == kInf ? INT64_MAX : int64_t(dmn);
        mx = dmx == -kInf ? INT64_MIN : int64_t(dmx);
    }
    if (tail) return;
    for (; k < len; ++k) {
        const bool f = !Bad || finite(xs[k]);
        double sv = (f ? xs[k] : 0.0) * s1 * s2;
        if constexpr (Round) sv = round_to_integer(sv);
        const int64_t c = int64_t(sv);
        xi[k] = c;
        if constexpr (Bounds) {
            mn = std::min(mn, f ? c : INT64_MAX);
            mx = std::max(mx, f ? c : INT64_MIN);
        }
    }
}

// x[0 .. len) as integers on the grid 2^g (NaN and infinities as 0): rounded to it, or
// truncated when every value lies on it (exactly).
inline void grid_ints(const double* x, size_t len, int g, bool round, int64_t* out) {
    on_copy([&](auto c) ZV_INLINE {
        using C = decltype(c);
        int64_t mn, mx;  // not taken
        round ? grid_integers<true, true, C, false>(x, len, len, g, out, mn, mx)
              : grid_integers<true, false, C, false>(x, len, len, g, out, mn, mx);
    });
}

}  // namespace zv::kernels
