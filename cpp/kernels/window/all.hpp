// Every window kernel over one value vector: output j belongs to the window ending at input
// j + w - 1; callers guarantee 1 <= w <= n and an output buffer of n - w + 1 values.
//
// Every result is a function of its window's values alone: the same values give the same bits
// wherever the window sits, whatever came before it, however a caller cuts the vector and
// whichever processor copy runs (lanes.hpp).
#pragma once

#include "kernels/window/central.hpp"
#include "kernels/window/cross.hpp"
#include "kernels/window/folds.hpp"
#include "kernels/window/order.hpp"
#include "kernels/window/positions.hpp"
#include "kernels/window/sums.hpp"
#include "kernels/window/variance.hpp"
