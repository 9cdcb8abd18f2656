// Exact sums and their quotients over the whole double range.
//
// WideSum: a sliding exact sum, a signed fixed-point integer in units of 2^-1074 (every double
// is a whole number of them) with room for 2^64 values of 2^1024, so a value enters or leaves
// in a few limb operations whatever its size, and a window's sum or mean is rounded once from
// it in a pass over a few limbs: O(1) a window on any finite input (values near the largest
// double, whose running sums overflow, and subnormals alike). NaN and infinities are counted
// apart: a window holding NaN or both infinities gives NaN, else the infinity it holds.
//
// exact_quotient: an exact sum of doubles (ExactSum) over an integer, rounded once, by its
// exact remainder where every product and doubling of it stays finite, else in a WideSum.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/window/exact.hpp"

namespace zv::kernels {

struct WideSum {
    static constexpr int kLimbs = 35;  // 2240 bits: 1074 + 1024 + 64 and a sign
    uint64_t l[kLimbs];
    int64_t nan = 0, pos = 0, neg = 0;

    void clear() {
        std::memset(l, 0, sizeof l);
        nan = pos = neg = 0;
    }
    // x entering (sign +1) or leaving (-1), c times (c x exact: below 2^117 units of x's ulp)
    void add(double x, int sign, uint64_t c = 1) {
        if (!finite(x)) {
            nan += sign * (x != x);
            pos += sign * (x == kInf);
            neg += sign * (x == -kInf);
            return;
        }
        if (x == 0.0 || c == 0) return;
        int e;
        const double f = std::frexp(x, &e);  // |f| in [0.5, 1): x = f 2^e
        const int p = std::max(e - 53, -1074);  // x = m 2^p with m an integer below 2^53
        const int64_t m = int64_t(std::ldexp(f, e - p));
        const int at = p + 1074, sh = at % 64;
        const u128 v = u128(uint64_t(m < 0 ? -m : m)) * c;
        const uint64_t v0 = uint64_t(v), v1 = uint64_t(v >> 64);
        const uint64_t t[3] = {v0 << sh, sh ? (v1 << sh) | (v0 >> (64 - sh)) : v1, sh ? v1 >> (64 - sh) : 0};
        put(at / 64, t, (m < 0) != (sign < 0));
    }
    // adds (or takes away) the three limbs t at limb k, carrying (borrowing) upwards, modulo 2^2240
    void put(int k, const uint64_t* t, bool minus) {
        uint64_t c = 0;
        int j = k;
        for (; j < k + 3 && j < kLimbs; ++j) {
            const u128 r = minus ? u128(l[j]) - t[j - k] - c : u128(l[j]) + t[j - k] + c;
            l[j] = uint64_t(r);
            c = uint64_t(r >> 64) != 0;
        }
        for (; c && j < kLimbs; ++j) {
            const uint64_t before = l[j];
            l[j] = minus ? before - 1 : before + 1;
            c = minus ? before == 0 : l[j] == 0;
        }
    }
    // this + c o, modulo 2^2240 (o read as a signed integer); counts aside
    void add_sum(const WideSum& o, int64_t c) {
        const uint64_t uc = c < 0 ? 0 - uint64_t(c) : uint64_t(c);
        uint64_t carry = 0, borrow = 0;
        for (int j = 0; j < kLimbs; ++j) {
            const u128 p = u128(o.l[j]) * uc + carry;
            carry = uint64_t(p >> 64);
            const uint64_t v = uint64_t(p);
            if (c >= 0) {
                const u128 r = u128(l[j]) + v + borrow;
                l[j] = uint64_t(r);
                borrow = uint64_t(r >> 64);
            } else {
                const u128 r = u128(l[j]) - v - borrow;
                l[j] = uint64_t(r);
                borrow = uint64_t(r >> 64) != 0;
            }
        }
    }
    bool negative() const { return int64_t(l[kLimbs - 1]) < 0; }
    // |value| into a
    void magnitude(uint64_t* a) const {
        if (!negative()) {
            std::memcpy(a, l, sizeof l);
            return;
        }
        uint64_t c = 1;
        for (int j = 0; j < kLimbs; ++j) {
            const u128 t = u128(~l[j]) + c;
            a[j] = uint64_t(t);
            c = uint64_t(t >> 64);
        }
    }
    // a (in units of 2^unit) rounded to the nearest double, ties to even, for a result that is
    // normal or for a that is a whole number of 2^-1074
    static double round_limbs(const uint64_t* a, int n, int unit) {
        int t = n - 1;
        while (t >= 0 && a[t] == 0) --t;
        if (t < 0) return 0.0;
        if (t == 0) return std::ldexp(u64_to_double(a[0]), unit);
        uint64_t low = a[t - 1];
        for (int j = 0; j < t - 1; ++j) low |= uint64_t(a[j] != 0);  // a sticky bit far below
        return std::ldexp(u128_to_double((u128(a[t]) << 64) | low), unit + 64 * (t - 1));
    }
    // Infinities and NaN aside (the caller's), the sum rounded once.
    bool special(double& r) const {
        if (nan || (pos && neg)) return r = kNaN, true;
        if (pos) return r = kInf, true;
        if (neg) return r = -kInf, true;
        return false;
    }
    // The sum times 2^-Down rounded once (for Down > 0: where that is normal).
    template <int Down = 0>
    double sum() const {
        double r;
        if (special(r)) return r;
        uint64_t a[kLimbs];
        magnitude(a);
        r = round_limbs(a, kLimbs, -1074 - Down);
        return negative() ? -r : r;
    }
    // The sum over d (below 2^64) rounded once: the magnitude with 64 more bits below the unit,
    // divided limb by limb from its top; once the quotient has two limbs from its top one on
    // (the quotient normal, 64 bits and more below its rounding position), what is left decides
    // a sticky bit only: whether it is zero. Rounded at 2^-1074 where subnormal.
    double mean(uint64_t d) const {
        double r;
        if (special(r)) return r;
        uint64_t a[kLimbs + 1];
        magnitude(a + 1);
        a[0] = 0;
        int j = kLimbs;
        while (j >= 0 && a[j] == 0) --j;  // quotient limbs of 0 above the top
        uint64_t rem = 0;
        int top = -1;  // the quotient's top limb
        for (; j >= 0; --j) {
            const u128 cur = (u128(rem) << 64) | a[j];
            a[j] = uint64_t(cur / d);
            rem = uint64_t(cur % d);
            if (top < 0 && a[j] != 0) top = j;
            if (top >= 2 && j == top - 1) break;
        }
        // the undivided rest, rem 2^(64 j) + a[0 .. j), as a sticky bit: a[j - 1] (round_limbs
        // folds every limb below the top two into one bit); else the remainder's
        if (j > 0) {
            a[j - 1] = uint64_t(rem != 0 || a[j - 1] != 0);
        } else {
            a[0] |= uint64_t(rem != 0);
        }
        if (top >= 2 || a[1] >= (uint64_t(1) << 52)) {
            r = round_limbs(a, kLimbs + 1, -1138);
        } else {  // below 2^-1022: to a whole number of 2^-1074, ties to even
            const uint64_t i = a[1], f = a[0];
            const uint64_t q = i + (f > (uint64_t(1) << 63) || (f == (uint64_t(1) << 63) && (i & 1)));
            r = std::ldexp(double(q), -1074);
        }
        return negative() ? -r : r;
    }
    // The sum as hi + lo with hi = fl(sum), when two doubles hold it exactly.
    bool pair(double& hi, double& lo) {
        double r;
        if (special(r)) return false;
        hi = sum();
        if (!finite(hi)) return false;
        add(hi, -1);
        lo = sum();
        add(lo, -1);
        bool zero = true;
        for (int j = 0; j < kLimbs && zero; ++j) zero = l[j] == 0;
        add(lo, 1);
        add(hi, 1);
        return zero;
    }
};

// The exact sum held by s over an integer d < 2^53, rounded once: from the rounded quotient,
// a step to a neighbour while the exact remainder s - q d reaches past half the step (ties to
// even). The remainder's products are exact (fma), so are its comparisons, as long as q d, the
// doubled remainder and d times a step stay finite: for sums of up to 2^1000. Larger sums (and
// those whose rounding overflows) are divided in a WideSum. r and t: scratch.
inline double exact_quotient(const ExactSum& s, double d, ExactSum& r, ExactSum& t) {
    const double n = s.round();
    if (!(std::fabs(n) <= 0x1p1000)) {
        WideSum a;
        a.clear();
        for (double v : s.parts()) a.add(v, 1);
        return a.mean(uint64_t(d));
    }
    double q = n / d;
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

}  // namespace zv::kernels
