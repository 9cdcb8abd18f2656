// Roads: the window kernels' alternative ways to the same bits, named, counted as taken and
// switchable off (zelvanto.rolling._road_counts() and _roads_off(names), for tests): with a road
// off its kernel takes the next road of its table, and every result keeps its bits. Each
// family's header has the table of its roads and the test row (test_rolling) covering it;
// test_rolling's road table checks that each road is taken on its data kinds and that switching
// it off changes no bit, on every processor copy.
#pragma once

#include "runtime/slots.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zv::kernels {

// Base roads (every input may take them) cannot be switched off; the others can.
enum class Road : int {
    sum_one_prefix,    // sums.hpp: one prefix sum
    sum_split_prefix,  // sums.hpp: split prefix sums
    sum_i128,          // sums.hpp: 128-bit running sum
    sum_walk,          // sums.hpp: double-double walk
    sum_wide,          // sums.hpp: wide sums (base)
    sum_nan_marks,     // sums.hpp: NaN marks
    var_short,         // variance.hpp: short windows
    var_finest,        // variance.hpp: finest-grid block
    var_runs,          // variance.hpp: grid runs (base)
    var_units,         // variance.hpp: sums in units of the grid
    var_exact,         // variance.hpp: exact window (base of var_units)
    var_wide,          // variance.hpp: wide sums (base)
    cross_short,       // cross.hpp: short windows
    cross_runs,        // cross.hpp: sliding runs (base)
    cross_units,       // cross.hpp: sliding runs in units of the grids
    cross_exact,       // cross.hpp: exact window (base)
    cross_wide,        // cross.hpp: wide sums (base)
    central_finest,    // central.hpp: finest-grid block
    central_runs,      // central.hpp: grid runs (base)
    central_wide,      // central.hpp: wide sums (base)
    grid_fields,       // grids.hpp: field runs
    grid_ranged,       // grids.hpp: ranged runs (base)
    pos_one_word,      // positions.hpp: one-word block
    pos_split,         // positions.hpp: split block
    pos_wide,          // positions.hpp: wide sums
    pos_exact,         // positions.hpp: exact window (base)
    rank_direct,       // order.hpp: direct counts
    rank_sorted,       // order.hpp: sorted blocks (base)
    fold_lanes,        // folds.hpp: lanes
    fold_one,          // folds.hpp: one by one (base)
    count
};

inline constexpr const char* kRoadNames[] = {
    "sum_one_prefix", "sum_split_prefix", "sum_i128",   "sum_walk",       "sum_wide",     "sum_nan_marks",
    "var_short",
    "var_finest",     "var_runs",         "var_units",    "var_exact",    "var_wide",       "cross_short",
    "cross_runs",     "cross_units",      "cross_exact",  "cross_wide",   "central_finest", "central_runs",
    "central_wide",   "grid_fields",      "grid_ranged",  "pos_one_word", "pos_split",      "pos_wide",
    "pos_exact",      "rank_direct",      "rank_sorted",  "fold_lanes",   "fold_one"};
static_assert(sizeof(kRoadNames) / sizeof(kRoadNames[0]) == size_t(Road::count));

inline constexpr bool road_is_base(Road r) {
    return r == Road::sum_wide || r == Road::var_runs || r == Road::var_exact || r == Road::var_wide ||
           r == Road::cross_runs || r == Road::cross_exact || r == Road::cross_wide || r == Road::central_runs ||
           r == Road::central_wide || r == Road::grid_ranged || r == Road::pos_exact || r == Road::rank_sorted ||
           r == Road::fold_one;
}

// The counts are this module's (each module is its own shared object); which roads are off is
// one setting for the process, so switching a road off reaches every module running the kernels.
struct RoadState {
    std::atomic<uint64_t> taken[size_t(Road::count)] = {};
    std::atomic<int>& off = zv::runtime::process_int("kernels.roads_off", 0);  // a bit per road
};
static_assert(int(Road::count) < 31, "the roads switched off fit in one int");

inline RoadState& road_state() {
    static RoadState s;
    return s;
}

inline bool road_off(Road r) { return road_state().off.load(std::memory_order_relaxed) >> int(r) & 1; }

// The road r was taken (once a block or run).
inline void taken(Road r) { road_state().taken[int(r)].fetch_add(1, std::memory_order_relaxed); }

// The road r is taken now (true, counted) unless it is switched off (false, not counted), for
// a road that cannot fail once chosen.
inline bool take(Road r) {
    if (road_off(r)) return false;
    taken(r);
    return true;
}

}  // namespace zv::kernels
