// Lanes: the processor copies of the window kernels' hot loops and the one helper that picks one.
//
// A hot loop is written once, in the GCC/clang vector extensions, as a body taking a copy tag
// (`[&](auto c) ZV_INLINE { ... }`), and `on_copy(body)` runs it compiled for the copy in use:
//
//   copy      built for                       taken when                 buys over baseline (bench_rolling.py)
//   baseline  any x86-64 (SSE2); aarch64        always; the only copy off  -
//             (NEON); every other compiler       x86 GCC
//   avx2      AVX2, BMI1/2, LZCNT, POPCNT;      the processor has them     sums and means 1.5x, ema 1.6x
//             no fused multiply-add
//   avx512    AVX-512 F/DQ/VL/BW/CD, ADX        the processor has them     sums and means 2.5-3x, ema 2x,
//             and the avx2 copy's                                          product 1.3-2.6x
// Test row: test_rolling: test_every_processor_copy_gives_the_same_bits (every copy the build
// reports it runs here, against baseline, bit for bit), and make check-portable (clang, aarch64 under qemu).
//
// Every copy runs the same integer arithmetic and the same single IEEE operations (the build
// forbids contracting them into fused ones; the one fused multiply-add, the AVX-512 division's
// exact remainder in div_lanes, yields the correctly rounded quotient as a division does), so
// the copies give the same bits and only their speed differs. The fastest the processor has is
// taken; use_copy (zelvanto.rolling._use_kernel_copy, for tests and benchmarks) selects another.
// Every x86 builtin and target attribute of the kernels sits below, behind the one guard
// ZV_X86_COPIES.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kernels/nan.hpp"
#include "kernels/window/roads.hpp"
#include "runtime/slots.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define ZV_X86_COPIES 1
#include <x86intrin.h>  // declares the vector builtins the copies use
#define ZV_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt")))
#define ZV_TARGET_AVX512 \
    __attribute__((target("avx2,bmi,bmi2,popcnt,lzcnt,adx,avx512f,avx512dq,avx512vl,avx512bw,avx512cd")))
#else
#define ZV_X86_COPIES 0
#endif

// for bodies and lambdas in the hot loops: inlined, so they take the copy's instructions
#define ZV_INLINE __attribute__((always_inline))

namespace zv::kernels {

inline constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------------------------
// The copies and their choice

enum class Copy : int { baseline = 0, avx2 = 1, avx512 = 2 };

inline constexpr const char* kCopyNames[] = {"baseline", "avx2", "avx512"};

struct Baseline;
struct Avx2;
struct Avx512;

// Whether this build holds the copy and the processor runs it.
inline bool copy_available(Copy c) {
    if (c == Copy::baseline) return true;
#if ZV_X86_COPIES
    __builtin_cpu_init();
    // every extension the copy is built for: without LZCNT its lzcnt would run as bsr, with
    // wrong counts and no fault
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                      __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt") &&
                      __builtin_cpu_supports("lzcnt");
    if (c == Copy::avx2) return avx2;
    return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("adx");
#else
    return false;
#endif
}

// The copies this build holds and the processor runs, slowest first.
inline std::vector<Copy> available_copies() {
    std::vector<Copy> out;
    for (int k = 0; k < 3; ++k)
        if (copy_available(Copy(k))) out.push_back(Copy(k));
    return out;
}

// The copy in use, one for the process: every module running these kernels reads the same
// setting, so it lives in the runtime library (a static here would be one per module). The
// fastest available until use_copy picks another.
inline std::atomic<int>& copy_setting() {
    static std::atomic<int>& setting = zv::runtime::process_int("kernels.copy", int(available_copies().back()));
    return setting;
}

inline Copy active_copy() { return Copy(copy_setting().load(std::memory_order_relaxed)); }

// Makes the copy named `name` the one in use (for tests, benchmarks and the bits driver); returns
// what is wrong with the request ("" when nothing), the copy in use then unchanged. A kernel
// running meanwhile finishes on the copy it started with: every copy gives the same bits.
inline std::string use_copy(const std::string& name) {
    for (int k = 0; k < 3; ++k) {
        if (name != kCopyNames[k]) continue;
        if (!copy_available(Copy(k))) return "this processor or build has no '" + name + "' copy of the window kernels";
        copy_setting().store(k, std::memory_order_relaxed);
        return {};
    }
    return "expect one of 'baseline', 'avx2', 'avx512', got '" + name + "'";
}

// ---------------------------------------------------------------------------------------------
// Vectors: 64 bytes whatever the copy (the compiler splits them into the copy's registers)

typedef double Dbl8 __attribute__((vector_size(64)));
typedef long long I64x8 __attribute__((vector_size(64)));
typedef unsigned long long U64x8 __attribute__((vector_size(64)));  // for sums that wrap
typedef double Dbl4 __attribute__((vector_size(32)));
typedef double Dbl2 __attribute__((vector_size(16)));
typedef long long I64x4 __attribute__((vector_size(32)));
typedef long long I64x2 __attribute__((vector_size(16)));

// Each copy's tag: Vec and Bits, the copy's own vectors of doubles and of their bits (a generic
// vector wider than the copy's registers is split through memory: hot loops that keep vectors in
// registers use these), and fold_lanes, how many of them a fold keeps in flight (enough to hide
// the latency of each step, few enough not to spill).
struct Baseline {
    static constexpr Copy copy = Copy::baseline;
    using Vec = Dbl2;
    using Bits = I64x2;
    static constexpr size_t fold_lanes = 8;
};
struct Avx2 {
    static constexpr Copy copy = Copy::avx2;
    using Vec = Dbl4;
    using Bits = I64x4;
    static constexpr size_t fold_lanes = 8;
};
struct Avx512 {
    static constexpr Copy copy = Copy::avx512;
    using Vec = Dbl8;
    using Bits = I64x8;
    static constexpr size_t fold_lanes = 4;
};

// c in every lane of V.
template <class V>
[[gnu::always_inline]] inline V splat(double c) {
    V v;
    for (size_t l = 0; l < sizeof(V) / sizeof(double); ++l) v[l] = c;
    return v;
}

#if ZV_X86_COPIES
template <class Body>
ZV_TARGET_AVX512 inline decltype(auto) run_avx512(const Body& body) {
    return body(Avx512{});
}
template <class Body>
ZV_TARGET_AVX2 inline decltype(auto) run_avx2(const Body& body) {
    return body(Avx2{});
}
#endif
template <class Body>
inline decltype(auto) run_baseline(const Body& body) {
    return body(Baseline{});
}

// The one place a copy is chosen: body(tag) built for the copy in use. The body and every
// helper of its hot loop are always_inline, so they take the copy's instructions.
template <class Body>
inline decltype(auto) on_copy(const Body& body) {
#if ZV_X86_COPIES
    switch (active_copy()) {
        case Copy::avx512: return run_avx512(body);
        case Copy::avx2: return run_avx2(body);
        default: break;
    }
#endif
    return run_baseline(body);
}

template <class V>
[[gnu::always_inline]] inline V load_vec(const void* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// a - b modulo 2^64 in each lane: subtracted unsigned (a signed lane must not overflow), read
// back as signed
template <class B>
[[gnu::always_inline]] inline B wrap_sub(B a, B b) {
    typedef unsigned long long UB __attribute__((vector_size(sizeof(B))));
    return (B)((UB)a - (UB)b);
}

template <class V>
[[gnu::always_inline]] inline void store_vec(void* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// ---------------------------------------------------------------------------------------------
// Finiteness, defined once: a value is finite when its magnitude is at most the largest double
// (false for NaN and both infinities).

inline constexpr double kMaxFinite = 0x1.fffffffffffffp1023;

[[gnu::always_inline]] inline bool finite(double x) { return std::fabs(x) <= kMaxFinite; }

// x, or 0 when x is NaN or infinite.
[[gnu::always_inline]] inline double finite_or_zero(double x) { return finite(x) ? x : 0.0; }

// Lanes all ones where the value is finite, for vectors of doubles V and their bits B.
template <class V, class B = I64x8>
[[gnu::always_inline]] inline B finite_lanes(V v) {
    const B absmask = B{} + 0x7fffffffffffffffLL;
    return V(B(v) & absmask) <= kMaxFinite;
}

template <class V, class B>
[[gnu::always_inline]] inline V finite_or_zero_lanes(V v) {
    return (V)((B)v & finite_lanes<V, B>(v));
}

// ---------------------------------------------------------------------------------------------
// Operations a copy does with its own instructions (the same correctly rounded or exact results)

template <class V>
inline constexpr size_t lanes_of = sizeof(V) / sizeof(double);

// Square roots, correctly rounded in every copy; V: the copy's own vector, or a double.
template <class C, class V>
[[gnu::always_inline]] inline V sqrt_lanes(V v) {
    if constexpr (sizeof(V) == sizeof(double)) {
        return std::sqrt(v);
    } else {
#if ZV_X86_COPIES
        if constexpr (C::copy == Copy::avx512)
            return __builtin_ia32_sqrtpd512_mask(v, v, 0xff, 4);
        else if constexpr (C::copy == Copy::avx2)
            return __builtin_ia32_sqrtpd256(v);
        else
            return __builtin_ia32_sqrtpd(v);
#else
        for (size_t l = 0; l < lanes_of<V>; ++l) v[l] = std::sqrt(v[l]);
        return v;
#endif
    }
}

// x rounded to the nearest integer, ties to even (the current rounding mode, which is to
// nearest), for |x| < 2^63: one conversion where the copy's instruction set has it.
[[gnu::always_inline]] inline int64_t round_to_int64(double x) {
#if ZV_X86_COPIES
    return __builtin_ia32_cvtsd2si64(Dbl2{x, 0.0});
#else
    return int64_t(std::nearbyint(x));
#endif
}

// Lanes of integral doubles, |v| < 2^63, as 64-bit integers, exactly. Copies without a packed
// conversion split v = h 2^32 + l (h rounded, both exact, |h|, |l| <= 2^31) and read each from
// the mantissa of 1.5 2^52 plus it; other values (left-over lanes) give some integer, never
// undefined behaviour.
template <class C, class V, class B>
[[gnu::always_inline]] inline B to_int_lanes(V v) {
#if ZV_X86_COPIES
    if constexpr (C::copy == Copy::avx512) return __builtin_convertvector(v, B);
#endif
    const V magic = splat<V>(0x1.8p52);
    const V hm = v * 0x1p-32 + magic;  // h in the low mantissa bits, rounded to an integer
    const V h = hm - magic;
    const V lm = (v - h * 0x1p32) + magic;
    return (((B)hm - (B)magic) << 32) + ((B)lm - (B)magic);
}

// Lanes of integers from 0 to 2^52 - 1 as doubles, exactly: written under the exponent of 2^52,
// which is then taken away (two operations, where a whole 64-bit conversion takes eight).
template <class V, class U>
[[gnu::always_inline]] inline V u52_to_double_lanes(U u) {
    typedef unsigned long long UB __attribute__((vector_size(sizeof(U))));
    return (V)((UB)splat<V>(0x1p52) | (UB)u) - 0x1p52;
}

// Lanes of 64-bit integers rounded to the nearest double (ties to even): v = h 2^32 + l with h
// and l exact as doubles, whose sum is then rounded once.
template <class C, class V, class B>
[[gnu::always_inline]] inline V to_double_lanes(B v) {
#if ZV_X86_COPIES
    if constexpr (C::copy == Copy::avx512) return __builtin_convertvector(v, V);
#endif
    typedef unsigned long long UB __attribute__((vector_size(sizeof(B))));
    const V hu = u52_to_double_lanes<V>((UB)v >> 32);  // the high half, unsigned
    const V h = hu >= 0x1p31 ? hu - 0x1p32 : hu;       // signed
    const V l = u52_to_double_lanes<V>((UB)v & 0xffffffffULL);
    return h * 0x1p32 + l;
}

// Bit l set where lane l of the mask m (lanes all ones or all zeros) is set: one instruction
// where the copy has it, so rare lanes (NaN among prices) are visited by their positions.
template <class C, class B>
[[gnu::always_inline]] inline unsigned lane_bits(B m) {
#if ZV_X86_COPIES
    if constexpr (C::copy == Copy::avx512 && sizeof(B) == 64)
        return __builtin_ia32_cvtq2mask512((I64x8)m);
    else if constexpr (C::copy != Copy::baseline && sizeof(B) == 32)
        return unsigned(__builtin_ia32_movmskpd256((Dbl4)m));
    else if constexpr (sizeof(B) == 16)
        return unsigned(__builtin_ia32_movmskpd((Dbl2)m));
#endif
    unsigned r = 0;
    for (size_t l = 0; l < sizeof(B) / 8; ++l) r |= unsigned(m[l] != 0) << l;
    return r;
}

// 2^e in each lane, for the exponents of normal doubles (-1022 to 1023).
template <class V, class B>
[[gnu::always_inline]] inline V pow2_lanes(B e) {
    return (V)((e + 1023) << 52);
}

// Lanes of unsigned 64-bit integers rounded to the nearest double (ties to even): one conversion
// where the copy has it, otherwise the sum of their halves (exact as doubles), rounded once.
template <class C, class V, class UB>
[[gnu::always_inline]] inline V u64_to_double_lanes(UB v) {
#if ZV_X86_COPIES
    if constexpr (C::copy == Copy::avx512) return __builtin_convertvector(v, V);
#endif
    return u52_to_double_lanes<V>(v >> 32) * 0x1p32 + u52_to_double_lanes<V>(v & 0xffffffffULL);
}

// Lanes of unsigned 128-bit integers hi 2^64 + lo, below 2^123, rounded to the nearest double
// (ties to even): shifted so that their top bits fill 62 with the bits below them folded into a
// sticky bit, and converted once; hi = 0 converts lo.
template <class C, class V, class UB>
[[gnu::always_inline]] inline V u128_to_double_lanes(UB hi, UB lo) {
    typedef long long B __attribute__((vector_size(sizeof(UB))));
    // the bit length of hi, at least 7 (top then holds 56 bits or more): counted where the copy
    // has the instruction, otherwise that of hi / 128 (below 2^52, so its conversion is exact)
    // read from the exponent field
    B f;
#if ZV_X86_COPIES
    if constexpr (C::copy == Copy::avx512 && sizeof(B) == 64)
        f = 64 - (B)__builtin_ia32_vplzcntq_512_mask((I64x8)hi, I64x8{}, 0xff);
    else
#endif
        f = (B)((UB)u52_to_double_lanes<V>(hi >> 7) >> 52) - 1015;
    const B bl = f < 7 ? B{} + 7 : f;
    const UB z = (UB)(62 - bl), rest = lo << z;
    const UB top = (hi << z) | ((lo >> 1) >> (63 - z)) | (UB)(rest != 0 ? B{} + 1 : B{});
    V n = u64_to_double_lanes<C, V>(top) * pow2_lanes<V>(B{} + 64 - (B)z);
    if (lane_bits<C>((B)(hi == 0))) n = hi == 0 ? u64_to_double_lanes<C, V>(lo) : n;  // below 2^64
    return n;
}

// Running sums of the lanes of x (modulo 2^64) after carry, the sum of everything before them;
// carry becomes the sum through the last lane. Integer addition is exact and associative, so
// this gives the bits of one-by-one addition in log2(lanes) vector steps.
template <class B, size_t S, size_t... I>
[[gnu::always_inline]] inline B shifted_up(B v, std::index_sequence<I...>) {
    return __builtin_shufflevector(v, B{}, (I >= S ? I - S : sizeof...(I) + I)...);
}

template <class B, size_t... I>
[[gnu::always_inline]] inline B last_lane(B v, std::index_sequence<I...>) {
    return __builtin_shufflevector(v, v, (I * 0 + sizeof...(I) - 1)...);
}

template <class B>
[[gnu::always_inline]] inline B running_sum_lanes(B x, B& carry) {
    typedef unsigned long long UB __attribute__((vector_size(sizeof(B))));
    constexpr size_t L = sizeof(B) / 8;
    using Idx = std::make_index_sequence<L>;
    UB v = (UB)x;
    if constexpr (L > 1) v += shifted_up<UB, 1>(v, Idx{});
    if constexpr (L > 2) v += shifted_up<UB, 2>(v, Idx{});
    if constexpr (L > 4) v += shifted_up<UB, 4>(v, Idx{});
    v += (UB)carry;
    carry = (B)last_lane(v, Idx{});
    return (B)v;
}

// The vectors that go with a vector of 64-bit lanes of `Bytes` bytes: the same lanes unsigned
// (for sums that wrap), as twice as many 32-bit halves, as many 16-bit integers as it has lanes,
// and the whole width in 16-bit integers. (A vector size computed from a template argument inside
// a template is taken for a scalar until instantiation, so the code that indexes or passes such
// vectors names them here.)
template <size_t Bytes>
struct LaneTypes {
    typedef unsigned long long U64 __attribute__((vector_size(Bytes)));
    typedef int I32 __attribute__((vector_size(Bytes)));
    typedef short I16 __attribute__((vector_size(Bytes / 4)));
    typedef short S16 __attribute__((vector_size(Bytes)));
};

// The 16-bit integers at p, as many as B has 64-bit lanes, widened to them: one sign extension
// where the copy has it (a generic conversion falls apart into lanes one by one in AVX2).
template <class C, class B>
[[gnu::always_inline]] inline B widen16_lanes(const int16_t* p) {
    using I16 = typename LaneTypes<sizeof(B)>::I16;
#if ZV_X86_COPIES
    typedef short S16x8 __attribute__((vector_size(16)));
    if constexpr (C::copy == Copy::avx2 && sizeof(B) == 32)
        return (B)__builtin_ia32_pmovsxwq256((S16x8)I64x2{load_vec<long long>(p), 0});
    else if constexpr (C::copy == Copy::avx512 && sizeof(B) == 64)
        return (B)__builtin_ia32_pmovsxwq512_mask(load_vec<S16x8>(p), I64x8{}, 0xff);
#endif
    return __builtin_convertvector(load_vec<I16>(p), B);
}

// v, kept apart from the sums it enters: a compiler may otherwise reassociate a chain of vector
// sums into a tree whose partial sums no longer fit the registers, and spill them.
template <class T>
[[gnu::always_inline]] inline T unreassociated(T v) {
#if defined(__has_builtin) && __has_builtin(__builtin_assoc_barrier)
    return __builtin_assoc_barrier(v);
#else
    return v;
#endif
}

// The products of the low 32 bits of each lane of a and b, unsigned (below 2^64, exact), the
// high halves of the lanes ignored: one multiply per lane in every x86 copy; B: a vector of
// 64-bit lanes in the copy's own width.
template <class C, class B>
[[gnu::always_inline]] inline B mul_low32(B a, B b) {
#if ZV_X86_COPIES
    using I32 = typename LaneTypes<sizeof(B)>::I32;
    if constexpr (C::copy == Copy::avx512 && sizeof(B) == 64)
        return (B)__builtin_ia32_pmuludq512_mask((I32)a, (I32)b, I64x8{}, 0xff);
    else if constexpr (C::copy != Copy::baseline && sizeof(B) == 32)
        return (B)__builtin_ia32_pmuludq256((I32)a, (I32)b);
    else if constexpr (sizeof(B) == 16)
        return (B)__builtin_ia32_pmuludq128((I32)a, (I32)b);
#endif
    using UB = typename LaneTypes<sizeof(B)>::U64;
    const UB low = UB{} + 0xffffffffULL;
    return (B)(((UB)a & low) * ((UB)b & low));
}

// a / b rounded to nearest, given y = 1 / b rounded. In the AVX-512 copy, when the caller knows
// every a is zero or between 2^-900 and 2^1000 in magnitude (near), by a product corrected once
// with its exact remainder (Markstein: q within an ulp of a / b and y within half an ulp of
// 1 / b make q + (a - b q) y round to the correctly rounded quotient), which pipelines where a
// division does not; otherwise by the division. Both give the correctly rounded quotient, so
// the bits are those of the other copies.
template <class C, class V>
[[gnu::always_inline]] inline V div_lanes(V a, double b, double y, bool near) {
#if ZV_X86_COPIES
    if constexpr (C::copy == Copy::avx512 && sizeof(V) == 64) {
        if (near) {
            const V bv = splat<V>(b), yv = splat<V>(y);
            const V q = a * yv;
            const V r = __builtin_ia32_vfmaddpd512_mask(-q, bv, a, 0xff, 4);  // a - b q, exact
            return __builtin_ia32_vfmaddpd512_mask(r, yv, q, 0xff, 4);
        }
    }
#endif
    return a / b;
}

}  // namespace zv::kernels
