// Split independent per-row work over a few threads. Pure C++: callers release the GIL first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace zv::kernels {

// Calls body(begin, end) over disjoint row ranges covering [0, rows). Small jobs stay on the
// calling thread: spawning threads costs more than a few thousand cells of work.
template <typename Body>
void parallel_rows(size_t rows, size_t cells_per_row, Body&& body) {
    const size_t work = rows * std::max<size_t>(cells_per_row, 1);
    size_t hw = std::thread::hardware_concurrency();
    if (hw == 0) hw = 1;
    size_t nthreads = std::min<size_t>({hw, 8, rows, work / 50000 + 1});
    if (nthreads <= 1) {
        body(size_t(0), rows);
        return;
    }
    std::vector<std::thread> pool;
    std::vector<std::exception_ptr> errors(nthreads);
    const size_t chunk = (rows + nthreads - 1) / nthreads;
    for (size_t t = 0; t < nthreads; ++t) {
        size_t b = t * chunk, e = std::min(rows, b + chunk);
        if (b >= e) break;
        pool.emplace_back([&, t, b, e] {
            try {
                body(b, e);
            } catch (...) {
                errors[t] = std::current_exception();
            }
        });
    }
    for (auto& th : pool) th.join();
    for (auto& err : errors)
        if (err) std::rethrow_exception(err);
}

}  // namespace zv::kernels
