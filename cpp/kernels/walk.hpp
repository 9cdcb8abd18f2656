// Kernels of the execution engine: reshaping long tables into dates-by-instruments arrays,
// tradable-day positions, and the gathers and scatters of one instrument's values.
// Every array is column-major (one instrument's dates contiguous); no Python here.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace zv::walk {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compact codes: for a level of `size` labels of which only some are used, map each used code to
// its rank among the used ones (level order kept), unused ones to -1. Returns the used count, or
// -1 when a code lies outside [0, size).
template <typename C>
inline int64_t compact_codes(const C* codes, size_t n, int64_t size, std::vector<int64_t>& map) {
    map.assign(static_cast<size_t>(size), -1);
    for (size_t k = 0; k < n; ++k) {
        const int64_t c = static_cast<int64_t>(codes[k]);
        if (c < 0 || c >= size) return -1;
        map[static_cast<size_t>(c)] = 0;
    }
    int64_t used = 0;
    for (auto& m : map)
        if (m == 0) m = used++;
    return used;
}

// Long to wide: out (nrows x ncols, column-major) starts at `empty`; every row that holds at
// least one pair is first set to `fill` (pairs the table lacks on a date it has), then each
// value lands at (row_of[date code], col_of[id code]). Rows mapped to -1 are dropped.
template <typename DC, typename IC>
inline void scatter_long(const double* values, const DC* date_codes, const IC* id_codes, size_t n,
                         const std::vector<int64_t>& row_of, const std::vector<int64_t>& col_of, double* out,
                         size_t nrows, size_t ncols, double empty, double fill) {
    const size_t total = nrows * ncols;
    for (size_t k = 0; k < total; ++k) out[k] = empty;
    if (!(std::isnan(empty) && std::isnan(fill)) && empty != fill) {
        std::vector<char> has_row(nrows, 0);
        for (size_t k = 0; k < n; ++k) {
            int64_t r = row_of[static_cast<size_t>(date_codes[k])];
            if (r >= 0) has_row[static_cast<size_t>(r)] = 1;
        }
        for (size_t c = 0; c < ncols; ++c)
            for (size_t r = 0; r < nrows; ++r)
                if (has_row[r]) out[c * nrows + r] = fill;
    }
    for (size_t k = 0; k < n; ++k) {
        int64_t r = row_of[static_cast<size_t>(date_codes[k])];
        int64_t c = col_of[static_cast<size_t>(id_codes[k])];
        if (r < 0 || c < 0) continue;
        out[static_cast<size_t>(c) * nrows + static_cast<size_t>(r)] = values[k];
    }
}

// Positions of the true entries, ascending.
inline void true_positions(const uint8_t* mask, size_t n, std::vector<int64_t>& pos) {
    pos.resize(n);
    size_t m = 0;
    for (size_t k = 0; k < n; ++k) {
        pos[m] = static_cast<int64_t>(k);
        m += mask[k] != 0;
    }
    pos.resize(m);
}

// out[j] = column[pos[skip + j]] for every position after the first `skip`; elements of
// `itemsize` bytes (any plain numeric dtype).
template <typename T>
inline void gather_typed(const char* column, const int64_t* pos, size_t npos, size_t skip, char* out) {
    const T* src = reinterpret_cast<const T*>(column);
    T* dst = reinterpret_cast<T*>(out);
    for (size_t j = skip; j < npos; ++j) dst[j - skip] = src[pos[j]];
}

inline void gather(const char* column, const int64_t* pos, size_t npos, size_t skip, size_t itemsize, char* out) {
    switch (itemsize) {
        case 8: return gather_typed<uint64_t>(column, pos, npos, skip, out);
        case 4: return gather_typed<uint32_t>(column, pos, npos, skip, out);
        case 2: return gather_typed<uint16_t>(column, pos, npos, skip, out);
        case 1: return gather_typed<uint8_t>(column, pos, npos, skip, out);
    }
    for (size_t j = skip; j < npos; ++j)
        std::memcpy(out + (j - skip) * itemsize, column + static_cast<size_t>(pos[j]) * itemsize, itemsize);
}

// Right alignment: the last `n` positions receive the `n` values in order (n <= npos).
template <typename T>
inline void write_tail(double* column, const int64_t* pos, size_t npos, const T* values, size_t n) {
    const size_t first = npos - n;
    for (size_t j = 0; j < n; ++j) column[static_cast<size_t>(pos[first + j])] = static_cast<double>(values[j]);
}

inline void write_all(double* column, const int64_t* pos, size_t npos, double value) {
    for (size_t j = 0; j < npos; ++j) column[static_cast<size_t>(pos[j])] = value;
}

}  // namespace zv::walk
