// Stable order of the non-NaN values of a row: the one sort behind every cross-sectional rank
// (the engine's RANK / TOP / BOTTOM / QUANTILE and the analysis' rank correlations and cuts).
//
// Each value becomes an order-preserving 64-bit key; the row's keys are shifted to start at the
// row minimum and cut to their top `K` varying bits, packed above the value's position, and
// sorted by an LSD radix sort over those few bits only (the position rides along unsorted, and
// stability keeps it ascending within equal keys). Values whose cut keys collide but differ are
// then put in order by their full keys, run by run. Rows are short (100 .. 6000 values), so the
// point is few passes over a small array: two passes of 11 bits for most rows. Positions take
// 32 bits, so a row holds fewer than 2^32 values (a row that long would not fit in memory).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace zv::kernels {

// Order-preserving unsigned key of a double (no NaN): larger value, larger key; -0.0 and 0.0
// share one key, and the infinities are the extremes.
inline std::uint64_t order_key(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
}

struct OrderScratch {
    std::vector<std::uint64_t> packed, tmp;  // (cut key << 32) | position
    std::vector<std::uint32_t> index;        // the result: positions in order
    bool cut_exact = true;                   // equal cut keys are equal values
    std::vector<std::pair<std::uint64_t, std::uint32_t>> run;  // one run of colliding cut keys
};

namespace order_detail {

constexpr unsigned kPosBits = 32;
constexpr std::uint64_t kPosMask = 0xffffffffull;

inline std::uint64_t directed_key(double v, bool ascending) {
    const std::uint64_t k = order_key(v);
    return ascending ? k : ~k;  // the reverse order, equal values still equal
}

// Puts a[0..n) in order of their cut keys with LSD passes of `D` bits over the cut key's
// `passes` digits; a digit every value shares is skipped. Leaves the result in s.packed.
template <unsigned D>
inline void radix_passes(OrderScratch& s, std::size_t n, unsigned passes) {
    constexpr std::size_t B = std::size_t(1) << D;
    constexpr std::uint64_t M = B - 1;
    std::uint32_t counts[(32 + D - 1) / D][B];  // enough passes for a 32-bit cut key
    std::memset(counts, 0, sizeof(std::uint32_t) * B * passes);
    const std::uint64_t* a = s.packed.data();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t t = a[i] >> kPosBits;
        for (unsigned p = 0; p < passes; ++p) ++counts[p][(t >> (D * p)) & M];
    }
    s.tmp.resize(n);
    std::uint64_t* from = s.packed.data();
    std::uint64_t* to = s.tmp.data();
    for (unsigned p = 0; p < passes; ++p) {
        const unsigned sh = kPosBits + D * p;
        std::uint32_t* c = counts[p];
        if (c[(from[0] >> sh) & M] == n) continue;
        std::uint32_t total = 0;
        for (std::size_t d = 0; d < B; ++d) {
            const std::uint32_t k = c[d];
            c[d] = total;
            total += k;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t v = from[i];
            to[c[(v >> sh) & M]++] = v;
        }
        std::swap(from, to);
    }
    if (from != s.packed.data()) s.packed.swap(s.tmp);
}

// Orders each run of equal cut keys by full key, then position (the run is in position order
// already, so a run of equal values is left as it is). Returns whether every run was a run of
// equal values.
inline bool fix_cut_collisions(const double* x, bool ascending, OrderScratch& s, std::size_t n) {
    std::uint64_t* a = s.packed.data();
    auto& run = s.run;
    bool exact = true;
    for (std::size_t b = 0; b + 1 < n;) {
        const std::uint64_t t = a[b] >> kPosBits;
        if ((a[b + 1] >> kPosBits) != t) {
            ++b;
            continue;
        }
        std::size_t e = b + 2;
        while (e < n && (a[e] >> kPosBits) == t) ++e;
        const double first = x[a[b] & kPosMask];
        bool equal = true;
        for (std::size_t i = b + 1; i < e && equal; ++i) equal = x[a[i] & kPosMask] == first;
        if (!equal) {
            exact = false;
            run.clear();
            for (std::size_t i = b; i < e; ++i)
                run.emplace_back(directed_key(x[a[i] & kPosMask], ascending), static_cast<std::uint32_t>(a[i]));
            if (run.size() <= 16) {
                // insertion sort by key: stable, positions already ascending
                for (std::size_t i = 1; i < run.size(); ++i) {
                    const auto v = run[i];
                    std::size_t j = i;
                    for (; j > 0 && run[j - 1].first > v.first; --j) run[j] = run[j - 1];
                    run[j] = v;
                }
            } else {
                std::sort(run.begin(), run.end());
            }
            for (std::size_t i = b; i < e; ++i) a[i] = (t << kPosBits) | run[i - b].second;
        }
        b = e;
    }
    return exact;
}

// stable_order with a chosen digit width (8 or 11 bits) and number of radix passes.
inline std::size_t stable_order_in(const double* x, std::size_t n, bool ascending, OrderScratch& s,
                                   unsigned digit, unsigned passes) {
    // keys of the values present, and their range
    s.packed.resize(n);
    std::uint64_t* a = s.packed.data();
    std::size_t count = 0;
    std::uint64_t lo = ~0ull, hi = 0, any = 0, all = ~0ull;
    for (std::size_t j = 0; j < n; ++j) {
        if (std::isnan(x[j])) continue;
        const std::uint64_t k = directed_key(x[j], ascending);
        lo = std::min(lo, k);
        hi = std::max(hi, k);
        any |= k;
        all &= k;
        a[count++] = k;
    }
    s.index.resize(count);
    s.cut_exact = true;
    if (count == 0) return 0;
    // the cut key: the top K bits of the key's offset from the row minimum; K grows with the
    // row so that cut keys of distinct values seldom collide. Low bits every key shares go
    // first, losing nothing: rows of whole numbers or short binary fractions cut exactly.
    const unsigned K = std::min(32u, digit * passes);
    const unsigned same_low = any == all ? 0u : static_cast<unsigned>(std::countr_zero(any ^ all));
    const unsigned width = static_cast<unsigned>(std::bit_width((hi - lo) >> same_low));
    const unsigned shift = same_low + (width > K ? width - K : 0);
    if (count == n) {
        for (std::size_t i = 0; i < n; ++i) a[i] = (((a[i] - lo) >> shift) << kPosBits) | i;
    } else {
        for (std::size_t i = 0, j = 0; i < count; ++j) {
            if (std::isnan(x[j])) continue;
            a[i] = (((a[i] - lo) >> shift) << kPosBits) | j;
            ++i;
        }
    }
    if (width != 0) {
        if (digit == 8) radix_passes<8>(s, count, passes);
        else radix_passes<11>(s, count, passes);
        if (width > K) s.cut_exact = fix_cut_collisions(x, ascending, s, count);
    }
    a = s.packed.data();
    for (std::size_t i = 0; i < count; ++i) s.index[i] = static_cast<std::uint32_t>(a[i] & kPosMask);
    return count;
}

}  // namespace order_detail

// Puts the positions of the non-NaN values of x[0..n) into s.index[0..count) in ascending
// (or descending) order of value, equal values by position, earlier first, in either
// direction; returns count. -0.0 equals 0.0; infinities are ordinary values.
inline std::size_t stable_order(const double* x, std::size_t n, bool ascending, OrderScratch& s) {
    // measured: three 8-bit passes win on short rows, two 11-bit passes up to a few thousand
    // values, and beyond that a third pass costs less than the collisions it saves
    if (n <= 300) return order_detail::stable_order_in(x, n, ascending, s, 8, 3);
    if (n <= 2500) return order_detail::stable_order_in(x, n, ascending, s, 11, 2);
    return order_detail::stable_order_in(x, n, ascending, s, 11, 3);
}

// Calls f(b, e) for every run [b, e) of equal values in the order stable_order left in s
// (count values of x).
template <class F>
inline void for_each_tie_run(const double* x, const OrderScratch& s, std::size_t count, F&& f) {
    const std::uint64_t* a = s.packed.data();
    for (std::size_t b = 0; b < count;) {
        std::size_t e = b + 1;
        const std::uint64_t t = a[b] >> order_detail::kPosBits;
        const double v = x[s.index[b]];
        // distinct cut keys are distinct values; equal ones may still differ below the cut
        while (e < count && (a[e] >> order_detail::kPosBits) == t && (s.cut_exact || x[s.index[e]] == v)) ++e;
        f(b, e);
        b = e;
    }
}

}  // namespace zv::kernels
