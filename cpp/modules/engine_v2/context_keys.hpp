// The private attributes of the execution context (mirkalo's ThreadingMirkalo) that its own
// methods and the walk (narveth) both read or write. One spelling each: a key renamed on one
// side only would make the walk silently miss the context's caches and take the slow road.
#pragma once

namespace zv::context_keys {

// frame identity -> (frame, column-major values, label -> column): built once per loaded frame
inline constexpr const char* kArrays = "_arrays";
// leaf node -> its loaded frame
inline constexpr const char* kContext = "_context";
// the volume leaf whose positive values mark the tradable days
inline constexpr const char* kVolumeFactor = "_volume_factor";
// the last instrument's tradable-day mask and its positions
inline constexpr const char* kMask = "_mask";
inline constexpr const char* kMaskOb = "_mask_ob";
inline constexpr const char* kMaskPos = "_mask_pos";
// kept by the walk between the nodes of one run: the ids' frame labels, the universe mask's
// cells and the industry groups read from the store
inline constexpr const char* kWalkLabels = "_walk_labels";
inline constexpr const char* kUniverseCells = "_universe_cells";
inline constexpr const char* kIndustryGroups = "_industry_groups";

}  // namespace zv::context_keys
