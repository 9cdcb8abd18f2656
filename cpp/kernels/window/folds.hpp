// Folds: windows reduced from their own values in one fixed order, oldest first (exponentially
// weighted sums, products, mean absolute deviation), so a window's result depends on
// its values alone, whatever its place in the vector.
//
// Roads:
//   road          data that takes it                   buys                        test rows (test_rolling)
//   lanes         every window but the last few        windows side by side, one   test_weighted_sums_match_each_window_
//                                                      per lane: latency hidden      exactly
//   one by one    the windows the lanes leave over     -                           test_short_window_sums_on_short_series
// Named in roads.hpp (fold_lanes, fold_one): test_window_roads has a row each.
// The weight of step k is broadcast once per step and kept in a register for every lane.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "kernels/window/grids.hpp"

namespace zv::kernels {

// Windows reduced side by side: window i + l in lane l of U vectors of V, each lane doing
// exactly what `first` and `next` do for one window (acc = first(x_0, c_0), then
// acc = next(acc, c_k, x_k) with c_k = coef(k)), so neither the lane count nor the copy taken
// changes a bit. c_k is broadcast once per step, before the lanes take it. A NaN result leaves as
// the one quiet NaN: which of two NaN operands an operation passes on is the processor's and the
// compiler's choice, not the window's. Returns the number of windows done (a multiple of U lanes).
template <class V, size_t U, class Coef, class First, class Next>
[[gnu::always_inline]] inline size_t fold_windows(const double* x, size_t m, size_t w, double* __restrict out,
                                                  const Coef& coef, const First& first, const Next& next) {
    constexpr size_t L = sizeof(V) / sizeof(double);
    size_t i = 0;
    for (; i + U * L <= m; i += U * L) {
        V a[U];
        const V c0 = splat<V>(coef(0));
#pragma GCC unroll 8
        for (size_t u = 0; u < U; ++u) a[u] = first(load_vec<V>(x + i + u * L), c0);
        for (size_t k = 1; k < w; ++k) {
            const V ck = splat<V>(coef(k));
#pragma GCC unroll 8
            for (size_t u = 0; u < U; ++u) a[u] = next(a[u], ck, load_vec<V>(x + i + u * L + k));
        }
#pragma GCC unroll 8
        for (size_t u = 0; u < U; ++u) store_vec(out + i + u * L, a[u] == a[u] ? a[u] : splat<V>(kNaN));
    }
    return i;
}

// Every window of x reduced by first/next, in the lanes of the copy in use, then one by one for
// the windows they leave over.
template <class Coef, class First, class Next>
void fold_every_window(const double* x, size_t n, size_t w, double* __restrict out, const Coef& coef,
                       const First& first, const Next& next) {
    const size_t m = n - w + 1;
    size_t i = !take(Road::fold_lanes) ? 0 : on_copy([&](auto c) ZV_INLINE {
        using C = decltype(c);
        return fold_windows<typename C::Vec, C::fold_lanes>(x, m, w, out, coef, first, next);
    });
    if (i < m) take(Road::fold_one);
    for (; i < m; ++i) {
        double a = first(x[i], coef(0));
        for (size_t k = 1; k < w; ++k) a = next(a, coef(k), x[i + k]);
        out[i] = a == a ? a : kNaN;
    }
}

// Weighted sums from the window's own values: every window is reduced in the same order,
// oldest first (acc = w_0 x_0, then acc + w_k x_k), so its result is a function of its values
// alone, whatever the window's place in the vector.
inline void weighted_windows(const double* x, size_t n, size_t w, const double* weight, double* __restrict out) {
    fold_every_window(
        x, n, w, out, [weight](size_t k) ZV_INLINE { return weight[k]; },
        [](auto v, auto c) ZV_INLINE { return c * v; }, [](auto a, auto c, auto v) ZV_INLINE { return a + c * v; });
}

// Exponential weights alpha * (1 - alpha)^(w - 1 - k), newest weighted by alpha; not rescaled.
// NaN and infinities follow IEEE arithmetic by themselves, the weights being positive.
// Speed: O(w) a window. On subnormal values every product and sum is one the processor finishes
// slowly: at w = 5000 on one core about 150x its time on returns (baseline copy), 165x (AVX2)
// and 90x (AVX-512), as bench_rolling.py measures.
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

// Products: every window multiplied in the same order, oldest first, so its result depends on
// its values alone; zeros, NaN and infinities combine as IEEE says. Integer products wrap
// modulo 2^64 (exact in any order).
template <class T>
void rolling_product(const T* x, size_t n, size_t w, T* out) {
    if constexpr (std::is_same_v<T, double>) {
        fold_every_window(
            x, n, w, out, [](size_t) ZV_INLINE { return 0.0; }, [](auto v, auto) ZV_INLINE { return v; },
            [](auto a, auto, auto v) ZV_INLINE { return a * v; });
        return;
    }
    const size_t m = n - w + 1;
    for (size_t i = 0; i < m; ++i) {
        T a = x[i];
        for (size_t k = 1; k < w; ++k) a = T(a * x[i + k]);
        out[i] = a;
    }
}

// Start of the run of equal values that ends at each position: a window [i, e] is constant
// exactly when run_start[e] <= i. NaN never equals anything, so it never extends a run.
inline std::vector<size_t> run_starts(const double* x, size_t n) {
    std::vector<size_t> rs(n);
    for (size_t e = 0; e < n; ++e) rs[e] = (e > 0 && x[e] == x[e - 1]) ? rs[e - 1] : e;
    return rs;
}

// Mean absolute deviation from the window mean: two passes over each window's own values in one
// fixed order, so the result depends on the window alone.
inline void rolling_avedev(const double* x, size_t n, size_t w, double* out) {
    const double dw = double(w);
    const auto rs = run_starts(x, n);
    for (size_t e = w - 1; e < n; ++e) {
        const size_t i = e + 1 - w;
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
    // a window holding NaN or an infinity gives NaN, whatever the loop above made of it
    mark_bad_windows(x, w, n - w + 1, out);
}

}  // namespace zv::kernels
