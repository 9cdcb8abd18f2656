// Integer sums and counts of every window: a running sum is exact for integers, so each window
// is the one before it plus the value that enters less the value that leaves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace zv::kernels {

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

}  // namespace zv::kernels
