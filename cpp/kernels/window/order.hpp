// Order in a window: extremes and their positions, and the rank of the newest value. These only
// compare values, so any order of work gives the same result.
//
// Roads of the rank (each gives the same exact counts):
//   road            data that takes it              buys                    test rows (test_rolling)
//   direct counts   windows of up to 256 values,    over sorted blocks at   test_ts_rank_is_exact_on_both_
//                   as many windows as the copy     w = 250: 4.5x (AVX2),    sides_of_the_short_window_cutoff,
//                   has lanes at a time (the        3.8x (baseline; 3.0x    test_ts_rank_is_exact_where_floats_
//                   baseline copy: in floats from   in doubles)             of_distinct_values_meet
//                   32 values)
//   sorted blocks   longer windows                  O(log w) a value        the same
// Named in roads.hpp (rank_direct, rank_sorted): test_window_roads has a row each.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/nan.hpp"
#include "kernels/window/lanes.hpp"

namespace zv::kernels {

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
// every number and equal to NaN), so among equal values the newest ranks highest. Up to 256
// values the older values are counted directly, for as many consecutive windows as the copy has
// lanes: the k-th older values of those windows lie side by side, as do their newest values.
//
// The baseline copy has two doubles a vector, so from kRankFloats values on it counts in floats,
// four a vector. Rounding to float never reverses an order (f(a) < f(b) only where a < b, and
// f(a) > f(b) only where a > b): only two equal floats can compare otherwise than their doubles.
// Equal floats have equal low 16 bits, so eight windows are counted at a time alongside a check
// of those bits: where a newest number's meet an older value's (about once in 2^16 pairs of
// distinct floats; at every tie), the eight are counted again in doubles. Data full of ties
// would pay twice: after each such group the floats are left for twice as many groups as
// before (up to kRankFloatsRest), and a group that passes halves that number again.
inline constexpr size_t kRankFloats = 32;
inline constexpr size_t kRankChunk = 2048;  // windows whose floats are made at a time
inline constexpr size_t kRankFloatsRest = 1024;

// The floats of x[0, len) and their low 16 bits. Magnitudes below the least normal float become
// +0, so that no float is subnormal (a processor set to treat subnormals as 0 compares them as
// what they are) and -0 and +0 have the same bits; the order is still never reversed.
inline void rank_floats(const double* x, size_t len, float* f, uint16_t* low) {
    typedef float F4 __attribute__((vector_size(16)));
    typedef int I4 __attribute__((vector_size(16)));
    typedef short S8 __attribute__((vector_size(16)));
    auto floats = [](const double* p) ZV_INLINE {
        const F4 a = __builtin_convertvector(load_vec<Dbl4>(p), F4);
        return (F4)((I4)a & ~(I4)((F4)((I4)a & 0x7fffffff) < 0x1p-126f));
    };
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        const F4 a = floats(x + i), b = floats(x + i + 4);
        store_vec(f + i, a);
        store_vec(f + i + 4, b);
        store_vec(low + i, __builtin_shufflevector((S8)a, (S8)b, 0, 2, 4, 6, 8, 10, 12, 14));
    }
    for (; i < len; ++i) {
        const float a = float(x[i]);
        f[i] = std::fabs(a) < 0x1p-126f ? 0.0f : a;
        uint32_t bits;
        std::memcpy(&bits, f + i, sizeof bits);
        low[i] = uint16_t(bits);
    }
}

// Windows [0, m) in float lanes, eight at a time; doubles(j) counts the eight windows from j in
// doubles. Returns how many windows are done (a multiple of eight).
template <class Doubles>
size_t rank_float_lanes(const double* x, size_t m, size_t w, double* out, const Doubles& doubles) {
    typedef float F4 __attribute__((vector_size(16)));
    typedef int I4 __attribute__((vector_size(16)));
    typedef short S8 __attribute__((vector_size(16)));
    float f[kRankChunk + 256];
    uint16_t low[kRankChunk + 256];
    const double dw = double(w);
    const I4 older = I4{} + int(w - 1);
    size_t rest = 0, next_rest = 1, j0 = 0;
    for (; j0 + 8 <= m; j0 += kRankChunk) {
        const size_t cnt = std::min(kRankChunk, m - j0) & ~size_t(7);
        if (rest >= cnt / 8) {  // floats left for the whole chunk: not made
            rest -= cnt / 8;
            for (size_t g = 0; g < cnt; g += 8) doubles(j0 + g);
        } else {
            rank_floats(x + j0, cnt + w - 1, f, low);
            for (size_t g = 0; g < cnt; g += 8) {
                if (rest) {
                    --rest;
                    doubles(j0 + g);
                    continue;
                }
                const F4 va = load_vec<F4>(f + g + w - 1), vb = load_vec<F4>(f + g + w + 3);
                const S8 vlow = load_vec<S8>(low + g + w - 1);
                // a NaN newest value compares false with everything: its count starts at w - 1
                I4 ra = (I4)(va != va) & older, rb = (I4)(vb != vb) & older, ra1 = I4{}, rb1 = I4{};
                S8 meet = S8{}, meet1 = S8{};
                const float* p = f + g;
                const uint16_t* q = low + g;
                size_t k = 0;
                for (; k + 2 < w; k += 2) {  // true is -1
                    ra -= (I4)(load_vec<F4>(p + k) <= va);
                    rb -= (I4)(load_vec<F4>(p + k + 4) <= vb);
                    meet |= (S8)(load_vec<S8>(q + k) == vlow);
                    ra1 -= (I4)(load_vec<F4>(p + k + 1) <= va);
                    rb1 -= (I4)(load_vec<F4>(p + k + 5) <= vb);
                    meet1 |= (S8)(load_vec<S8>(q + k + 1) == vlow);
                }
                if (k + 1 < w) {
                    ra -= (I4)(load_vec<F4>(p + k) <= va);
                    rb -= (I4)(load_vec<F4>(p + k + 4) <= vb);
                    meet |= (S8)(load_vec<S8>(q + k) == vlow);
                }
                // the windows whose newest value is a number (a NaN's rank needs no check)
                const S8 num = __builtin_shufflevector((S8)(va == va), (S8)(vb == vb), 0, 2, 4, 6, 8, 10, 12, 14);
                const I64x2 met = (I64x2)((meet | meet1) & num);
                if (met[0] | met[1]) {
                    doubles(j0 + g);
                    rest = next_rest;
                    next_rest = std::min(2 * next_rest, kRankFloatsRest);
                    continue;
                }
                next_rest = std::max<size_t>(next_rest / 2, 1);
                const I4 r = ra + ra1, s = rb + rb1;
                auto half = [&](I4 v, size_t at) ZV_INLINE {
                    store_vec(out + at, __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1), Dbl2) / dw);
                    store_vec(out + at + 2, __builtin_convertvector(__builtin_shufflevector(v, v, 2, 3), Dbl2) / dw);
                };
                half(r, j0 + g);
                half(s, j0 + g + 4);
            }
        }
        if (cnt < kRankChunk) return j0 + cnt;
    }
    return j0;
}

// Windows [j, m) counted directly, as many at a time as the copy has lanes (the baseline copy:
// twice that, sharing the loop's own work between two vectors). The counts are of the older
// values <= the newest, true being -1; a NaN newest value compares false with everything, so
// its count starts at w - 1. The arguments are values, not a lambda's captures: a store to out
// could otherwise be taken to change a capture, which was then read again for every window.
template <class C>
ZV_INLINE inline size_t rank_direct_lanes(const double* x, size_t w, double* out, size_t j, size_t m) {
    using V = typename C::Vec;
    using B = typename C::Bits;
    constexpr size_t L = lanes_of<V>;
    const B older = B{} + (long long)(w - 1);
    const V dw = splat<V>(double(w));
    auto finish = [&](B r, size_t at) ZV_INLINE {  // r is below 256
        if constexpr (C::copy == Copy::avx512)
            store_vec(out + at, __builtin_convertvector(r, V) / dw);  // one instruction there
        else
            store_vec(out + at, u52_to_double_lanes<V>(r) / dw);
    };
    if constexpr (C::copy == Copy::baseline) {
        for (; j + 2 * L <= m; j += 2 * L) {
            const double* p = x + j;
            const V va = load_vec<V>(p + w - 1), vb = load_vec<V>(p + w - 1 + L);
            B a0 = (B)(va != va) & older, a1 = B{}, b0 = (B)(vb != vb) & older, b1 = B{};
            size_t k = 0;
            for (; k + 2 < w; k += 2) {
                a0 -= (B)(load_vec<V>(p + k) <= va);
                b0 -= (B)(load_vec<V>(p + k + L) <= vb);
                a1 -= (B)(load_vec<V>(p + k + 1) <= va);
                b1 -= (B)(load_vec<V>(p + k + 1 + L) <= vb);
            }
            if (k + 1 < w) {
                a0 -= (B)(load_vec<V>(p + k) <= va);
                b0 -= (B)(load_vec<V>(p + k + L) <= vb);
            }
            finish(a0 + a1, j);
            finish(b0 + b1, j + L);
        }
    }
    for (; j + L <= m; j += L) {
        const double* p = x + j;
        const V v = load_vec<V>(p + w - 1);
        // four counts in flight: a loop of one compare a step runs at the speed its placement
        // in the code lets the front end feed it (1.7x apart between builds)
        B r0 = (B)(v != v) & older, r1 = B{}, r2 = B{}, r3 = B{};
        size_t k = 0;
        for (; k + 4 < w; k += 4) {
            r0 -= (B)(load_vec<V>(p + k) <= v);
            r1 -= (B)(load_vec<V>(p + k + 1) <= v);
            r2 -= (B)(load_vec<V>(p + k + 2) <= v);
            r3 -= (B)(load_vec<V>(p + k + 3) <= v);
        }
        for (; k + 1 < w; ++k) r0 -= (B)(load_vec<V>(p + k) <= v);
        finish((r0 + r1) + (r2 + r3), j);
    }
    return j;
}

inline void rolling_ts_rank(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    if (w <= 256 && take(Road::rank_direct)) {
        const size_t m = n - w + 1;
        size_t j = on_copy([&](auto c) ZV_INLINE {
            using C = decltype(c);
            size_t j = 0;
            if constexpr (C::copy == Copy::baseline)
                if (w >= kRankFloats)
                    j = rank_float_lanes(x, m, w, out, [x, w, out](size_t j) ZV_INLINE {
                        rank_direct_lanes<C>(x, w, out, j, j + 8);
                    });
            return rank_direct_lanes<C>(x, w, out, j, m);
        });
        for (; j < m; ++j) {
            const double v = x[j + w - 1];
            size_t r = w - 1;
            if (!std::isnan(v)) {
                r = 0;
                for (size_t k = 0; k + 1 < w; ++k) r += x[j + k] <= v;
            }
            out[j] = double(r) / dw;
        }
        return;
    }
    take(Road::rank_sorted);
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

}  // namespace zv::kernels
