// Sliding-window kernels over one value vector: every full window of w consecutive values,
// oldest first, reduced to one value; output j belongs to the window ending at input j + w - 1.
//
// Each kernel runs in O(n) whatever the window (ts_rank and avedev: O(n log w) for large w):
// running sums guarded against the rounding left by departed values, block prefix/suffix scans
// for weighted sums, extremes and products, per-chunk rank trees for order statistics. Callers guarantee 1 <= w <= n and an
// output buffer of n - w + 1 values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace zv::kernels {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// Running sums drift by rounding; recomputing one window exactly every so often bounds the
// drift at a small share of the work.
inline size_t refresh_period(size_t w) { return std::max<size_t>(8 * w, 4096); }

// A running sum keeps the rounding error of every value that passed through it: once a value
// this many times larger than the window's sum has left, the sum is no longer trusted.
inline constexpr double kDepartedFactor = 1024.0;

// ---------------------------------------------------------------------------------------------
// Sums and averages

// Window sums from the window's own values only: the windows starting in one block of w values
// are a suffix of that block plus a prefix of the next, each summed on its own. Windows i0 ..
// i0 + count - 1. NaN and infinities follow IEEE addition by themselves.
template <bool Mean>
void blocked_sums(const double* x, size_t w, size_t i0, size_t count, double inv, double* __restrict out) {
    for (size_t b = i0; b < i0 + count; b += w) {
        const size_t len = std::min(w, i0 + count - b);  // windows starting in this block
        double* o = out + (b - i0);
        double a = x[b + w - 1];
        if (w - 1 < len) o[w - 1] = a;
        for (size_t k = w - 1; k-- > 0;) {
            a = x[b + k] + a;
            if (k < len) o[k] = a;
        }
        if (Mean) o[0] *= inv;
        double p = 0.0;
        for (size_t k = 1; k < len; ++k) {
            p = k == 1 ? x[b + w] : p + x[b + w + k - 1];
            const double r = o[k] + p;
            o[k] = Mean ? r * inv : r;
        }
    }
}

// Largest magnitude among the finite values of x[i .. i + w).
inline double finite_peak(const double* x, size_t i, size_t w) {
    double m = 0.0;
    for (size_t j = i; j < i + w; ++j)
        if (std::isfinite(x[j])) m = std::max(m, std::fabs(x[j]));
    return m;
}

// Sum (or mean) of every window. A single running sum is one long chain of dependent
// additions, so the windows are split into four stretches whose sums advance side by side,
// a block at a time. A block is kept when its sums stayed finite and no window's |sum| fell far
// below the largest value that entered since the sum was last recomputed (the rounding error
// that value left behind could then matter); otherwise its windows are summed from their own
// values and the running sum starts afresh.
template <bool Mean>
void rolling_sum_impl(const double* x, size_t n, size_t w, double* __restrict out) {
    constexpr size_t kLanes = 4, kBlock = 512;
    const double inv = Mean ? 1.0 / double(w) : 1.0;
    const size_t m = n - w + 1;
    const size_t period = refresh_period(w);
    if (w == 1) {  // a window of one is its value, exactly
        std::memcpy(out, x, n * sizeof(double));
        return;
    }
    const size_t seg = m / kLanes;
    if (seg < std::max<size_t>(w, 2 * kBlock)) {
        blocked_sums<Mean>(x, w, 0, m, inv, out);
        return;
    }
    // Lane c holds the windows starting at c * seg .. c * seg + seg - 1 (the last lane also the
    // few left over); step t moves every lane one window on.
    struct Lane {
        double s, peak;  // running sum; largest |value| entered since it was exact
    } lane[kLanes];
    auto restart = [&](size_t c, size_t i) {
        double r = 0.0;
        for (size_t j = i; j < i + w; ++j) r += x[j];
        lane[c].s = r;
        lane[c].peak = finite_peak(x, i, w);
    };
    for (size_t c = 0; c < kLanes; ++c) {
        restart(c, c * seg);
        blocked_sums<Mean>(x, w, c * seg, 1, inv, out + c * seg);
    }
    size_t since = 0;
    for (size_t t0 = 1; t0 < seg; t0 += kBlock) {
        const size_t len = std::min(kBlock, seg - t0);
        const double *in0 = x + w - 1 + t0, *in1 = in0 + seg, *in2 = in1 + seg, *in3 = in2 + seg;
        const double *old0 = x + t0 - 1, *old1 = old0 + seg, *old2 = old1 + seg, *old3 = old2 + seg;
        double *o0 = out + t0, *o1 = o0 + seg, *o2 = o1 + seg, *o3 = o2 + seg;
        double s0 = lane[0].s, s1 = lane[1].s, s2 = lane[2].s, s3 = lane[3].s;
        double lo0 = kInf, lo1 = kInf, lo2 = kInf, lo3 = kInf;  // smallest |sum| of the block
        double hi0 = 0.0, hi1 = 0.0, hi2 = 0.0, hi3 = 0.0;      // largest |value| entering
        for (size_t k = 0; k < len; ++k) {
            s0 += in0[k] - old0[k];
            s1 += in1[k] - old1[k];
            s2 += in2[k] - old2[k];
            s3 += in3[k] - old3[k];
            lo0 = std::min(lo0, std::fabs(s0));
            lo1 = std::min(lo1, std::fabs(s1));
            lo2 = std::min(lo2, std::fabs(s2));
            lo3 = std::min(lo3, std::fabs(s3));
            hi0 = std::max(hi0, std::fabs(in0[k]));
            hi1 = std::max(hi1, std::fabs(in1[k]));
            hi2 = std::max(hi2, std::fabs(in2[k]));
            hi3 = std::max(hi3, std::fabs(in3[k]));
            o0[k] = Mean ? s0 * inv : s0;
            o1[k] = Mean ? s1 * inv : s1;
            o2[k] = Mean ? s2 * inv : s2;
            o3[k] = Mean ? s3 * inv : s3;
        }
        const double got[kLanes] = {s0, s1, s2, s3}, lo[kLanes] = {lo0, lo1, lo2, lo3},
                     hi[kLanes] = {hi0, hi1, hi2, hi3};
        since += len;
        const bool refresh = since >= period;
        for (size_t c = 0; c < kLanes; ++c) {
            const double peak = std::max(lane[c].peak, hi[c]);
            // NaN and infinities are absorbing: a finite sum at the end means none were met
            // (and then hi is a number too)
            const bool finite = got[c] - got[c] == 0.0;
            const size_t last = c * seg + t0 + len - 1;  // start of the block's last window
            if (finite && lo[c] * kDepartedFactor >= peak) [[likely]] {
                lane[c].s = got[c];
                lane[c].peak = peak;
                if (refresh) restart(c, last);
            } else {
                blocked_sums<Mean>(x, w, c * seg + t0, len, inv, out + c * seg + t0);
                restart(c, last);
            }
        }
        if (refresh) since = 0;
    }
    // the windows past the last lane's stretch
    if (kLanes * seg < m) blocked_sums<Mean>(x, w, kLanes * seg, m - kLanes * seg, inv, out + kLanes * seg);
}

inline void rolling_sum(const double* x, size_t n, size_t w, double* out) { rolling_sum_impl<false>(x, n, w, out); }

// numpy's mean divides the sum by w; multiplying by 1/w differs by at most one rounding.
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

// Exponential weights alpha * (1 - alpha)^(w - 1 - k), newest weighted by alpha; not rescaled.
// Every window is summed from its own values (a suffix of one block of w values and a prefix of
// the next), so no value outside it leaves a rounding error behind; NaN and infinities follow
// IEEE arithmetic by themselves, the weights being positive.
inline void rolling_ema(const double* x, size_t n, size_t w, double* out) {
    if (w == 1) {  // alpha is 1: the values themselves
        std::memcpy(out, x, n * sizeof(double));
        return;
    }
    const double alpha = 2.0 / (double(w) + 1.0);
    const double decay = 1.0 - alpha;
    std::vector<double> weight(w), fade(w);  // fade[k] = decay^k
    for (size_t k = 0; k < w; ++k) {
        weight[k] = alpha * std::pow(decay, double(w - 1 - k));
        fade[k] = std::pow(decay, double(k));
    }
    const size_t m = n - w + 1;
    for (size_t b = 0; b < m; b += w) {
        const size_t len = std::min(w, m - b);
        // suffix sums over [b + k, b + w), weighted as if the block's last value were the newest
        double* o = out + b;
        double u = 0.0;
        for (size_t k = w; k-- > 0;) {
            u = k == w - 1 ? weight[k] * x[b + k] : weight[k] * x[b + k] + u;
            if (k < len) o[k] = u;
        }
        // the window starting at b + k ends k values into the next block: its suffix fades by
        // decay^k, and the prefix q = sum of alpha * decay^(e - j) * x_j runs forward
        double q = 0.0;
        for (size_t k = 1; k < len; ++k) {
            const double v = alpha * x[b + w + k - 1];
            q = k == 1 ? v : decay * q + v;
            o[k] = fade[k] * o[k] + q;
        }
    }
}

// Linear weights 2 (k + 1) / (w (w + 1)), oldest smallest. Each window from its own values, as
// for ema: with y = scale * x, the suffix j in [i, B) contributes sum (j - i + 1) y_j, built
// backwards as the running sum of its suffix sums; the prefix j in [B, e] contributes
// sum (j - B + 1) y_j + (B - i) sum y_j.
inline void rolling_wma(const double* x, size_t n, size_t w, double* out) {
    const double scale = 2.0 / (double(w) * (double(w) + 1.0));
    const size_t m = n - w + 1;
    for (size_t b = 0; b < m; b += w) {
        const size_t len = std::min(w, m - b);
        double* o = out + b;
        double s1 = 0.0, t1 = 0.0;
        for (size_t k = w; k-- > 0;) {
            const double y = scale * x[b + k];
            s1 = k == w - 1 ? y : y + s1;
            t1 = k == w - 1 ? s1 : t1 + s1;
            if (k < len) o[k] = t1;
        }
        double p1 = 0.0, p2 = 0.0;
        for (size_t k = 1; k < len; ++k) {
            const double y = scale * x[b + w + k - 1];
            p1 = k == 1 ? y : p1 + y;
            p2 = k == 1 ? y : p2 + double(k) * y;
            o[k] = o[k] + (p2 + double(w - k) * p1);
        }
    }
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
// Products: every window is the product of a suffix of one block of w values and a prefix of
// the next, so no division is needed and zeros, NaN and infinities combine as IEEE says.

template <class T>
void rolling_product(const T* x, size_t n, size_t w, T* out) {
    std::vector<T> suffix(w);
    for (size_t b = 0; b + w <= n; b += w) {
        T acc = T(1);
        for (size_t k = w; k-- > 0;) suffix[k] = acc = T(x[b + k] * acc);
        out[b] = suffix[0];
        T pre = T(1);
        for (size_t k = 1; k < w && b + w - 1 + k < n; ++k) {
            pre = T(pre * x[b + w - 1 + k]);
            out[b + k] = T(suffix[k] * pre);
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
inline bool finite(double v) { return std::isfinite(v); }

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

// Mean absolute deviation from the window mean. Small windows: two passes per window. Large
// windows: per chunk, a Fenwick tree over value ranks holding counts and sums of (x - K), K a
// central value of the chunk, answers "how many and how much lie below the mean" in O(log w).
inline void rolling_avedev(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    const auto lf = last_nonfinite(x, n);
    const auto rs = run_starts(x, n);
    if (w <= 224) {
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
        return;
    }
    ChunkRanks ranks(x, n, w, finite);
    Fenwick<int32_t> cnt;
    Fenwick<double> sum;
    for_each_chunk(n, w, [&](size_t c, size_t last, size_t lo) {
        ranks.prepare(lo, last);
        const auto& vals = ranks.values();
        const double K = vals.empty() ? 0.0 : vals[vals.size() / 2];
        cnt.reset(vals.size());
        sum.reset(vals.size());
        auto put = [&](size_t j, int s) {
            const uint32_t r = ranks.rank(j, lo);
            if (!r) return;
            const double d = x[j] - K;
            cnt.add(r, s);
            sum.add(r, s > 0 ? d : -d);
        };
        for (size_t j = lo; j < c; ++j) put(j, 1);
        for (size_t e = c; e <= last; ++e) {
            put(e, 1);
            const size_t i = e + 1 - w;
            if (window_has(lf[e], i)) {
                out[i] = kNaN;
            } else if (rs[e] <= i) {
                out[i] = 0.0;
            } else {
                const double tot = sum.prefix(vals.size());
                const double mu = tot / dw;  // mean of (x - K)
                const size_t r = size_t(std::upper_bound(vals.begin(), vals.end(), K + mu) - vals.begin());
                const double below_n = double(cnt.prefix(r));
                const double below_s = sum.prefix(r);
                const double dev = (mu * below_n - below_s) + ((tot - below_s) - mu * (dw - below_n));
                out[i] = std::max(dev, 0.0) / dw;
            }
            put(i, -1);
        }
    });
}

}  // namespace zv::kernels
