// Ranking of one row of values, NaN left out, with the tie rules of a spreadsheet-style rank.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "kernels/order.hpp"

namespace zv::kernels {

enum class RankMethod { Average, Min, Max, First, Dense };

// The names RANK takes, the one list both the frame functions and the engine's own plans read.
struct RankMethodName {
    const char* name;
    RankMethod method;
};
inline constexpr RankMethodName kRankMethods[] = {{"average", RankMethod::Average},
                                                  {"min", RankMethod::Min},
                                                  {"max", RankMethod::Max},
                                                  {"first", RankMethod::First},
                                                  {"dense", RankMethod::Dense}};

inline bool rank_method_named(const std::string& name, RankMethod& out) {
    for (const auto& m : kRankMethods)
        if (name == m.name) {
            out = m.method;
            return true;
        }
    return false;
}

using RankScratch = OrderScratch;

// Ranks the non-NaN values of x[0..n) (infinities are ordinary values) into out; NaN stays NaN.
// Ties follow `method`; "first" breaks them by position, earlier first, in either direction.
// With pct the rank is divided by the number of values (by the number of distinct values for
// Dense). `s` is scratch space reused across rows; out must not overlap x.
inline void rank_row(const double* x, size_t n, RankMethod method, bool ascending, bool pct, double* out,
                     RankScratch& s) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t j = 0; j < n; ++j)
        if (std::isnan(x[j])) out[j] = nan;
    const size_t count = stable_order(x, n, ascending, s);
    if (count == 0) return;
    const std::uint32_t* idx = s.index.data();

    // every rank but Dense's divides by the count, known now: divide as the rank is written
    const double denom = pct && method != RankMethod::Dense ? static_cast<double>(count) : 1.0;
    if (method == RankMethod::First) {
        for (size_t i = 0; i < count; ++i) out[idx[i]] = static_cast<double>(i + 1) / denom;
        return;
    }
    size_t dense = 0;
    for_each_tie_run(x, s, count, [&](size_t b, size_t e) {
        ++dense;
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
            default: r = static_cast<double>(dense); break;
        }
        r /= denom;
        for (size_t i = b; i < e; ++i) out[idx[i]] = r;
    });
    if (pct && method == RankMethod::Dense) {
        const double distinct = static_cast<double>(dense);
        for (size_t i = 0; i < count; ++i) out[idx[i]] /= distinct;
    }
}

}  // namespace zv::kernels
