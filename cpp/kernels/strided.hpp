// Read-only views of a one-dimensional buffer: any stride (negative included), or contiguous.
// Kernels are templates over the view so the common contiguous case compiles to plain loads.
#pragma once

#include <cstddef>
#include <cstdint>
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
    bool contiguous() const {
        return stride == static_cast<std::ptrdiff_t>(sizeof(T)) &&
               reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0;
    }
};

template <typename T>
struct Contiguous {
    const T* data;
    std::ptrdiff_t size;
    T operator[](std::ptrdiff_t i) const { return data[i]; }
};

// Call fn(view) with the fastest view of s.
template <typename T, typename Fn>
decltype(auto) with_view(const Strided<T>& s, Fn&& fn) {
    if (s.contiguous()) return fn(Contiguous<T>{reinterpret_cast<const T*>(s.data), s.size});
    return fn(s);
}

}  // namespace zv::kernels
