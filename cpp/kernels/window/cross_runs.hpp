// Two series: the exact numerators of runs of windows that share both grids (cross.hpp has the
// kernels and their road table). The values come as integers on the grids; the numerators
// w sum p^2 - (sum p)^2, w sum q^2 - (sum q)^2 and w sum p q - sum p sum q are computed exactly
// from sliding sums, in 64 and 128 bits where a run's range allows it and in wide sums where a
// long window's range passes that limit, and each is rounded once.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kernels/window/grids.hpp"

namespace zv::kernels {

// Whether the range of the integers q of a stretch's finite values x stays within lim; mid the
// middle of their range (0 for none).
inline bool within_range(const double* x, const int64_t* q, size_t len, double lim, int64_t& mid) {
    int64_t mn = INT64_MAX, mx = INT64_MIN;
    for (size_t k = 0; k < len; ++k) {
        const bool f = finite(x[k]);
        mn = f && q[k] < mn ? q[k] : mn;
        mx = f && q[k] > mx ? q[k] : mx;
    }
    if (mn > mx) return mid = 0, true;
    const uint64_t range = uint64_t(mx) - uint64_t(mn);
    mid = mn + int64_t(range / 2);
    return double(range) * (1.0 + 0x1p-50) <= lim;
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

// Sliding road, for a run of cnt windows sharing the grids 2^ga and 2^gb: the stretches' values
// as integers x and y on them, less centres ka and kb (the numerators do not depend on them):
// a finite value of each stretch, so that with the run's range within the range limit (or its
// values below 2^(54 - slack)) w |x - ka| < 2^63, the sums of w deviations fit 64 bits, w times
// the sums of their products stay below 2^126 and the numerators are exact in 128 bits; the
// sums slide modulo 2^64 and 2^128, which departing values leave exact. (Uncentred, a window of
// 1000 values near the top of a binade passes 2^63.) Below 512 values, with every |x| < 2^54,
// no centre is needed (Centred false: none taken).
template <bool Spreads, bool Units, bool Centred = false>
void cross_slide(const int64_t* x, const int64_t* y, size_t w, size_t cnt, int ga, int gb, double* NA, double* NB,
                 double* NAB, int64_t ka = 0, int64_t kb = 0) {
    if constexpr (!Centred) ka = kb = 0;
    const double sa2 = Units ? 1.0 : pow2(2 * ga), sb2 = Units ? 1.0 : pow2(2 * gb), sab = Units ? 1.0 : pow2(ga + gb);
    uint64_t s1a = 0, s1b = 0;
    u128 s2a = 0, s2b = 0, sxy = 0;
    // the pair k enters the sums (in) or leaves them: sums modulo 2^64 and 2^128, so leaving
    // adds the negatives
    auto step = [&](size_t k, auto in) ZV_INLINE {
        auto sign = [](auto v) ZV_INLINE { return decltype(in)::value ? v : decltype(v)(0) - v; };
        const int64_t xk = x[k] - ka, yk = y[k] - kb;
        s1a += sign(uint64_t(xk));
        s1b += sign(uint64_t(yk));
        sxy += sign(u128(i128(xk) * yk));
        if constexpr (Spreads) {
            s2a += sign(u128(i128(xk) * xk));
            s2b += sign(u128(i128(yk) * yk));
        }
    };
    for (size_t k = 0; k + 1 < w; ++k) step(k, std::true_type{});
    for (size_t j = 0; j < cnt; ++j) {
        step(j + w - 1, std::true_type{});
        cross_numerators<Spreads>(w, s1a, s1b, s2a, s2b, sxy, sa2, sb2, sab, NA[j], NB[j], NAB[j]);
        step(j, std::false_type{});
    }
}

// The wide sums of long windows whose runs' ranges pass the limit of the 64-bit sums, centred
// in the middle of each run's integers (grids.hpp: wide_range_limit): sums of deviations
// modulo 2^128, of their squares and products below 2^126, and the numerators w sum p q -
// sum p sum q in 192 bits, rounded once and scaled as cross_numerators scales them.
template <bool Spreads, bool Units>
void cross_slide_wide(const int64_t* x, const int64_t* y, size_t w, size_t cnt, int ga, int gb, double* NA,
                      double* NB, double* NAB, int64_t ka, int64_t kb) {
    const double sa2 = Units ? 1.0 : pow2(2 * ga), sb2 = Units ? 1.0 : pow2(2 * gb), sab = Units ? 1.0 : pow2(ga + gb);
    // w s - p q exactly, for sums s of products below 2^126 in magnitude and sums p, q
    auto numerator = [w](u128 s, u128 p, u128 q) {
        return l192_to_double(sub(mul_s128_u64_192(s, w), mul_s128_s128_192(p, q)));
    };
    // the sums, modulo 2^128, with the values at k entered (Sign 1) or taken out (Sign -1)
    u128 s1a = 0, s1b = 0, s2a = 0, s2b = 0, sxy = 0;
    auto move = [&](size_t k, auto sign) {
        const i128 xk = x[k] - ka, yk = y[k] - kb;
        auto to = [](u128& acc, i128 v) {
            if constexpr (decltype(sign)::value > 0)
                acc += u128(v);
            else
                acc -= u128(v);
        };
        to(s1a, xk);
        to(s1b, yk);
        to(sxy, xk * yk);
        if constexpr (Spreads) {
            to(s2a, xk * xk);
            to(s2b, yk * yk);
        }
    };
    using In = std::integral_constant<int, 1>;
    using Out = std::integral_constant<int, -1>;
    for (size_t k = 0; k + 1 < w; ++k) move(k, In{});
    for (size_t j = 0; j < cnt; ++j) {
        move(j + w - 1, In{});
        NAB[j] = numerator(sxy, s1a, s1b) * sab;
        if constexpr (Spreads) {
            NA[j] = numerator(s2a, s1a, s1a) * sa2;
            NB[j] = numerator(s2b, s1b, s1b) * sb2;
        }
        move(j, Out{});
    }
}

}  // namespace zv::kernels
