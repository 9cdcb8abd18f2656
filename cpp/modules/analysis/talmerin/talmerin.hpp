// Shared by the files of zelvanto.analysis.talmerin: the module's state and small helpers, the
// analysis frame as arrays, and the functions each file defines.
#pragma once

#include "bind/guards.hpp"
#include "bind/toolkit.hpp"
#include "kernels/analysis/correlation.hpp"
#include "kernels/analysis/least_squares.hpp"
#include "kernels/analysis/portfolio.hpp"
#include "kernels/analysis/quantile_cut.hpp"
#include "kernels/parallel_rows.hpp"
#include <pybind11/numpy.h>
#include <cstdint>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <functional>
#include <optional>
#include <utility>

namespace py = pybind11;

namespace zv::talmerin {

namespace k = zv::kernels::analysis;

using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;

using I64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

extern zv::ModuleState module_state;

// The names the native roads stand in for (declared in talmerin.cpp), and the roads.
extern zv::guards::Table guarded;
inline constexpr const char* kNativeFit = "native fit";

// A module global, looked up when the code runs (tests and users may rebind them).
inline zv::Expr G(const char* name) { return module_state.global(name); }

inline py::object none() { return py::none(); }

inline constexpr std::size_t kLevelParts = 8;  // partial sums of a large quantile job

using zv::kernels::parallel_rows;  // the package's one rule for spreading rows over threads

// Grouped correlations: the native kernel for the built-in coefficient functions, the user's
// own function called per group otherwise.

struct Grouped {
    std::vector<double> coef, pval;
};

// The analysis frame as arrays: sorted distinct dates, a date code per row, the factor column
// and the return fields (rows x fields, row-major).
struct LongFrame {
    py::object fields;   // list of return-field labels
    py::object dates;    // DatetimeIndex of the distinct dates, ascending, named "datetime"
    I64 date_codes;
    F64 factor;
    F64 returns;
    std::size_t rows = 0, ncol = 0, ndates = 0;
};

py::ssize_t length(const py::handle& o);
F64 values_f64(const py::handle& obj);
std::vector<std::int64_t> as_us(const py::handle& dates);
py::object date_index(const py::list& dates, const char* convert);
py::array_t<std::int64_t> i64_array(const std::vector<std::int64_t>& v);
I64 level_positions(const py::object& index, py::ssize_t level, const py::object& target);
py::object frame(const py::object& values, const py::object& index, const py::object& columns);
// A datetime index as the store's dates (the index itself when it carries no zone); `step` names
// the caller in the NotADate raised where two labels would read as one date.
py::object market_index(const py::object& index, const char* step);
// A list of the caller's dates with each text read as korvane reads it (`argument` names it in a
// refusal); another date as given.
py::list read_texts(const py::handle& dates, const char* argument);
// `_get_datetime_freq` of `market`, the reading of `labels`; zoned labels it has no frequency for
// raise NotADate naming the step and its argument `argument`=`value`.
py::object market_frequency(const py::object& labels, const py::object& market, const char* step,
                            const char* argument, const py::handle& value);
// The way from zoned times back to the days a frame's labels stand for, as advice ends.
std::string back_to_days();
py::object get_return_fields(zv::Args& a);
py::object validate_data_frame(zv::Args& a);
py::object format_factor_data(zv::Args& a);
py::object cache_industry_data(zv::Args& a);
py::object get_listed_date_mask_series(zv::Args& a);
py::object load_industry_data(zv::Args& a);
py::object make_ic_func(zv::Args& a);
py::object get_datetime_freq(zv::Args& a);
py::object is_date_frequency_index(zv::Args& a);
Grouped grouped_ic(const py::object& fn, const std::int64_t* codes, std::size_t nrows, std::size_t ngroups,
                   const double* f, const double* ret, std::size_t ncol, bool want_p, const py::object& index,
                   const py::object& fields, const std::int64_t* rowpos = nullptr);
std::pair<I64, py::object> level_codes(const py::object& index, const char* name);
LongFrame long_frame(const py::object& frame);
bool grid_positions(const py::object& frame, const LongFrame& lf, std::vector<std::int64_t>& pos, std::size_t& nids);
py::object table(const std::vector<double>& v, std::size_t rows, std::size_t cols, const py::object& index,
                 const py::object& columns);
py::object ic_init(zv::Args& a);
py::object ic_calc_ic(zv::Args& a);
py::object ic_calc_decay(zv::Args& a);
py::object ic_get_industry_data(zv::Args& a);
py::object ic_calc_industry(zv::Args& a);
py::object ic_analysis(zv::Args& a);
void warn(const std::string& message);
// With the error of reading `value` as a whole number pending: raise it again naming the option.
[[noreturn]] void name_whole_number(const char* option, const py::object& value);
py::object engine_init(zv::Args& a);
py::object engine_append(zv::Args& a);
py::object engine_analysis(zv::Args& a);
py::object preprocessor_process(zv::Args&);
py::object analyser_analysis(zv::Args&);
py::object winzorization_init(zv::Args& a);
py::object winzorization_process(zv::Args& a);
py::object normalization_process(zv::Args& a);
py::object neutralization_init(zv::Args& a);
py::object neutralization_process(zv::Args& a);
py::object quantile_init(zv::Args& a);
py::object quantile_load_benchmark(zv::Args& a);
py::list check_periods(const py::object& periods, py::ssize_t n);
F64 growth_on(const py::object& returns, const py::object& factor);
py::object quantile_analysis(zv::Args& a);
py::object factor_return_analysis(zv::Args& a);

}  // namespace zv::talmerin
