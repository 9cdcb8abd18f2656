// First-order recursive averages: out[0] = s[0], out[i] = blend of s[i] and out[i-1].
//
// Each step is two products and one sum, evaluated as separate double operations in this order,
// so the result equals the plain Python recurrence bit for bit (build with -ffp-contract=off).
#pragma once

#include "kernels/strided.hpp"

namespace zv::kernels {

// out[i] = s[i] * alpha + out[i-1] * (1 - alpha); `out` holds s.size values.
template <typename V>
inline void dma(const V& s, double alpha, double* out) {
    const std::ptrdiff_t n = s.size;
    if (n <= 0) return;
    out[0] = s[0];
    const double m_alpha = 1.0 - alpha;
    for (std::ptrdiff_t i = 1; i < n; ++i) out[i] = s[i] * alpha + out[i - 1] * m_alpha;
}

// out[i] = alpha[i] * s[i] + (1 - alpha[i]) * out[i-1]; alpha[0] is never read.
// The caller guarantees alpha.size == s.size.
template <typename V, typename W>
inline void dma_array(const V& s, const W& alpha, double* out) {
    const std::ptrdiff_t n = s.size;
    if (n <= 0) return;
    out[0] = s[0];
    for (std::ptrdiff_t i = 1; i < n; ++i) {
        const double a = alpha[i];
        out[i] = a * s[i] + (1.0 - a) * out[i - 1];
    }
}

}  // namespace zv::kernels
