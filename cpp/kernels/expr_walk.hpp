// The expression walk in native code: a tree of element-wise operations and trailing-window
// statistics over one instrument's tradable-day values, evaluated instrument by instrument with
// no interpreter involved. It mirrors what numpy does for the same calls (IEEE arithmetic on
// float64, booleans as 0/1, the floating-point error flags each operation raises), so the caller
// can replay numpy's warnings; the window statistics are the very kernels the rolling module runs.
#pragma once

#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ops.hpp"
#include "walk.hpp"

namespace zv::walk {

// numpy's inner-loop signature: (args, dimensions, steps, data)
using LoopFn = void (*)(char**, const std::ptrdiff_t*, const std::ptrdiff_t*, void*);

inline bool is_window1(Op op) { return kind_of(op) == Kind::Window1; }
inline bool is_window2(Op op) { return kind_of(op) == Kind::Window2; }

// One node, stored in post-order (operands before the node; the root last).
struct ExprNode {
    Op op = Op::Const;
    int a = -1, b = -1, c = -1;  // operand nodes
    bool vec = true;     // a vector (false: a number)
    double value = 0;    // Const; Recursive: the weight
    int64_t n = 0;       // Head: drop the last n values; Tail: drop the first n; windows: the window;
                         // Arith: 1 for an integer result (numpy's integer product has no -0.0)
    int leaf = -1;       // Leaf: index into the leaves
    LoopFn loop = nullptr;  // numpy's loops
    void* loop_data = nullptr;
};

// A terminal's values: a column-major (ndays x ncols) float64 array, the column of each
// instrument (-1: absent, all NaN), and how many leading tradable days it drops.
struct LeafSource {
    const double* base = nullptr;
    std::ptrdiff_t col_stride = 0;  // in elements
    const int64_t* col_of = nullptr;
    int64_t shift = 0;
};

// Floating-point errors of one arithmetic node, numpy's kinds.
enum FpFlag : uint8_t { kDivide = 1, kOverflow = 2, kUnderflow = 4, kInvalid = 8 };
struct FpEvent {
    int node;
    uint8_t flags;
};

enum class Outcome : uint8_t { Skipped, Written, Anomaly };  // Anomaly: numpy would raise; not written

inline uint8_t fp_flags() {
    const int raised = std::fetestexcept(FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INVALID);
    return static_cast<uint8_t>(((raised & FE_DIVBYZERO) ? kDivide : 0) | ((raised & FE_OVERFLOW) ? kOverflow : 0) |
                                ((raised & FE_UNDERFLOW) ? kUnderflow : 0) | ((raised & FE_INVALID) ? kInvalid : 0));
}

class ExprWalker {
public:
    ExprWalker(const std::vector<ExprNode>& nodes, const std::vector<LeafSource>& leaves)
        : nodes_(nodes), leaves_(leaves), bufs_(nodes.size()), views_(nodes.size()) {}
    // With the nodes' values in `storage`, `stride` values a node (at least the longest
    // instrument's tradable days): no allocation while walking.
    ExprWalker(const std::vector<ExprNode>& nodes, const std::vector<LeafSource>& leaves, double* storage,
               size_t stride)
        : nodes_(nodes), leaves_(leaves), bufs_(nodes.size()), views_(nodes.size()), storage_(storage),
          stride_(stride) {}

    // Instrument `i` with tradable positions pos[0..npos): its value on its last tradable days,
    // written into `column`; errors raised by arithmetic appended to `events` in evaluation order.
    Outcome run(size_t i, const int64_t* pos, size_t npos, int64_t tree_shift, double* column,
                std::vector<FpEvent>& events) {
        if (static_cast<int64_t>(npos) <= tree_shift) return Outcome::Skipped;
        for (size_t k = 0; k < nodes_.size(); ++k)
            if (!eval(k, i, pos, npos, events)) return Outcome::Anomaly;
        const View& r = views_.back();
        if (!r.vec || r.n > npos) return Outcome::Anomaly;
        write_tail(column, pos, npos, r.p, r.n);
        return Outcome::Written;
    }

private:
    struct View {
        const double* p = nullptr;
        size_t n = 0;
        bool vec = false;
        double s = 0;
    };

    double* buffer(size_t k, size_t n) {
        if (storage_ && n <= stride_) return storage_ + k * stride_;
        auto& b = bufs_[k];
        if (b.size() < n) b.resize(n);
        return b.data();
    }

    template <typename F>
    bool binary(size_t k, const ExprNode& nd, bool arithmetic, std::vector<FpEvent>& events, F f) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        const View& y = views_[static_cast<size_t>(nd.b)];
        if (x.vec && y.vec && x.n != y.n) return false;  // numpy would refuse to broadcast
        const size_t n = x.vec ? x.n : y.n;
        double* o = buffer(k, n);
        if (arithmetic) std::feclearexcept(FE_ALL_EXCEPT);
        if (x.vec && y.vec) {
            for (size_t j = 0; j < n; ++j) o[j] = f(x.p[j], y.p[j]);
        } else if (x.vec) {
            const double s = y.s;
            for (size_t j = 0; j < n; ++j) o[j] = f(x.p[j], s);
        } else {
            const double s = x.s;
            for (size_t j = 0; j < n; ++j) o[j] = f(s, y.p[j]);
        }
        if (arithmetic && n) {
            const uint8_t flags = fp_flags();
            if (flags) events.push_back({static_cast<int>(k), flags});
        }
        views_[k] = {o, n, true, 0};
        return true;
    }

    template <typename F>
    bool unary(size_t k, const ExprNode& nd, F f) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        if (!x.vec) return false;
        double* o = buffer(k, x.n);
        for (size_t j = 0; j < x.n; ++j) o[j] = f(x.p[j]);
        views_[k] = {o, x.n, true, 0};
        return true;
    }

    // numpy's where: a non-zero condition (NaN included) takes the first choice
    bool where(size_t k, const ExprNode& nd) {
        const View& c = views_[static_cast<size_t>(nd.a)];
        const View& x = views_[static_cast<size_t>(nd.b)];
        const View& y = views_[static_cast<size_t>(nd.c)];
        if (!c.vec || (x.vec && x.n != c.n) || (y.vec && y.n != c.n)) return false;
        const size_t n = c.n;
        double* o = buffer(k, n);
        for (size_t j = 0; j < n; ++j)
            o[j] = c.p[j] != 0 ? (x.vec ? x.p[j] : x.s) : (y.vec ? y.p[j] : y.s);
        views_[k] = {o, n, true, 0};
        return true;
    }

    // numpy's loop itself (functions whose results differ between math libraries), with its
    // error flags read as numpy reads them
    bool numpy_loop(size_t k, const ExprNode& nd, std::vector<FpEvent>& events, bool two) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        View y;
        if (two) y = views_[static_cast<size_t>(nd.b)];
        if (two ? (x.vec && y.vec && x.n != y.n) || (!x.vec && !y.vec) : !x.vec) return false;
        const size_t n = x.vec ? x.n : y.n;
        double* o = buffer(k, n);
        double sx = x.s, sy = y.s;
        char* args[3] = {x.vec ? reinterpret_cast<char*>(const_cast<double*>(x.p)) : reinterpret_cast<char*>(&sx),
                         y.vec ? reinterpret_cast<char*>(const_cast<double*>(y.p)) : reinterpret_cast<char*>(&sy),
                         reinterpret_cast<char*>(o)};
        if (!two) args[1] = args[2];
        const std::ptrdiff_t dims[1] = {static_cast<std::ptrdiff_t>(n)};
        const std::ptrdiff_t sd = sizeof(double);
        const std::ptrdiff_t steps[3] = {x.vec ? sd : 0, two ? (y.vec ? sd : 0) : sd, sd};
        std::feclearexcept(FE_ALL_EXCEPT);
        if (n) nd.loop(args, dims, steps, nd.loop_data);
        if (n) {
            const uint8_t flags = fp_flags();
            if (flags) events.push_back({static_cast<int>(k), flags});
        }
        views_[k] = {o, n, true, 0};
        return true;
    }

    template <typename F>
    bool window1(size_t k, const ExprNode& nd, F f) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        if (!x.vec) return false;
        const size_t w = static_cast<size_t>(nd.n);
        const size_t m = w > x.n ? 0 : x.n - w + 1;
        double* o = buffer(k, m);
        if (m) f(x.p, x.n, w, o);
        views_[k] = {o, m, true, 0};
        return true;
    }

    template <typename F>
    bool window2(size_t k, const ExprNode& nd, F f) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        const View& y = views_[static_cast<size_t>(nd.b)];
        if (!x.vec || !y.vec || x.n != y.n) return false;  // the kernel refuses vectors of unequal length
        const size_t w = static_cast<size_t>(nd.n);
        const size_t m = w > x.n ? 0 : x.n - w + 1;
        double* o = buffer(k, m);
        if (m) f(x.p, y.p, x.n, w, o);
        views_[k] = {o, m, true, 0};
        return true;
    }

    // One evaluation per kind; `f` is the row's kernel.
    template <typename F>
    bool run_Arith(size_t k, const ExprNode& nd, std::vector<FpEvent>& events, F f) {
        if (nd.n == 1)  // an integer result: numpy's integer arithmetic, 0 never signed
            return binary(k, nd, true, events, [f](double x, double y) { return f(x, y) + 0.0; });
        return binary(k, nd, true, events, f);
    }
    template <typename F>
    bool run_Compare(size_t k, const ExprNode& nd, std::vector<FpEvent>& events, F f) {
        return binary(k, nd, false, events, f);
    }
    template <typename F>
    bool run_Extreme(size_t k, const ExprNode& nd, std::vector<FpEvent>& events, F f) {
        return binary(k, nd, false, events, f);
    }
    template <typename F>
    bool run_Unary(size_t k, const ExprNode& nd, std::vector<FpEvent>&, F f) { return unary(k, nd, f); }
    template <typename F>
    bool run_Sign(size_t k, const ExprNode& nd, std::vector<FpEvent>&, F f) { return unary(k, nd, f); }
    template <typename F>
    bool run_Where(size_t k, const ExprNode& nd, std::vector<FpEvent>&, F) { return where(k, nd); }
    template <typename F>
    bool run_Loop1(size_t k, const ExprNode& nd, std::vector<FpEvent>& events, F) { return numpy_loop(k, nd, events, false); }
    template <typename F>
    bool run_Loop2(size_t k, const ExprNode& nd, std::vector<FpEvent>& events, F) { return numpy_loop(k, nd, events, true); }
    template <typename F>
    bool run_Window1(size_t k, const ExprNode& nd, std::vector<FpEvent>&, F f) { return window1(k, nd, f); }
    template <typename F>
    bool run_Window2(size_t k, const ExprNode& nd, std::vector<FpEvent>&, F f) { return window2(k, nd, f); }

    // A recursive average: the kernel raises no floating-point warning on the Python side either.
    template <typename F>
    bool run_Recursive(size_t k, const ExprNode& nd, std::vector<FpEvent>&, F f) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        if (!x.vec) return false;
        double* o = buffer(k, x.n);
        f(x.p, x.n, nd.value, o);
        views_[k] = {o, x.n, true, 0};
        return true;
    }
    template <typename F>
    bool run_RecursiveArray(size_t k, const ExprNode& nd, std::vector<FpEvent>&, F f) {
        const View& x = views_[static_cast<size_t>(nd.a)];
        const View& w = views_[static_cast<size_t>(nd.b)];
        if (!x.vec || !w.vec || x.n != w.n) return false;  // the kernel refuses weights of another length
        double* o = buffer(k, x.n);
        f(x.p, w.p, x.n, o);
        views_[k] = {o, x.n, true, 0};
        return true;
    }

    bool eval(size_t k, size_t i, const int64_t* pos, size_t npos, std::vector<FpEvent>& events) {
        const ExprNode& nd = nodes_[k];
        switch (nd.op) {
            case Op::Leaf: {
                const LeafSource& L = leaves_[static_cast<size_t>(nd.leaf)];
                const size_t skip = std::min(static_cast<size_t>(L.shift), npos);
                const size_t n = npos - skip;
                double* o = buffer(k, n);
                const int64_t col = L.col_of[i];
                if (col < 0) {
                    for (size_t j = 0; j < n; ++j) o[j] = kNaN;
                } else {
                    const double* c = L.base + col * L.col_stride;
                    for (size_t j = 0; j < n; ++j) o[j] = c[pos[skip + j]];
                }
                views_[k] = {o, n, true, 0};
                return true;
            }
            case Op::Const:
                views_[k] = {nullptr, 0, false, nd.value};
                return true;
            case Op::Head: {  // s[:-n], n >= 1
                const View& x = views_[static_cast<size_t>(nd.a)];
                if (!x.vec) return false;
                const size_t drop = static_cast<size_t>(nd.n);
                views_[k] = {x.p, x.n > drop ? x.n - drop : 0, true, 0};
                return true;
            }
            case Op::Tail: {  // s[n:], n >= 0
                const View& x = views_[static_cast<size_t>(nd.a)];
                if (!x.vec) return false;
                const size_t drop = std::min(static_cast<size_t>(nd.n), x.n);
                views_[k] = {x.p + drop, x.n - drop, true, 0};
                return true;
            }
            // every named operation, from its declaration
#define ZV_OP_CASE(op, module, name, kind, kernel) \
    case Op::op: return run_##kind(k, nd, events, [](auto... v) { return kernel(v...); });
            ZV_WALK_OPS(ZV_OP_CASE)
#undef ZV_OP_CASE
        }
        return false;
    }

    const std::vector<ExprNode>& nodes_;
    const std::vector<LeafSource>& leaves_;
    std::vector<std::vector<double>> bufs_;
    std::vector<View> views_;
    double* storage_ = nullptr;
    size_t stride_ = 0;
};

}  // namespace zv::walk
