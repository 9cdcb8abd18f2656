// Position sums: the slope against time and the linearly weighted mean, from the exact
// N = alpha P + beta S of each window (P = sum k x_k, S = sum x_k), rounded once.
//
// Roads (each rounds the same exact N once):
//   road              data that takes it                       buys                   test rows (test_rolling)
//   one-word block    a block spanning at most 62 bits:        128-bit sliding sums   test_slope_and_wma_are_exact_numerators_
//                     prices                                                            rounded
//   split block       up to 124 bits: returns                  two 62-bit halves      test_slope_and_wma_are_exact_numerators_
//                                                              instead of expansions    rounded
//   wide sums         anything else (subnormals, wider         O(1) a window on any   test_weighted_sums_match_each_window_
//                     spans, values near the largest double)   input                    exactly, test_rolling_extremes,
//                     in windows of 20 or more, slid exactly                            test_window_sums_at_the_ends_of_
//                     in WideSums (wide.hpp)                                              the_range
//   exact window      the same in shorter windows, each from   correct everywhere     test_weighted_sums_match_each_window_
//                     its own values                                                    exactly, test_window_sums_at_the_
//                                                                                        ends_of_the_range
// Named in roads.hpp (pos_one_word, pos_split, pos_wide, pos_exact): test_window_roads has a row each.
#pragma once

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/window/counts.hpp"
#include "kernels/window/grids.hpp"
#include "kernels/window/wide.hpp"

namespace zv::kernels {

// A stretch as 64-bit integers: x = X 2^lsb exactly for every finite x (the others become 0;
// their windows are settled apart). The bounds are over the finite values only, so a window
// without such values meets them whenever its stretch does.
struct Fixed {
    int lsb = 0, top = 0;  // every finite |x| < 2^top
    uint64_t range = 0;    // largest X less smallest X
};

inline Fixed fixed_of(const FiniteSpan& sp) {
    Fixed f;
    if (sp.lsb != INT_MAX) f.lsb = sp.lsb, f.top = sp.top;  // zeros only: any grid, 2^0
    return f;
}

// False when a finite value is subnormal, the span passes 62 bits, or lsb < min_lsb or
// top > max_top.
inline bool to_fixed(const double* x, size_t len, const FiniteSpan& sp, std::vector<int64_t>& X, Fixed& f,
                     int min_lsb, int max_top) {
    f = fixed_of(sp);
    if (!sp.ok || f.top - f.lsb > 62 || f.lsb < min_lsb || f.top > max_top) return false;
    const double scale = pow2(-f.lsb);
    X.resize(len);
    int64_t mn = INT64_MAX, mx = INT64_MIN;
    if (!sp.bad) {
        for (size_t k = 0; k < len; ++k) {
            const int64_t v = int64_t(x[k] * scale);
            X[k] = v;
            mn = std::min(mn, v);
            mx = std::max(mx, v);
        }
        f.range = mx >= mn ? uint64_t(mx) - uint64_t(mn) : 0;
        return true;
    }
    for (size_t k = 0; k < len; ++k) {
        const bool fin = finite(x[k]);
        const int64_t v = int64_t((fin ? x[k] : 0.0) * scale);
        X[k] = v;
        mn = std::min(mn, fin ? v : INT64_MAX);
        mx = std::max(mx, fin ? v : INT64_MIN);
    }
    f.range = mx >= mn ? uint64_t(mx) - uint64_t(mn) : 0;
    return true;
}

// put(i, NaN) for every window of [i0, i1) holding NaN or an infinity (xs: the stretch from i0).
template <class Put>
void put_bad_windows(const double* xs, size_t w, size_t i0, size_t i1, const Put& put) {
    each_bad_window(w, i1 - i0, [&](size_t k) { return !finite(xs[k]); }, [&](size_t j) { put(i0 + j, kNaN, 1.0); });
}

// Sums weighted by the position in the window: N = alpha P + beta S, with S = sum x_k and
// P = sum k x_k over the window's values x_0 (oldest) .. x_{w-1}, exact and rounded once. In
// fixed point (a block's values as integers on its lowest bit's grid, every value on it; values
// of up to 124 bits split in two halves of 62) the sums slide exactly, modulo 2^128: moving the
// window gives S' = S - x_old + x_new and P' = P - S' + w x_new. Otherwise the sums slide in
// WideSums, or each short window's N is an exact expansion of its own products (in a WideSum
// where a value is near the top of the range and a product could overflow). Every road rounds
// the same exact number once, so the result depends on the window's values alone: not on its
// place in the vector, on what came before it or on the road a block takes. put(i, N, scale)
// gets the rounded N (NaN for a window holding NaN or an infinity, left to the caller's own
// rule) and a power of two to scale the result by (an N past the largest double is taken
// times 2^-128, so that it stays finite). Given a divisor den (an integer below 2^53; 0 for
// none), put gets N / den rounded once instead (a weighted mean, at any magnitude), and the
// fixed roads take only blocks where it is normal.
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
                          size_t i1, const Put& put, std::vector<int64_t>& X, const FiniteSpan& sp) {
    const size_t len = i1 - i0 + w - 1;
    Fixed f;
    // a quotient is at least 2^lsb / den: normal, so that scaling it back is exact
    const int min_lsb = den ? -1022 + bit_width(den) + 1 : -1022;
    if (!to_fixed(x + i0, len, sp, X, f, min_lsb, 1000 - 3 * bit_width(w))) return false;
    // |N| below 2^126: within the range (Centred) or the largest magnitude, below 2^(top - lsb)
    const u128 bound = Centred ? u128(f.range) : u128(1) << (f.top - f.lsb);
    if (w >= (size_t(1) << 30) || (u128(w) * w * bound >> 124) != 0) return false;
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
        put(i0 + j, (den ? quotient_once(i128(ua * P + ub * u128(S)), den, rden)
                         : s128_to_double(i128(ua * P + ub * u128(S)))) * back, 1.0);
        if (++j == i1 - i0) break;
        const int64_t xn = v[j + w - 1];
        S += xn - i128(v[j - 1]);
        P += uw * u128(i128(xn)) - u128(S);
    }
    if (sp.bad) put_bad_windows(x + i0, w, i0, i1, put);
    return true;
}

// The same for values of up to 124 bits, each split exactly into a high part on the grid
// 2^G (G = top - 62) and the rest on the lowest bit's grid, x = h 2^G + l 2^lsb, both of 62
// bits: two pairs of sums slide as above, and N = N_h 2^(G - lsb) + N_l is put together in 256
// bits. (h is x / 2^G rounded, so x - h 2^G is exact by Sterbenz's lemma.)
template <bool Centred, class Put>
bool split_position_block(const double* x, size_t w, int64_t alpha, int64_t beta, uint64_t den, size_t i0,
                          size_t i1, const Put& put, std::vector<int64_t>& H, std::vector<int64_t>& L,
                          const FiniteSpan& sp) {
    const size_t len = i1 - i0 + w - 1;
    const Fixed f = fixed_of(sp);
    const int min_lsb = den ? -1022 + bit_width(den) + 1 : -1022;
    if (!sp.ok || f.top - f.lsb > 124 || f.top - f.lsb <= 62 || f.lsb < min_lsb ||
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
        const i128 Nh = i128(ua * Ph + ub * u128(Sh)), Nl = i128(ua * Pl + ub * u128(Sl));
        const U256 N = add(mul_s128(Nh, shift), u256(Nl));
        put(i0 + j, (den ? quotient_once(N, den, rden) : s256_to_double(N)) * back, 1.0);
        if (++j == i1 - i0) break;
        const int64_t hn = vh[j + w - 1], ln = vl[j + w - 1];
        Sh += hn - i128(vh[j - 1]);
        Sl += ln - i128(vl[j - 1]);
        Ph += uw * u128(i128(hn)) - u128(Sh);
        Pl += uw * u128(i128(ln)) - u128(Sl);
    }
    if (sp.bad) put_bad_windows(x + i0, w, i0, i1, put);
    return true;
}

// put(i, ...) for an exact N held in a WideSum: N over den rounded once when den, else N
// rounded once, or where that overflows, N 2^-128 rounded once with the scale 2^128 (so that
// the caller's quotient of it stays finite; below the overflow both give the same bits).
template <class Put>
void put_wide(size_t i, const WideSum& N, uint64_t den, const Put& put) {
    if (den) return put(i, N.mean(den), 1.0);
    const double r = N.sum();
    if (finite(r))
        put(i, r, 1.0);
    else
        put(i, N.template sum<128>(), 0x1p128);
}

// The exact window's numbers for the windows [i0, i1), slid: S = sum x_k and P = sum k x_k in
// WideSums (P_(i+1) = P_i - S_i + x_i + (w - 1) x_(i+w)), then N = alpha P + beta S, exact
// whatever the values' sizes, rounded once by put_wide: O(1) a window on any input.
template <class Put>
void wide_position_windows(const double* x, size_t w, int64_t alpha, int64_t beta, uint64_t den, size_t i0,
                           size_t i1, const Put& put) {
    WideSum S, P, N;
    size_t bad = 0;
    S.clear(), P.clear();
    for (size_t k = 0; k < w; ++k) {
        const double v = x[i0 + k];
        bad += !finite(v);
        if (finite(v)) S.add(v, 1), P.add(v, 1, k);
    }
    for (size_t i = i0;;) {
        if (bad) {
            put(i, kNaN, 1.0);
        } else {
            N.clear();
            N.add_sum(P, alpha);
            N.add_sum(S, beta);
            put_wide(i, N, den, put);
        }
        if (++i == i1) break;
        const double out = x[i - 1], in = x[i + w - 1];
        bad += !finite(in) - !finite(out);
        P.add_sum(S, -1);
        if (finite(out)) P.add(out, 1), S.add(out, -1);
        if (finite(in)) P.add(in, 1, w - 1), S.add(in, 1);
    }
}

template <bool Centred, class Put>
void position_sums(const double* x, size_t n, size_t w, int64_t alpha, int64_t beta, uint64_t den, const Put& put) {
    const size_t m = n - w + 1;
    const size_t block = std::max<size_t>(2048, 8 * w);
    std::vector<int64_t> X, X2;
    ExactSum T, r, t;
    WideSum N;
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block);
        const FiniteSpan sp = finite_span(x + i0, i1 - i0 + w - 1);
        if (!road_off(Road::pos_one_word) &&
            fixed_position_block<Centred>(x, w, alpha, beta, den, i0, i1, put, X, sp)) {
            taken(Road::pos_one_word);
            continue;
        }
        if (!road_off(Road::pos_split) &&
            split_position_block<Centred>(x, w, alpha, beta, den, i0, i1, put, X, X2, sp)) {
            taken(Road::pos_split);
            continue;
        }
        if (w >= 20 && !road_off(Road::pos_wide)) {  // shorter windows cost less each from their own values
            taken(Road::pos_wide);
            wide_position_windows(x, w, alpha, beta, den, i0, i1, put);
            continue;
        }
        taken(Road::pos_exact);
        for (size_t i = i0; i < i1; ++i) {
            bool all_finite = true;
            for (size_t k = i; k < i + w; ++k) all_finite &= finite(x[k]);
            if (!all_finite) {
                put(i, kNaN, 1.0);
                continue;
            }
            double top = 0.0, low = kInf;  // the largest magnitude, and the smallest but zero
            for (size_t k = i; k < i + w; ++k) {
                const double a = std::fabs(x[k]);
                top = std::max(top, a);
                low = std::min(low, a == 0.0 ? kInf : a);
            }
            if (top >= 0x1p900) {  // products that can overflow
                // the values times 2^-128, exact while each stays normal: N 2^-128 rounded once,
                // and that times 2^128 where it is normal (the bits of N rounded once)
                if (low >= 0x1p-894) {
                    T.clear();
                    for (size_t k = 0; k < w; ++k) T.add_product(double(alpha * int64_t(k) + beta), x[i + k] * 0x1p-128);
                    const double s = den ? exact_quotient(T, double(den), r, t) : T.round();
                    if (std::fabs(s) >= 0x1p-1022) {
                        if (den || !finite(s * 0x1p128))
                            put(i, s, 0x1p128);
                        else
                            put(i, s * 0x1p128, 1.0);
                        continue;
                    }
                }
                // else N in fixed point
                N.clear();
                for (size_t k = 0; k < w; ++k) {
                    const int64_t c = alpha * int64_t(k) + beta;
                    N.add(x[i + k], c < 0 ? -1 : 1, uint64_t(c < 0 ? -c : c));
                }
                put_wide(i, N, den, put);
                continue;
            }
            T.clear();
            for (size_t k = 0; k < w; ++k) T.add_product(double(alpha * int64_t(k) + beta), x[i + k]);
            put(i, den ? exact_quotient(T, double(den), r, t) : T.round(), 1.0);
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
// with a NaN or infinities of both signs, otherwise the infinity's sign - from running counts
// of each, one pass after the sums and only when the values hold one, so O(1) a window (windows
// of up to 64 values are read again instead).
// Accuracy: half an ulp (correctly rounded), for windows of up to 2^26 values.
inline void rolling_wma(const double* x, size_t n, size_t w, double* out) {
    const uint64_t den = uint64_t(w) * (uint64_t(w) + 1) / 2;
    const bool once = den < (uint64_t(1) << 53);  // windows of up to 2^26 values (the divisor exact)
    const double dden = double(den);
    position_sums<false>(x, n, w, 1, 1, once ? den : 0,
                         [=](size_t i, double u, double sc) { out[i] = (once ? u : u / dden) * sc; });
    if (!any_not_finite(x, n)) return;
    auto settle = [](bool nan, bool pos, bool neg) { return nan || (pos && neg) ? kNaN : pos ? HUGE_VAL : -HUGE_VAL; };
    if (w <= 64) {  // a short window's values are read again at less cost than a count of every value
        for (size_t i = 0; i + w <= n; ++i) {
            if (out[i] == out[i]) continue;
            bool nan = false, pos = false, neg = false;
            for (size_t k = i; k < i + w; ++k) nan |= x[k] != x[k], pos |= x[k] == HUGE_VAL, neg |= x[k] == -HUGE_VAL;
            out[i] = settle(nan, pos, neg);
        }
        return;
    }
    // the counts of NaN, +inf and -inf in a window, as fields of 42 bits of one sum
    constexpr int kPos = 42, kNeg = 84;
    const u128 field = (u128(1) << kPos) - 1;
    auto kinds = [](double v) { return u128(v != v) | u128(v == HUGE_VAL) << kPos | u128(v == -HUGE_VAL) << kNeg; };
    each_window_sum<u128>(x, n, w, kinds, [=](size_t i, u128 c) {
        if (c != 0) out[i] = settle((c & field) != 0, (c >> kPos & field) != 0, (c >> kNeg) != 0);
    });
}

}  // namespace zv::kernels
