// Sliding-window kernels over one value vector: every full window of w consecutive values,
// oldest first, reduced to one value; output j belongs to the window ending at input j + w - 1.
//
// Every result is a function of its window's values alone: the same values give the same bits
// wherever the window sits, whatever came before it and however a caller cuts the vector.
// Sums are exact running sums rounded once per window; weighted sums and products reduce each
// window in one fixed order; extremes, counts and ranks only compare. Callers guarantee
// 1 <= w <= n and an output buffer of n - w + 1 values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "kernels/fixed_point.hpp"
#include "kernels/nan.hpp"

namespace zv::kernels {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// Sums and averages
//
// A window's sum is the exact sum of its values rounded once, so it cannot depend on where the
// window sits or on what came before it. The running sum is kept exactly as two doubles
// (hi + lo, hi = the rounded sum) by error-free additions; every step checks that no rounding
// was left over. A step that did round (values too far apart in magnitude for two doubles, NaN
// or an infinity) hands its window to window_exact_sum, which sums the window's own values
// exactly, and the running sum starts again from that window.

// (s, e) with s + e == a + b exactly, s = fl(a + b). V is double or a vector of doubles.
template <class V>
[[gnu::always_inline]] inline void two_sum(V a, V b, V& s, V& e) {
    s = a + b;
    const V bb = s - a;
    e = (a - (s - bb)) + (b - bb);
}

// Shewchuk's exact partial sums; the result rounded once (ties to even), as Python's math.fsum.
// Returns false when the values are not all finite or the exact sum overflows.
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
    bool finite() const {
        for (double v : p_)
            if (!(v - v == 0.0)) return false;
        return true;
    }

    // the nonoverlapping partials whose sum is exact, smallest first
    const std::vector<double>& parts() const { return p_; }

private:
    std::vector<double> p_;
};

// Sum of x[i .. i + w) rounded once. When the exact sum is hi + lo for doubles hi = fl(sum) and
// lo, returns true with both (the running sum can go on from there). Windows holding NaN or an
// infinity follow IEEE addition (NaN, or the infinity of the window's infinities' sign).
inline bool window_exact_sum(const double* x, size_t w, ExactSum& acc, double& hi, double& lo) {
    bool finite = true;
    double naive = 0.0;
    for (size_t k = 0; k < w; ++k) {
        finite &= x[k] - x[k] == 0.0;
        naive += x[k];
    }
    if (finite) {
        acc.clear();
        for (size_t k = 0; k < w; ++k) acc.add(x[k]);
        if (acc.finite()) {
            hi = acc.round();
            acc.add(-hi);
            lo = acc.round();
            acc.add(-lo);
            return std::isfinite(hi) && acc.round() == 0.0 && acc.finite();
        }
        // the exact sum overflows: an infinity of its sign
        hi = naive;
        lo = 0.0;
        return false;
    }
    // NaN and infinities absorb every finite value: the IEEE sum does not depend on the order
    hi = naive;
    lo = 0.0;
    return false;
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

// The exact sum held by s over an integer d < 2^53, rounded once: from the rounded quotient,
// a step to a neighbour while the exact remainder s - q d reaches past half the step (ties to
// even). The remainder's products are exact (fma), so are its comparisons. r and t: scratch.
inline double exact_quotient(const ExactSum& s, double d, ExactSum& r, ExactSum& t) {
    double q = s.round() / d;
    if (!std::isfinite(q)) return q;
    r = s;
    r.add_product(-q, d);
    auto beyond = [&](double step) {  // the sign of 2 r - d step
        t.clear();
        for (double v : r.parts()) t.add(2.0 * v);
        t.add(-d * step);
        return t.round();
    };
    for (;;) {
        uint64_t b;
        std::memcpy(&b, &q, sizeof b);
        const bool odd = b & 1;
        const double up = std::nextafter(q, HUGE_VAL) - q, down = q - std::nextafter(q, -HUGE_VAL);
        const double a = beyond(up);
        if (a > 0.0 || (a == 0.0 && odd)) {
            r.add_product(-up, d);
            q += up;
            continue;
        }
        const double c = beyond(-down);
        if (c < 0.0 || (c == 0.0 && odd)) {
            r.add_product(down, d);
            q -= down;
            continue;
        }
        return q;
    }
}

// The exact sum hi + lo (hi its rounded value) over the integer d, rounded once: by the
// remainder when it is exact and its quotient stays within the finer spacing about q (no
// midpoint but the nearest two in reach, and those are powers of two), else exactly.
inline double mean_of_pair(double hi, double lo, double d, ExactSum& r, ExactSum& t) {
    const double q = hi / d;
    if (lo == 0.0 || !std::isfinite(q)) return q;  // the sum is a double: one division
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

typedef double Dbl4 __attribute__((vector_size(32)));
typedef long long Bits4 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline Dbl4 load4(const double* p) {
    Dbl4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Windows [i0, i1) summed exactly in fixed point: every finite value of the stretch an integer
// multiple of 2^lsb, the window sums exact integers below 2^105, each rounded once. Values that
// are not finite count as 0 there, and their windows are then settled by counts: NaN with a NaN
// or both infinities, else the infinity (the finite values, below 2^1020 in total, cannot
// overflow the IEEE sum). False, with nothing written, when a finite value is subnormal or the
// values lie too far apart for 105 bits.
//
// Each value is converted once into prefix sums modulo 2^64 and a window's sum is the
// difference of two, exact as it fits. Values of up to 63 - bit_width(w) bits take one such
// integer; wider ones (returns: small values carry low bits far below the large ones' top) are
// split exactly at 2^(lsb + 53) into a high and a low integer with prefix sums of their own,
// and a window's sum H 2^53 + L is rounded once from the 53-bit halves of that exact sum.
// A mean is the sum's integer over w rounded once (quotient_remainder), then scaled back: the
// caller sees to it that the sums stay below 2^104 and the means normal.
template <bool Mean, bool Bad, bool Wide>
[[gnu::always_inline]] inline bool fixed_sums_body(const double* x, size_t w, size_t i0, size_t i1,
                                                   double* __restrict out, std::vector<uint64_t>& prefix,
                                                   const FiniteSpan& sp) {
    const size_t len = i1 - i0 + w - 1;
    const double dw = double(w), rw = 1.0 / dw;
    const int bw = bit_width(w);
    const double* xs = x + i0;
    const double back = pow2(sp.lsb);  // the sums are normal numbers: scaling back is exact
    const double scale = pow2(-sp.lsb);
    auto val = [](Dbl8 v) ZV_INLINE { return Bad ? finite_or_zero8(v) : v; };
    // a + b = hi + lo exactly, for a = 0 or |a| above every b (Dekker's fast two-sum)
    auto split_sum = [](Dbl8 a, Dbl8 b, Dbl8& hi, Dbl8& lo) ZV_INLINE {
        hi = a + b;
        lo = b - (hi - a);
    };
    auto val1 = [](double v) ZV_INLINE { return Bad ? finite_or_zero(v) : v; };
    // sum_at(i, hi, lo): the exact sums of the eight windows from i as hi + lo, hi rounded (lo
    // only for a mean); the integers are below 2^105, so every quotient below is near.
    auto finish = [&](double* o, size_t i0, size_t i1, const auto& sum_at) ZV_INLINE {
        size_t i = i0;
        Dbl8 hi, lo;
        for (; i + 8 <= i1; i += 8) {
            sum_at(i, hi, lo);
            if constexpr (Mean) {
                const Dbl8 q = div8<Wide>(hi, dw, rw, true);
                const Dbl8 r = quotient_remainder(hi, lo, q, dw);
                store_vec(o + i, (q + div8<Wide>(r, dw, rw, true)) * back);
            } else {
                store_vec(o + i, hi * back);
            }
        }
        for (; i < i1; ++i) {
            sum_at(i, hi, lo);  // lane 0: the window starting at i
            if constexpr (Mean) {
                const double q = hi[0] / dw;
                o[i] = (q + quotient_remainder(hi[0], lo[0], q, dw) / dw) * back;
            } else {
                o[i] = hi[0] * back;
            }
        }
    };
    if (sp.top - sp.lsb + bw <= 63) {
        prefix.resize(len + 1 + 8);
        uint64_t* p = prefix.data();
        p[0] = 0;
        size_t k = 0;
        I64x8 carry = I64x8{};
        for (; k + 8 <= len; k += 8)
            store_vec(p + 1 + k, running_sum8(__builtin_convertvector(val(load_vec<Dbl8>(xs + k)) * scale, I64x8), carry));
        uint64_t a = uint64_t(carry[0]);
        for (; k < len; ++k) p[k + 1] = a += uint64_t(int64_t(val1(xs[k]) * scale));
        const uint64_t* q = p - i0;
        finish(out, i0, i1, [&](size_t i, Dbl8& hi, Dbl8& lo) ZV_INLINE {
            const I64x8 d = window_difference8(q + i + w, q + i);
            if constexpr (Mean) {  // halves of 32 bits, each exact
                split_sum(__builtin_convertvector(d >> 32, Dbl8) * 0x1p32,
                          __builtin_convertvector(d & 0xffffffffLL, Dbl8), hi, lo);
            } else {
                hi = __builtin_convertvector(d, Dbl8);
            }
        });
        return true;
    }
    if (bw > 10 || (Mean && sp.top - sp.lsb + bw > 104)) return false;
    // split at 2^(lsb + 53): x = h 2^(lsb + 53) + l 2^lsb, |l| < 2^53, both exact
    prefix.resize(2 * (len + 1) + 16);
    uint64_t* ph = prefix.data();
    uint64_t* pl = ph + len + 1 + 8;
    const double sh = pow2(-(sp.lsb + 53)), uh = pow2(sp.lsb + 53);
    ph[0] = pl[0] = 0;
    size_t k = 0;
    I64x8 ch = I64x8{}, cl = I64x8{};
    for (; k + 8 <= len; k += 8) {
        const Dbl8 v = val(load_vec<Dbl8>(xs + k));
        const I64x8 h = __builtin_convertvector(v * sh, I64x8);
        const Dbl8 l = v - __builtin_convertvector(h, Dbl8) * uh;
        store_vec(ph + 1 + k, running_sum8(h, ch));
        store_vec(pl + 1 + k, running_sum8(__builtin_convertvector(l * scale, I64x8), cl));
    }
    uint64_t ah = uint64_t(ch[0]), al = uint64_t(cl[0]);
    for (; k < len; ++k) {
        const double v = val1(xs[k]);
        const int64_t h = int64_t(v * sh);
        ph[k + 1] = ah += uint64_t(h);
        pl[k + 1] = al += uint64_t(int64_t((v - double(h) * uh) * scale));
    }
    const uint64_t *qh = ph - i0, *ql = pl - i0;
    const I64x8 low53 = I64x8{} + ((1LL << 53) - 1);
    finish(out, i0, i1, [&](size_t i, Dbl8& hi, Dbl8& lo) ZV_INLINE {
        // the exact sum H 2^53 + L as a 2^53 + b, 0 <= b < 2^53 and |a| < 2^52: one rounding
        const I64x8 H = window_difference8(qh + i + w, qh + i);
        const I64x8 L = window_difference8(ql + i + w, ql + i);
        const I64x8 a = H + (L >> 53), b = L & low53;
        split_sum(__builtin_convertvector(a, Dbl8) * 0x1p53, __builtin_convertvector(b, Dbl8), hi, lo);
    });
    return true;
}

template <bool Mean, bool Bad>
ZV_WIDE_TARGET bool fixed_sums_wide(const double* x, size_t w, size_t i0, size_t i1, double* __restrict out,
                                    std::vector<uint64_t>& prefix, const FiniteSpan& sp) {
    return fixed_sums_body<Mean, Bad, true>(x, w, i0, i1, out, prefix, sp);
}

template <bool Mean, bool Bad>
bool fixed_sums_base(const double* x, size_t w, size_t i0, size_t i1, double* __restrict out,
                     std::vector<uint64_t>& prefix, const FiniteSpan& sp) {
    return fixed_sums_body<Mean, Bad, false>(x, w, i0, i1, out, prefix, sp);
}

template <bool Mean>
bool fixed_sums(const double* x, size_t w, size_t i0, size_t i1, double* __restrict out, std::vector<uint64_t>& prefix) {
    const size_t len = i1 - i0 + w - 1;
    const FiniteSpan sp = finite_span(x + i0, len);
    if (!sp.ok) return false;
    const int bw = bit_width(w);
    if (sp.lsb == INT_MAX) {  // all zeros
        for (size_t i = i0; i < i1; ++i) out[i] = 0.0;
    } else {
        if (sp.lsb < -1022 || sp.top + bw > 1020 || sp.top - sp.lsb + bw > 105) return false;
        if (Mean && (sp.lsb - bw < -1022 || bw > 26)) return false;  // means normal; w fits Dekker's product
        const bool wide = wide_lanes();
        const bool done = sp.bad ? (wide ? fixed_sums_wide<Mean, true> : fixed_sums_base<Mean, true>)(x, w, i0, i1, out, prefix, sp)
                                 : (wide ? fixed_sums_wide<Mean, false> : fixed_sums_base<Mean, false>)(x, w, i0, i1, out, prefix, sp);
        if (!done) {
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
    if (sp.bad) {
        // NaN, +inf and -inf counted in every window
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
    }
    return true;
}

// Sum (or mean) of every window, a block of windows at a time: in fixed point when the block's
// values allow it, otherwise by exact double-double running sums checked at every step (a
// window where a step rounded is summed from its own values). Both roads give the exact sum
// rounded once, so neither a window's place nor the road taken can change its bits.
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
    ExactSum acc;
    std::vector<uint64_t> prefix;
    // Windows [from, to) one at a time, from the exact (hi, lo) of window from - 1 (ok) or not.
    auto walk = [&](size_t from, size_t to, double& hi, double& lo, bool& ok) {
        for (size_t i = from; i < to; ++i) {
            if (ok) {
                double s, e1, t, e2, u, r1, v, r2;
                two_sum(hi, x[i + w - 1], s, e1);
                two_sum(s, -x[i - 1], t, e2);
                two_sum(e1, e2, u, r1);
                two_sum(lo, u, v, r2);
                two_sum(t, v, hi, lo);
                if (r1 == 0.0 && r2 == 0.0) [[likely]] {
                    put(out + i, hi, lo);
                    continue;
                }
            }
            ok = window_exact_sum(x + i, w, acc, hi, lo);
            if (Mean && !ok && std::isfinite(hi) && acc.finite()) {
                // more than two doubles: acc holds the sum less hi and lo
                acc.add(hi);
                acc.add(lo);
                out[i] = exact_quotient(acc, dw, qr, qt);
            } else {
                put(out + i, hi, ok ? lo : 0.0);
            }
        }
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

// Integer sums wrap modulo 2^64 like numpy's integer reductions; U is the unsigned carrier.
template <class U, class T>
void rolling_sum_int(const T* x, size_t n, size_t w, U* out) {
    static_assert(std::is_unsigned_v<U>);
    U s = 0;
    for (size_t j = 0; j < w; ++j) s += U(x[j]);
    out[0] = s;
    for (size_t e = w; e < n; ++e) {
        s += U(x[e]);
        s -= U(x[e - w]);
        out[e + 1 - w] = s;
    }
}

// Number of true values per window.
inline void rolling_count(const uint8_t* b, size_t n, size_t w, int64_t* out) {
    int64_t c = 0;
    for (size_t j = 0; j < w; ++j) c += b[j] != 0;
    out[0] = c;
    for (size_t e = w; e < n; ++e) {
        c += (b[e] != 0) - (b[e - w] != 0);
        out[e + 1 - w] = c;
    }
}

// Float input: zero is false, everything else (NaN and infinities too) is true.
inline void rolling_count(const double* x, size_t n, size_t w, int64_t* out) {
    int64_t c = 0;
    for (size_t j = 0; j < w; ++j) c += x[j] != 0.0;
    out[0] = c;
    for (size_t e = w; e < n; ++e) {
        c += int64_t(x[e] != 0.0) - int64_t(x[e - w] != 0.0);
        out[e + 1 - w] = c;
    }
}

// Windows reduced side by side: window i + l in lane l of U vectors of V, each lane doing
// exactly what `first` and `next` do for one window (acc = first(x_0), then next(acc, k, x_k)),
// so neither the lane count nor the copy taken changes a bit. Enough independent lanes hide the
// latency of each step. Returns the number of windows done (a multiple of U lanes).
template <class V, size_t U, class First, class Next>
[[gnu::always_inline]] inline size_t fold_windows(const double* x, size_t m, size_t w, double* __restrict out,
                                                  const First& first, const Next& next) {
    constexpr size_t L = sizeof(V) / sizeof(double);
    size_t i = 0;
    for (; i + U * L <= m; i += U * L) {
        V a[U];
#pragma GCC unroll 8
        for (size_t u = 0; u < U; ++u) a[u] = first(load_vec<V>(x + i + u * L));
        for (size_t k = 1; k < w; ++k) {
#pragma GCC unroll 8
            for (size_t u = 0; u < U; ++u) a[u] = next(a[u], k, load_vec<V>(x + i + u * L + k));
        }
#pragma GCC unroll 8
        for (size_t u = 0; u < U; ++u) store_vec(out + i + u * L, a[u]);
    }
    return i;
}

template <class First, class Next>
ZV_WIDE_TARGET size_t fold_windows_wide(const double* x, size_t m, size_t w, double* __restrict out,
                                        const First& first, const Next& next) {
    return fold_windows<Dbl8, 4>(x, m, w, out, first, next);
}

// Every window of x reduced by first/next, scalar for the windows the lanes leave over.
template <class First, class Next>
void fold_every_window(const double* x, size_t n, size_t w, double* __restrict out, const First& first,
                       const Next& next) {
    const size_t m = n - w + 1;
    size_t i = wide_lanes() ? fold_windows_wide(x, m, w, out, first, next)
                            : fold_windows<Dbl4, 4>(x, m, w, out, first, next);
    for (; i < m; ++i) {
        double a = first(x[i]);
        for (size_t k = 1; k < w; ++k) a = next(a, k, x[i + k]);
        out[i] = a;
    }
}

// Weighted sums from the window's own values: every window is reduced in the same order,
// oldest first (acc = w_0 x_0, then acc + w_k x_k), so its result is a function of its values
// alone, whatever the window's place in the vector.
inline void weighted_windows(const double* x, size_t n, size_t w, const double* weight, double* __restrict out) {
    fold_every_window(
        x, n, w, out, [weight](auto v) ZV_INLINE { return weight[0] * v; },
        [weight](auto a, size_t k, auto v) ZV_INLINE { return a + weight[k] * v; });
}

// Exponential weights alpha * (1 - alpha)^(w - 1 - k), newest weighted by alpha; not rescaled.
// NaN and infinities follow IEEE arithmetic by themselves, the weights being positive.
inline void rolling_ema(const double* x, size_t n, size_t w, double* out) {
    if (w == 1) {  // alpha is 1: the values themselves
        std::memcpy(out, x, n * sizeof(double));
        return;
    }
    const double alpha = 2.0 / (double(w) + 1.0);
    const double decay = 1.0 - alpha;
    std::vector<double> weight(w);
    for (size_t k = 0; k < w; ++k) weight[k] = alpha * std::pow(decay, double(w - 1 - k));
    weighted_windows(x, n, w, weight.data(), out);
}

// ---------------------------------------------------------------------------------------------
// Extremes and their positions. Windows starting in one block of w values are a suffix of that
// block plus a prefix of the next: one backward scan per block (kept in a buffer of w) and one
// forward scan give every window with three comparisons per value, without branches that
// depend on the data's order.
//   values:    a NaN anywhere in the window gives NaN;
//   positions: the first NaN of the window if there is one, else the oldest of the equal
//              extremes (0 = oldest value of the window).

template <class T>
inline bool is_nan_value(T v) {
    if constexpr (std::is_floating_point_v<T>)
        return v != v;
    else
        return false;
}

template <bool Max, class T>
inline T best_of(T a, T b) {
    T r;
    if constexpr (Max)
        r = b > a ? b : a;
    else
        r = b < a ? b : a;
    if constexpr (std::is_floating_point_v<T>) {
        r = (a != a) ? a : r;
        r = (b != b) ? b : r;
    }
    return r;
}

template <bool Max, class T>
void rolling_extreme(const T* x, size_t n, size_t w, T* out) {
    std::vector<T> suffix(w);
    for (size_t b = 0; b + w <= n; b += w) {
        T acc = x[b + w - 1];
        suffix[w - 1] = acc;
        for (size_t k = w - 1; k-- > 0;) suffix[k] = acc = best_of<Max>(x[b + k], acc);
        out[b] = suffix[0];
        T pre = T();
        for (size_t k = 1; k < w && b + w - 1 + k < n; ++k) {
            const T v = x[b + w - 1 + k];
            pre = k == 1 ? v : best_of<Max>(pre, v);
            out[b + k] = best_of<Max>(suffix[k], pre);
        }
    }
}

// Does value c, newer than o, take o's place? NaN beats numbers; among NaNs and among equal
// numbers the older stays.
template <bool Max, class T>
inline bool newer_wins(T c, T o) {
    if (is_nan_value(o)) return false;
    if (is_nan_value(c)) return true;
    if constexpr (Max)
        return c > o;
    else
        return c < o;
}

template <bool Max, class T>
void rolling_arg_extreme(const T* x, size_t n, size_t w, double* out) {
    std::vector<size_t> suffix(w);
    for (size_t b = 0; b + w <= n; b += w) {
        size_t acc = b + w - 1;
        suffix[w - 1] = acc;
        for (size_t k = w - 1; k-- > 0;) {
            const size_t j = b + k;
            if (!newer_wins<Max>(x[acc], x[j])) acc = j;  // the older value keeps ties
            suffix[k] = acc;
        }
        out[b] = double(suffix[0] - b);
        size_t pre = 0;
        for (size_t k = 1; k < w && b + w - 1 + k < n; ++k) {
            const size_t j = b + w - 1 + k;
            if (k == 1 || newer_wins<Max>(x[j], x[pre])) pre = j;
            const size_t s = suffix[k];
            out[b + k] = double((newer_wins<Max>(x[pre], x[s]) ? pre : s) - (b + k));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Products: every window multiplied in the same order, oldest first, so its result depends on
// its values alone; zeros, NaN and infinities combine as IEEE says. Integer products wrap
// modulo 2^64 (exact in any order).

template <class T>
void rolling_product(const T* x, size_t n, size_t w, T* out) {
    if constexpr (std::is_same_v<T, double>) {
        fold_every_window(
            x, n, w, out, [](auto v) ZV_INLINE { return v; }, [](auto a, size_t, auto v) ZV_INLINE { return a * v; });
        return;
    }
    const size_t m = n - w + 1;
    for (size_t i = 0; i < m; ++i) {
        T a = x[i];
        for (size_t k = 1; k < w; ++k) a = T(a * x[i + k]);
        out[i] = a;
    }
}

// ---------------------------------------------------------------------------------------------
// Order statistics over a window: a Fenwick tree over the ranks of the values of one chunk
// (the windows ending in w consecutive positions touch at most 2w - 1 values), so the tree
// stays small and is rebuilt per chunk.

template <class V>
class Fenwick {
public:
    void reset(size_t m) { t_.assign(m + 1, V(0)); }
    void add(size_t r, V v) {  // r is 1-based
        for (; r < t_.size(); r += r & (~r + 1)) t_[r] += v;
    }
    V prefix(size_t r) const {
        V s = V(0);
        for (; r > 0; r -= r & (~r + 1)) s += t_[r];
        return s;
    }

private:
    std::vector<V> t_;
};

// Chunks of windows: calls body(c, last, lo) for windows ending at c..last, whose values lie in
// positions lo..last. With c = w - 1 + k w, lo = k w: the span is covered by the aligned blocks
// k and k + 1 of w values.
template <class Body>
void for_each_chunk(size_t n, size_t w, Body&& body) {
    for (size_t c = w - 1; c < n; c += w) {
        const size_t last = std::min(c + w, n) - 1;
        body(c, last, c + 1 - w);
    }
}

// Dense ranks of the kept values of a chunk (equal values share a rank, 1-based; 0 = left
// out). Each aligned block is sorted once and merged with its successor, so a value costs
// O(log w) however many chunks see it.
class ChunkRanks {
public:
    ChunkRanks(const double* x, size_t n, size_t w, bool (*keep)(double)) : x_(x), n_(n), w_(w), keep_(keep) {
        sort_block(0, cur_);
        sort_block(w, next_);
    }
    // Ranks for the span lo..last (lo = k w, called for k = 0, 1, 2, ... in order).
    void prepare(size_t lo, size_t last) {
        if (lo != block_) {
            cur_.swap(next_);
            sort_block(lo + w_, next_);
            block_ = lo;
        }
        merged_.resize(cur_.size() + next_.size());
        std::merge(cur_.begin(), cur_.end(), next_.begin(), next_.end(), merged_.begin());
        rank_.assign(last + 1 - lo, 0);
        values_.clear();
        for (const auto& [v, pos] : merged_) {
            if (pos > last) continue;
            if (values_.empty() || values_.back() != v) values_.push_back(v);
            rank_[pos - lo] = uint32_t(values_.size());
        }
    }
    uint32_t rank(size_t pos, size_t lo) const { return rank_[pos - lo]; }
    const std::vector<double>& values() const { return values_; }

private:
    void sort_block(size_t b, std::vector<std::pair<double, size_t>>& out) {
        out.clear();
        for (size_t j = b; j < std::min(b + w_, n_); ++j)
            if (keep_(x_[j])) out.emplace_back(x_[j], j);
        std::sort(out.begin(), out.end());
    }
    const double* x_;
    size_t n_, w_;
    bool (*keep_)(double);
    size_t block_ = 0;
    std::vector<std::pair<double, size_t>> cur_, next_, merged_;
    std::vector<uint32_t> rank_;
    std::vector<double> values_;
};

inline bool not_nan(double v) { return !std::isnan(v); }

// Rank of the newest value: how many older values of its window are <= it (NaN is larger than
// every number and equal to NaN), so among equal values the newest ranks highest.
inline void rolling_ts_rank(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    if (w <= 160) {
        for (size_t e = w - 1; e < n; ++e) {
            const double v = x[e];
            size_t r;
            if (std::isnan(v)) {
                r = w - 1;
            } else {
                r = 0;
                const double* p = x + (e + 1 - w);
                for (size_t k = 0; k + 1 < w; ++k) r += p[k] <= v;
            }
            out[e + 1 - w] = double(r) / dw;
        }
        return;
    }
    ChunkRanks ranks(x, n, w, not_nan);
    Fenwick<int32_t> tree;
    for_each_chunk(n, w, [&](size_t c, size_t last, size_t lo) {
        ranks.prepare(lo, last);
        tree.reset(ranks.values().size());
        for (size_t j = lo; j < c; ++j)
            if (uint32_t r = ranks.rank(j, lo)) tree.add(r, 1);
        for (size_t e = c; e <= last; ++e) {
            const uint32_t re = ranks.rank(e, lo);
            const size_t r = re ? size_t(tree.prefix(re)) : w - 1;
            out[e + 1 - w] = double(r) / dw;
            if (re) tree.add(re, 1);
            if (uint32_t ro = ranks.rank(e + 1 - w, lo)) tree.add(ro, -1);
        }
    });
}

// Start of the run of equal values that ends at each position: a window [i, e] is constant
// exactly when run_start[e] <= i. NaN never equals anything, so it never extends a run.
inline std::vector<size_t> run_starts(const double* x, size_t n) {
    std::vector<size_t> rs(n);
    for (size_t e = 0; e < n; ++e) rs[e] = (e > 0 && x[e] == x[e - 1]) ? rs[e - 1] : e;
    return rs;
}

// Last non-finite position at or before each position (npos = none).
inline std::vector<size_t> last_nonfinite(const double* x, size_t n) {
    std::vector<size_t> lf(n);
    size_t last = size_t(-1);
    for (size_t e = 0; e < n; ++e) {
        if (!std::isfinite(x[e])) last = e;
        lf[e] = last;
    }
    return lf;
}

inline bool window_has(size_t last_pos, size_t start) { return last_pos != size_t(-1) && last_pos >= start; }

// Mean absolute deviation from the window mean: two passes over each window's own values in one
// fixed order, so the result depends on the window alone.
inline void rolling_avedev(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    const auto lf = last_nonfinite(x, n);
    const auto rs = run_starts(x, n);
    for (size_t e = w - 1; e < n; ++e) {
        const size_t i = e + 1 - w;
        if (window_has(lf[e], i)) {
            out[i] = kNaN;
            continue;
        }
        if (rs[e] <= i) {
            out[i] = 0.0;
            continue;
        }
        // deviations from the window's first value: large levels do not swamp the spread;
        // four partial sums keep the additions independent
        const double K = x[i];
        const double* p = x + i;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
        size_t k = 0;
        for (; k + 4 <= w; k += 4) {
            s0 += p[k] - K;
            s1 += p[k + 1] - K;
            s2 += p[k + 2] - K;
            s3 += p[k + 3] - K;
        }
        for (; k < w; ++k) s0 += p[k] - K;
        const double mu = ((s0 + s1) + (s2 + s3)) / dw;
        double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        for (k = 0; k + 4 <= w; k += 4) {
            a0 += std::fabs((p[k] - K) - mu);
            a1 += std::fabs((p[k + 1] - K) - mu);
            a2 += std::fabs((p[k + 2] - K) - mu);
            a3 += std::fabs((p[k + 3] - K) - mu);
        }
        for (; k < w; ++k) a0 += std::fabs((p[k] - K) - mu);
        out[i] = ((a0 + a1) + (a2 + a3)) / dw;
    }
}

}  // namespace zv::kernels
