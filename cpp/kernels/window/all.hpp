// Every window kernel over one value vector: output j belongs to the window ending at input
// j + w - 1; callers guarantee 1 <= w <= n and an output buffer of n - w + 1 values.
//
// Every result is a function of its window's values alone: the same values give the same bits
// wherever the window sits, whatever came before it, however a caller cuts the vector and
// whichever processor copy runs (lanes.hpp).
//
// Accuracy: each kernel states its bound against the exact statistic of the window's values
// (exact rationals, square roots to 200 bits). The moment kernels state two: the worst case of
// their arithmetic on the window's grid, derived from its roundings (first order), to which the
// grid's own rounding of a window's smaller values adds a term grids.hpp bounds; and the bound on
// market data, measured by tests/reference/accuracy_sweep.py over 1.5 million windows of each
// kernel (returns to 4 decimals and in full, two-decimal prices, volumes, values 1e-8 to 1e8
// apart, near-flat values near 2^-459; windows of 3 to 5000 values), which tests/test_rolling.py
// checks on fewer windows of those kinds, flat runs and a spike, and at a few long windows. The
// bounds hold at every window length: long windows keep their finest grids (grids.hpp). "ulps of max(|v|, s)":
// the error counted in ulps of the value, or of the scale s where the value is smaller than s
// (a ratio near zero keeps the absolute error of its parts). Sums and means (sums.hpp) and
// linearly weighted means (positions.hpp) are correctly rounded; no other kernel is, and none
// is more accurate than a plain two-pass reduction of the window in every window: either is the
// closer one in some windows.
#pragma once

#include "kernels/window/central.hpp"
#include "kernels/window/counts.hpp"
#include "kernels/window/cross.hpp"
#include "kernels/window/folds.hpp"
#include "kernels/window/order.hpp"
#include "kernels/window/positions.hpp"
#include "kernels/window/sums.hpp"
#include "kernels/window/variance.hpp"
#include "kernels/window/wide.hpp"
