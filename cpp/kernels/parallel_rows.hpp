// Split independent per-row work over the process-wide pool. Pure C++: callers release the GIL first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <vector>

#include "runtime/pool.hpp"

namespace zv::kernels {

namespace detail {
// Calls body(bounds[t], bounds[t + 1]) for every range t as tasks of the process pool, claimed in
// order (the calling thread takes part). The first exception thrown by a range is rethrown once
// all have finished.
template <typename Body>
void run_ranges(const std::vector<size_t>& bounds, Body&& body) {
    struct Ctx {
        std::remove_reference_t<Body>* body;
        const size_t* bounds;
        std::vector<std::exception_ptr> errors;
    } ctx{&body, bounds.data(), std::vector<std::exception_ptr>(bounds.size() - 1)};
    zv::runtime::run_tasks(bounds.size() - 1, [](void* p, size_t t) {
        auto& c = *static_cast<Ctx*>(p);
        try {
            (*c.body)(c.bounds[t], c.bounds[t + 1]);
        } catch (...) {
            c.errors[t] = std::current_exception();
        }
    }, &ctx);
    for (auto& err : ctx.errors)
        if (err) std::rethrow_exception(err);
}
}  // namespace detail

// Threads a large job may use: the process pool's size, the calling thread included.
inline size_t max_threads() { return zv::runtime::pool_threads(); }

// Scratch memory for one range of a parallel job, kept by the thread for its next range. A
// block of a few hundred kilobytes freed at the end of every range makes the allocator give its
// pages back to the system (worker threads have heaps of their own, trimmed eagerly), so the
// next range faults them in again, zeroed, and the unmapping interrupts the job's other
// threads; kept, it costs nothing after the first range. Leases nest (each takes its own block);
// a thread keeps a few blocks of up to 4 MB.
class ScratchLease {
public:
    explicit ScratchLease(size_t doubles) {
        auto& kept = blocks();
        if (!kept.empty()) {
            block_ = std::move(kept.back());
            kept.pop_back();
        }
        if (block_.size() < doubles) block_.resize(doubles);
    }
    ~ScratchLease() {
        auto& kept = blocks();
        if (block_.size() <= kKeepDoubles && kept.size() < kKeepBlocks) kept.push_back(std::move(block_));
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;

    double* data() { return block_.data(); }
    // The block as `n` values of a type no larger than a double (the block is sized in doubles).
    template <typename T>
    T* as() {
        static_assert(sizeof(T) <= sizeof(double) && alignof(T) <= alignof(double));
        return reinterpret_cast<T*>(block_.data());
    }

private:
    static constexpr size_t kKeepDoubles = size_t(1) << 19;  // 4 MB
    static constexpr size_t kKeepBlocks = 4;
    static std::vector<std::vector<double>>& blocks() {
        thread_local std::vector<std::vector<double>> kept;
        return kept;
    }
    std::vector<double> block_;
};

// The one rule for spreading independent rows over threads: every parallel job of the package
// goes through here, so a job's thread count follows from its size alone, and a tuning of the cut
// reaches every kernel at once.
//
// Calls body(begin, end) over disjoint row ranges covering [0, rows); `cells_per_row` is a row's
// work in cells (one cell: a few arithmetic operations; a caller whose rows cost more per cell
// weighs them up). Small jobs stay on the calling thread: handing work to other threads costs
// more than a few thousand cells of work. A job that goes parallel is cut into ranges claimed in
// order as threads come free: a thread woken late, or a core another process holds for a while,
// then costs its share of the ranges instead of the whole job's wait. The ranges shrink as the
// job goes on, each half a thread's fair share of the rows left, down to a few thousand cells:
// the last ones claimed are short, so the threads finish close together. A row is never split,
// so a body whose rows write only their own results gives the same bits whatever the cut.
//
// Work that may be asked to stop (zv::runtime::stop: Ctrl-C, exit) is checked between ranges,
// and no range is longer than a block of kBlockCells unless a single row is: a request waits
// for a few milliseconds of work, also on one thread.
constexpr size_t kBlockCells = size_t(1) << 21;

template <typename Body>
void parallel_rows(size_t rows, size_t cells_per_row, Body&& body) {
    const size_t cells = std::max<size_t>(cells_per_row, 1);
    const size_t block = std::max<size_t>(1, kBlockCells / cells);
    const size_t threads = std::min<size_t>({max_threads(), rows, rows * cells / 50000 + 1});
    if (threads <= 1) {
        if (rows <= block || !zv::runtime::stop::watched()) {
            body(size_t(0), rows);
            return;
        }
        for (size_t at = 0; at < rows; at += block) {
            zv::runtime::stop::check();
            body(at, std::min(rows, at + block));
        }
        return;
    }
    const size_t least = std::max<size_t>({1, std::min(rows / (16 * threads), block), (4000 + cells - 1) / cells});
    const size_t most = std::max(least, block);
    std::vector<size_t> bounds{0};
    for (size_t at = 0; at < rows;) {
        const size_t left = rows - at;
        at += std::min({left, most, std::max(least, (left + 2 * threads - 1) / (2 * threads))});
        bounds.push_back(at);
    }
    detail::run_ranges(bounds, body);
}

}  // namespace zv::kernels

namespace zv::kernels {

// Copies a column-major rows x cols matrix into row-major order, in cache-sized tiles spread
// over threads (dataframes keep their values column by column; the kernels walk dates).
inline void transpose_to_rows(const double* src, size_t rows, size_t cols, double* dst) {
    constexpr size_t tile = 64;
    const size_t row_tiles = (rows + tile - 1) / tile;
    parallel_rows(row_tiles, cols * tile, [&](size_t tb, size_t te) {
        for (size_t rt = tb; rt < te; ++rt) {
            const size_t r0 = rt * tile, r1 = std::min(rows, r0 + tile);
            for (size_t c0 = 0; c0 < cols; c0 += tile) {
                const size_t c1 = std::min(cols, c0 + tile);
                for (size_t r = r0; r < r1; ++r)
                    for (size_t c = c0; c < c1; ++c) dst[r * cols + c] = src[c * rows + r];
            }
        }
    });
}

}  // namespace zv::kernels

namespace zv::kernels {

// Runs fn(in_row, out_row, cols) on every row of a rows x cols matrix whose element (r, c) is
// src[r * rs + c * cs], writing a column-major result (element (r, c) at dst[c * rows + r]).
// Rows are taken in tiles of 8: a tile is gathered into a row-major buffer and its result
// scattered back, so both sides are read and written a cache line at a time whatever the input
// layout, and a tile is short work, so a job ends evenly. fn_factory() gives each range of
// tiles its own row function (and scratch space).
template <typename Out, typename Factory>
void map_row_tiles(const double* src, size_t rows, size_t cols, std::ptrdiff_t rs, std::ptrdiff_t cs, Out* dst,
                   Factory&& fn_factory) {
    constexpr size_t tile = 8;
    const size_t ntiles = (rows + tile - 1) / tile;
    parallel_rows(ntiles, cols * tile, [&](size_t tb, size_t te) {
        auto fn = fn_factory();
        ScratchLease in_block(tile * cols), out_block(tile * cols);
        double* in = in_block.data();
        Out* out = out_block.as<Out>();
        for (size_t t = tb; t < te; ++t) {
            const size_t r0 = t * tile, nr = std::min(rows, r0 + tile) - r0;
            for (size_t c = 0; c < cols; ++c) {
                const double* s = src + static_cast<std::ptrdiff_t>(c) * cs + static_cast<std::ptrdiff_t>(r0) * rs;
                for (size_t r = 0; r < nr; ++r) in[r * cols + c] = s[static_cast<std::ptrdiff_t>(r) * rs];
            }
            for (size_t r = 0; r < nr; ++r) fn(in + r * cols, out + r * cols, cols);
            for (size_t c = 0; c < cols; ++c) {
                Out* d = dst + c * rows + r0;
                for (size_t r = 0; r < nr; ++r) d[r] = out[r * cols + c];
            }
        }
    });
}

}  // namespace zv::kernels
