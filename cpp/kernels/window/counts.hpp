// Integer sums and counts of every window: a running sum is exact for integers, so each window
// is the one before it plus the value that enters less the value that leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zv::kernels {

// Each window's sum of f over its values, by a running sum in A (exact for integers): put(j, s)
// gets window j's.
template <class A, class T, class F, class Put>
void each_window_sum(const T* x, size_t n, size_t w, const F& f, const Put& put) {
    A s = A();
    for (size_t j = 0; j < w; ++j) s += f(x[j]);
    put(size_t(0), s);
    for (size_t e = w; e < n; ++e) {
        s += f(x[e]);
        s -= f(x[e - w]);
        put(e + 1 - w, s);
    }
}

template <class A, class T, class F>
void running_window_sums(const T* x, size_t n, size_t w, A* out, const F& f) {
    each_window_sum<A>(x, n, w, f, [out](size_t j, A s) { out[j] = s; });
}

// Integer sums wrap modulo 2^64 like numpy's integer reductions; U is the unsigned carrier.
template <class U, class T>
void rolling_sum_int(const T* x, size_t n, size_t w, U* out) {
    static_assert(std::is_unsigned_v<U>);
    running_window_sums(x, n, w, out, [](T v) { return U(v); });
}

// Number of true values per window: nonzero is true (for floats, NaN and infinities too).
template <class T>
void rolling_count(const T* x, size_t n, size_t w, int64_t* out) {
    running_window_sums(x, n, w, out, [](T v) { return int64_t(v != T(0)); });
}

}  // namespace zv::kernels
