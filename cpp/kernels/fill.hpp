// Filling missing values (NaN) along one value vector, and upward crossings of two vectors.
// Views are Strided<T> or Contiguous<T> (kernels/strided.hpp).
#pragma once

#include <cmath>
#include <cstddef>

#include "kernels/strided.hpp"

namespace zv::kernels {

// Index of the first NaN at or after `from`, or s.size when there is none.
template <typename V>
inline std::ptrdiff_t find_nan(const V& s, std::ptrdiff_t from = 0) {
    for (std::ptrdiff_t i = from; i < s.size; ++i)
        if (std::isnan(s[i])) return i;
    return s.size;
}

// Each NaN at most `limit` positions after the latest earlier number takes that number; NaN
// before the first number, or further away, stay NaN. `out` holds s.size values; positions
// before `first_nan` (the first NaN of s) are plain copies.
template <typename V, typename T>
inline void forward_fill(const V& s, std::ptrdiff_t first_nan, std::ptrdiff_t limit, T* out) {
    for (std::ptrdiff_t i = 0; i < first_nan; ++i) out[i] = s[i];
    std::ptrdiff_t last = first_nan - 1;  // index of the latest number seen, -1 for none
    T carried = last >= 0 ? s[last] : T(0);
    for (std::ptrdiff_t i = first_nan; i < s.size; ++i) {
        const T v = s[i];
        if (!std::isnan(v)) {
            last = i;
            carried = v;
            out[i] = v;
        } else {
            out[i] = (last >= 0 && i - last <= limit) ? carried : v;
        }
    }
}

// Sum of `n` values read through `at(i)` in the order numpy's pairwise summation uses for a
// contiguous reduction (plain below 8 values, eight accumulators up to 128, halving above), so
// the means agree with numpy's nanmean to the last bit.
template <typename T, typename At>
T pairwise_sum(const At& at, std::ptrdiff_t start, std::ptrdiff_t n) {
    if (n < 8) {
        T res = -0.0;  // numpy starts an addition from negative zero, keeping -0.0 sums
        for (std::ptrdiff_t i = 0; i < n; ++i) res += at(start + i);
        return res;
    }
    if (n <= 128) {
        T r[8];
        for (int j = 0; j < 8; ++j) r[j] = at(start + j);
        std::ptrdiff_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += at(start + i + j);
        T res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += at(start + i);
        return res;
    }
    std::ptrdiff_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum<T>(at, start, n2) + pairwise_sum<T>(at, start + n2, n - n2);
}

// Every NaN at position n-1 or later takes the NaN-ignoring mean of the input window of n values
// ending there; means are taken only where a value is filled and always read the input, never a
// filled value. Returns true when some window held no number (that position stays NaN).
// `out` must already hold a copy of s.
template <typename V, typename T>
inline bool mean_fill(const V& s, std::ptrdiff_t n, T* out) {
    bool empty_window = false;
    auto value_or_zero = [&s](std::ptrdiff_t i) -> T {
        const T v = s[i];
        return std::isnan(v) ? T(0) : v;
    };
    for (std::ptrdiff_t p = find_nan(s, n - 1); p < s.size; p = find_nan(s, p + 1)) {
        const std::ptrdiff_t start = p - n + 1;
        std::ptrdiff_t count = 0;
        for (std::ptrdiff_t i = start; i < p; ++i) count += !std::isnan(s[i]);
        if (count == 0) {
            empty_window = true;
            continue;  // stays NaN
        }
        const T total = pairwise_sum<T>(value_or_zero, start, n);
        out[p] = static_cast<T>(static_cast<double>(total) / static_cast<double>(count));
    }
    return empty_window;
}

// Entry i is true when s1 crosses s2 from below between positions i and i+1:
// s1[i] <= s2[i] and s1[i+1] > s2[i+1]. Any NaN among the four values gives false.
template <typename A, typename B>
inline void cross_up(const A& s1, const B& s2, std::ptrdiff_t n, bool* out) {
    // Non-short-circuit `&`: the outcome of random data is unpredictable, a branch would stall.
    for (std::ptrdiff_t i = 0; i + 1 < n; ++i) out[i] = (s1(i) <= s2(i)) & (s1(i + 1) > s2(i + 1));
}

}  // namespace zv::kernels
