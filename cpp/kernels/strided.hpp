// A read-only view of a one-dimensional buffer in any stride (negative strides included).
#pragma once

#include <cstddef>
#include <cstring>

namespace zv::kernels {

template <typename T>
struct Strided {
    const char* data;
    std::ptrdiff_t stride;  // in bytes
    std::ptrdiff_t size;

    T operator[](std::ptrdiff_t i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof(T));  // buffers need not be aligned
        return v;
    }
};

}  // namespace zv::kernels
