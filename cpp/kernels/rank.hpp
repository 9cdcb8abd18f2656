// Ranking of one row of values, NaN left out, with the tie rules of a spreadsheet-style rank.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace zv::kernels {

enum class RankMethod { Average, Min, Max, First, Dense };

// Order-preserving unsigned key of a double (no NaN): larger value, larger key.
inline uint64_t order_key(double v) {
    if (v == 0.0) v = 0.0;  // -0.0 and 0.0 tie
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
}

struct RankScratch {
    std::vector<uint64_t> keys, keys_tmp;
    std::vector<uint32_t> idx, idx_tmp;
};

// Stable LSD radix sort of (key, index) pairs by key, one byte per pass; passes in which
// every key has the same byte are skipped. Stability keeps equal keys in index order.
inline void radix_sort_pairs(RankScratch& s) {
    const size_t n = s.keys.size();
    s.keys_tmp.resize(n);
    s.idx_tmp.resize(n);
    size_t counts[8][256] = {};
    for (uint64_t k : s.keys)
        for (int b = 0; b < 8; ++b) ++counts[b][(k >> (8 * b)) & 0xff];
    for (int b = 0; b < 8; ++b) {
        const uint64_t first = (s.keys[0] >> (8 * b)) & 0xff;
        if (counts[b][first] == n) continue;
        size_t offset[256];
        size_t total = 0;
        for (int d = 0; d < 256; ++d) {
            offset[d] = total;
            total += counts[b][d];
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t d = (s.keys[i] >> (8 * b)) & 0xff;
            const size_t to = offset[d]++;
            s.keys_tmp[to] = s.keys[i];
            s.idx_tmp[to] = s.idx[i];
        }
        s.keys.swap(s.keys_tmp);
        s.idx.swap(s.idx_tmp);
    }
}

// Ranks the non-NaN values of x[0..n) (infinities are ordinary values) into out; NaN stays NaN.
// Ties follow `method`; "first" breaks them by position, earlier first, in either direction.
// With pct the rank is divided by the number of values (by the number of distinct values for
// Dense). `s` is scratch space reused across rows.
inline void rank_row(const double* x, size_t n, RankMethod method, bool ascending, bool pct, double* out,
                     RankScratch& s) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    s.keys.clear();
    s.idx.clear();
    for (size_t j = 0; j < n; ++j) {
        double v = x[j];
        if (std::isnan(v)) {
            out[j] = nan;
            continue;
        }
        // Descending order is ascending order of the negated value.
        s.keys.push_back(order_key(ascending ? v : -v));
        s.idx.push_back(static_cast<uint32_t>(j));
    }
    const size_t count = s.keys.size();
    if (count == 0) return;
    radix_sort_pairs(s);

    size_t dense = 0;
    for (size_t b = 0; b < count;) {
        size_t e = b + 1;
        while (e < count && s.keys[e] == s.keys[b]) ++e;
        ++dense;
        for (size_t i = b; i < e; ++i) {
            double r;
            switch (method) {
                case RankMethod::Average: {
                    // positions b+1 .. e summed, as an exact integer, over the group size
                    long long sum = static_cast<long long>(b + 1 + e) * static_cast<long long>(e - b) / 2;
                    r = static_cast<double>(sum) / static_cast<double>(e - b);
                    break;
                }
                case RankMethod::Min: r = static_cast<double>(b + 1); break;
                case RankMethod::Max: r = static_cast<double>(e); break;
                case RankMethod::First: r = static_cast<double>(i + 1); break;
                case RankMethod::Dense: default: r = static_cast<double>(dense); break;
            }
            out[s.idx[i]] = r;
        }
        b = e;
    }
    if (pct) {
        const double denom = static_cast<double>(method == RankMethod::Dense ? dense : count);
        for (size_t i = 0; i < count; ++i) out[s.idx[i]] /= denom;
    }
}

}  // namespace zv::kernels
