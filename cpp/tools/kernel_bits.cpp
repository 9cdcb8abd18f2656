// The bits of every window kernel on a fixed set of inputs, for comparing builds.
//
// Each kernel the native walk declares (kernels/ops.hpp) with a window or a recursive weight runs
// over the same deterministic vectors (a generator of its own, no library's random numbers) and
// windows 1..1100; one line per (kernel, input, window) gives a hash of the output's bits. Two
// builds agree when their outputs are equal line for line: `make check-portable` compares the
// x86-64 build (both processor copies), a clang build and an aarch64 build run under qemu.
// A kernel added to the declaration is compared from then on without a change here.
//
// NaN compares as one value: its sign and payload are the processor's (x86 makes a negative
// NaN where ARM makes a positive one), not the kernel's.
//
// Usage: kernel_bits [--copy C]                   one line per case
//        kernel_bits [--copy C] NAME [INPUT [W]]  every output value of the matching cases, in hex
// C: the processor copy of the kernels, baseline, avx2 or avx512 (without it, the fastest).
// Build it with cpp/runtime/slots.cpp, which holds the copy in use.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/ops.hpp"

namespace {

using zv::walk::Kind;
using zv::walk::Op;
using zv::walk::Row;

constexpr size_t kLength = 2200;  // more than one block of windows (2048) for the short windows
constexpr size_t kWindows[] = {1, 2, 3, 4, 5, 7, 8, 9, 10, 16, 20, 31, 60, 61, 120, 250, 300, 1100};

struct Rng {  // splitmix64: the same numbers on every processor and compiler
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double unit() { return double(next() >> 11) * 0x1p-53; }  // [0, 1), exact
    size_t below(size_t k) { return size_t(next() % k); }
};

// Two-decimal prices: a walk in cents (integers, so the same on every build), held flat for a few
// days now and then as a suspended stock is.
std::vector<double> prices(Rng& r) {
    std::vector<double> x(kLength);
    int64_t cents = 5167;
    for (size_t i = 0; i < kLength; ++i) {
        if (r.below(20) != 0) cents += int64_t(r.below(61)) - 30;
        if (cents < 1) cents = 1;
        x[i] = double(cents) / 100.0;
    }
    return x;
}

// Daily returns: small values with full mantissas, a few exact zeros.
std::vector<double> returns(Rng& r) {
    std::vector<double> x(kLength);
    for (auto& v : x) v = r.below(50) == 0 ? 0.0 : (r.unit() - 0.5) * 0.08;
    return x;
}

// Prices with NaN (alone and in runs) and infinities of either sign.
std::vector<double> gaps(Rng& r) {
    std::vector<double> x = prices(r);
    const double bad[] = {NAN, NAN, NAN, INFINITY, -INFINITY};
    for (size_t i = 0; i < kLength; ++i) {
        if (r.below(40) == 0) x[i] = bad[r.below(5)];
        if (r.below(400) == 0)
            for (size_t k = 0, run = 1 + r.below(80); k < run && i < kLength; ++k, ++i) x[i] = NAN;
    }
    return x;
}

// Values near one with spikes far above and below, signed zeros and subnormals.
std::vector<double> spikes(Rng& r) {
    std::vector<double> x(kLength);
    const double odd[] = {1e15, -1e15, 1e-15, 1e300, -1e300, 1e-300, 5e-324, -0.0, 0.0, 0x1p-1060, 1.7e308};
    for (auto& v : x) v = r.below(25) == 0 ? odd[r.below(11)] : 1.0 + (r.unit() - 0.5) * 1e-3;
    return x;
}

// Traded volumes: large integers.
std::vector<double> volumes(Rng& r) {
    std::vector<double> x(kLength);
    for (auto& v : x) v = double(100 * (1 + r.below(10000000)));
    return x;
}

// Magnitudes from 2^-60 to 2^60, either sign: no grid holds a long window.
std::vector<double> wide(Rng& r) {
    std::vector<double> x(kLength);
    for (auto& v : x) {
        const double m = r.unit() - 0.5;  // drawn in this order on every compiler
        v = std::ldexp(m, int(r.below(121)) - 60);
    }
    return x;
}

// Near 2^-459 and apart in their last bits (variances near the subnormals), one far value in
// the middle: the same windows on either side of it take the finest grid and their own.
std::vector<double> tiny_flat(Rng& r) {
    std::vector<double> x(kLength);
    for (auto& v : x) v = std::ldexp(1.0 + double(r.below(64)) * 0x1p-52, -459);
    x[kLength / 2] = 1e10;
    return x;
}

// Values near the largest double (running sums overflow) among subnormals and ordinary values.
std::vector<double> extremes(Rng& r) {
    std::vector<double> x(kLength);
    for (auto& v : x) {
        const double m = r.unit() - 0.5;  // drawn in this order on every compiler
        const uint64_t k = r.below(4);
        v = k == 0 ? m * 0x1p-1050 : k == 3 ? m : 2.0 * m * 0x1.fffffffffffffp1023;
    }
    return x;
}

struct Input {
    const char* name;
    std::vector<double> x;
};

std::vector<Input> inputs() {
    Rng r{20240601};
    std::vector<Input> in;
    in.push_back({"prices", prices(r)});
    in.push_back({"returns", returns(r)});
    in.push_back({"gaps", gaps(r)});
    in.push_back({"spikes", spikes(r)});
    in.push_back({"volumes", volumes(r)});
    in.push_back({"wide", wide(r)});
    in.push_back({"tiny_flat", tiny_flat(r)});
    in.push_back({"extremes", extremes(r)});
    return in;
}

// second operands of the two-series kernels, by the first one's place in inputs()
constexpr size_t kPartner[] = {1, 0, 0, 3, 0, 2, 6, 1};

struct Filter {
    const char* name = nullptr;
    const char* input = nullptr;
    long window = -1;
    bool wants(const char* n, const char* in, size_t w) const {
        return (!name || !std::strcmp(name, n)) && (!input || !std::strcmp(input, in)) &&
               (window < 0 || size_t(window) == w);
    }
};

uint64_t canonical(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return std::isnan(v) ? 0x7ff8000000000000ULL : b;
}

void report(const Filter& f, bool dump, const char* kernel, const std::string& input, size_t w,
            const std::vector<double>& out) {
    if (!f.wants(kernel, input.c_str(), w)) return;
    if (dump) {
        for (size_t i = 0; i < out.size(); ++i)
            std::printf("%s %s %zu %zu %016" PRIx64 "\n", kernel, input.c_str(), w, i, canonical(out[i]));
        return;
    }
    uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a over the canonical bits
    for (double v : out) {
        const uint64_t b = canonical(v);
        for (int k = 0; k < 64; k += 8) h = (h ^ ((b >> k) & 0xff)) * 0x100000001b3ULL;
    }
    std::printf("%s %s %zu %016" PRIx64 "\n", kernel, input.c_str(), w, h);
}

template <Op O>
void run(const char* kernel, const std::vector<Input>& in, const Filter& f, bool dump) {
    constexpr Kind kind = Row<O>::kind;
    if (f.name && std::strcmp(f.name, kernel)) return;
    for (size_t d = 0; d < sizeof(kPartner) / sizeof(kPartner[0]); ++d) {
        const std::vector<double>& x = in[d].x;
        const size_t n = x.size();
        if constexpr (kind == Kind::Window1 || kind == Kind::Window2) {
            for (size_t w : kWindows) {
                std::vector<double> out(n - w + 1);
                if constexpr (kind == Kind::Window1) {
                    Row<O>::run(x.data(), n, w, out.data());
                    report(f, dump, kernel, in[d].name, w, out);
                } else {
                    const Input& y = in[kPartner[d]];
                    Row<O>::run(x.data(), y.x.data(), n, w, out.data());
                    report(f, dump, kernel, std::string(in[d].name) + "/" + y.name, w, out);
                    Row<O>::run(x.data(), x.data(), n, w, out.data());  // a series against itself
                    report(f, dump, kernel, std::string(in[d].name) + "/self", w, out);
                }
            }
        } else if constexpr (kind == Kind::Recursive) {
            std::vector<double> out(n);
            const double alphas[] = {0.5, 0.1, 2.0 / 21.0, 1.0 / 3.0, 1.0};
            for (size_t k = 0; k < 5; ++k) {
                Row<O>::run(x.data(), n, alphas[k], out.data());
                report(f, dump, kernel, in[d].name, k, out);  // the weight's place stands for the window
            }
        } else if constexpr (kind == Kind::RecursiveArray) {
            std::vector<double> out(n), alpha(n);
            Rng r{d + 1};
            for (auto& a : alpha) a = r.below(10) == 0 ? 1.0 : r.unit();
            Row<O>::run(x.data(), alpha.data(), n, out.data());
            report(f, dump, kernel, in[d].name, 0, out);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    // --copy NAME first: the processor copy of the kernels (the fastest one without it); a copy
    // this processor or build lacks exits 2, which the check reports as not run
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--copy") == 0) {
        if (const std::string wrong = zv::kernels::use_copy(argv[2]); !wrong.empty()) {
            std::fprintf(stderr, "--copy: %s\n", wrong.c_str());
            bool known = false;
            for (const char* name : zv::kernels::kCopyNames) known = known || std::strcmp(argv[2], name) == 0;
            return known ? 2 : 1;
        }
        first = 3;
    }
    Filter f;
    const bool dump = argc > first;
    if (argc > first) f.name = argv[first];
    if (argc > first + 1) f.input = argv[first + 1];
    if (argc > first + 2) f.window = std::atol(argv[first + 2]);
    const std::vector<Input> in = inputs();
#define ZV_BITS_CASE(op, module, name, kind, kernel) run<Op::op>(name, in, f, dump);
    ZV_WALK_OPS(ZV_BITS_CASE)
#undef ZV_BITS_CASE
    return 0;
}
