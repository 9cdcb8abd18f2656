// Shared by the files of zelvanto.engine_v2.narveth: the module's state, the expression tree,
// the walk's labels and cross-sectional plans, and the functions each file defines.
#pragma once

#include "bind/guards.hpp"
#include "bind/industry.hpp"
#include "bind/market_dates.hpp"
#include "bind/store.hpp"
#include "bind/toolkit.hpp"
#include "modules/engine_v2/context_keys.hpp"
#include "kernels/cross_section.hpp"
#include "kernels/expr_walk.hpp"
#include "kernels/parallel_rows.hpp"
#include "kernels/rank.hpp"
#include "kernels/walk.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv::narveth {
namespace py = pybind11;
using zv::Args;
namespace keys = zv::context_keys;

constexpr int kRecursiveWarmUp = 126;  // extra history for trees holding a recursive average

struct Module {
    py::module_ m;
    py::object np, pd;
    py::object Real, LeafFactor, CrossSectionalFactor, FixedFactor, _Factor;
    py::object Integral, AbstractFactor, np_bool, array_types, korvane;  // for the argument checks
    py::object NotAFactor, NotADate, ArgumentWithoutData;               // their errors
    py::object nan;
    py::object NanIntendedPair;  // a pair evaluated without numpy's invalid-value warning
    // The built-in objects the native walk stands in for, as their defining modules hold them.
    std::unordered_map<PyObject*, zv::walk::Op> ufuncs;
    std::unordered_map<PyObject*, std::pair<zv::walk::LoopFn, void*>> loops;  // numpy's float64 loops
    bool numpy_loops = false;  // numpy's ufunc layout is the one read (ufunc_layout_holds)
    py::object drop_code;                     // code of the aligning node's `values[n:]` kernel
    py::object ref_kernel;                    // RefFactor's kernel, once its module is loaded
    py::object Mirkalo;
    // cross_sectional's built-in frame functions and the node class whose `execute` calls them
    enum class RowFn { Rank, Scale, Demean, Zscore, IndustryNeutralize };
    std::unordered_map<PyObject*, RowFn> row_fns;
    py::object Unary;
    py::object last_labels;  // (ids tuple, Index, columns) of the last walk (labels_of)
    // walks whose instruments after the first all went natively, and those that fell back to the
    // Python walk: read by the tests (`_walk_counts`), so an operation missing from the native
    // walk shows
    long long native_walks = 0, fallback_walks = 0;
    py::object g(const char* name) { return zv::global(m, name); }  // call-time lookup, as a def would
};
extern Module* M;

// The names the engine's shortcuts stand in for (declared in narveth.cpp), and the shortcuts.
extern zv::guards::Table guarded;
// the walk reads the context's arrays instead of calling its methods (native walk, cs plans, labels)
inline constexpr const char* kOwnContext = "own context";
// a built-in cross-sectional node computed natively instead of through its `execute`
inline constexpr const char* kCsPlan = "cross-sectional plan";
// ids checked against the store itself instead of the client's own answers
inline constexpr const char* kKnownIds = "known ids";

inline bool is_terminal(py::handle node) {
    return zv::is_instance(node, M->LeafFactor) || zv::is_instance(node, M->CrossSectionalFactor) ||
           zv::is_instance(node, M->FixedFactor);
}

// One node of an expression tree, read once: a value returned as it is (numbers and anything
// that is not a pair), a terminal read from the context, or a call of a callable on operands.
// Pairs whose operands are not a tuple or list are walked as they come (`Dynamic`).
struct Node {
    enum Kind { Value, Terminal, Call, Dynamic } kind = Value;
    py::object obj;  // the value, the terminal node, the callable, or the raw pair
    std::vector<Node> operands;
    bool nan_intended = false;  // a call whose 0/0 NaN is its answer: no invalid-value warning
};

// -- tree.cpp: the Python walk
Node compile(py::handle expr);
py::object eval(const Node& node, py::handle ob, py::handle mirkalo, py::handle get_value);
// Returns whether the instrument was walked (it has more tradable days than `shift`).
bool fill_column(const Node& tree, long long shift, py::handle ob, py::handle mirkalo, py::handle get_value,
                 double* column, py::ssize_t ndays, std::vector<int64_t>& pos);

// -- native_walk.cpp: the same walk without the GIL, over the context's arrays
// The context is the package's own: the walk may read its arrays instead of calling it.
bool own_context(py::handle mirkalo);
py::ssize_t native_walk(const Node& tree, long long shift, py::handle mirkalo, const py::list& ids, py::ssize_t first,
                        double* out, py::ssize_t ndays);
// The built-in objects the native walk stands in for, as their defining modules hold them.
void load_native_ops(py::module_ m);

// -- labels.cpp: labels and the caches kept in the context

// The instruments of one walk as frame labels: the columns Index every frame of the walk gets,
// and each label's first column, built once per walk instead of once per node.
struct Labels {
    py::object index;  // pandas Index of the ids
    py::dict columns;  // id -> first position
};

Labels labels_of(const py::list& ids, py::handle mirkalo);
py::object frame_of(const py::array& values, py::handle mirkalo, const Labels& labels);
void store_built(py::handle mirkalo, py::handle node, const py::object& frame, const py::array& values,
                 const Labels& labels);
bool universe_cells(py::handle mirkalo, py::handle mask, const Labels& labels, py::array& cells);
bool kept_groups(py::handle mirkalo, py::handle source, const Labels& labels, zv::IndustryGroups& g);
void keep_groups(py::handle mirkalo, py::handle source, const Labels& labels, const zv::IndustryGroups& g);

// -- cross_section.cpp: cross-sectional plans
// A cross-sectional node the engine computes itself, without frames: the built-in rank, scale,
// demean, zscore or industry_neutralize of cross_sectional on a child that is walked or computed
// the same way.
struct CsPlan {
    Module::RowFn fn = Module::RowFn::Rank;
    zv::kernels::RankMethod method = zv::kernels::RankMethod::Average;
    bool ascending = true;
    double to = 1.0;
    py::object source;  // industry_neutralize's classification, handed to the data client as given
    py::object child;
    std::unique_ptr<CsPlan> inner;  // set when the child is itself such a node
};

std::unique_ptr<CsPlan> cs_plan(py::handle factor, py::handle mirkalo, const Labels& labels);
py::array cs_matrix(const CsPlan& plan, const py::list& ids, py::object mirkalo, const Labels& labels);

// -- walk.cpp: the four walk functions
// Walks `factor` (not cross-sectional) for every instrument: a dates-by-instruments array,
// each instrument's dates contiguous, NaN where the instrument is not walked.
py::array walk_matrix(py::object factor, const py::list& id_list, py::object mirkalo);
long long shift_of(py::handle node);
py::object exec_factor(py::object factor, py::object ids, py::object mirkalo);
py::object exec_cross_sectional(py::object factor, py::object ids, py::object mirkalo);
py::object exec_fixed(py::object factor, py::object ids, py::object mirkalo);

// -- arguments.cpp: a caller's mistake is named before any data is asked for
std::string shown(py::handle x);
std::string type_name(py::handle x);
[[noreturn]] void refuse_type(const std::string& message);
// An id argument that names none: also the ValueError the client's request raises for it.
[[noreturn]] void refuse_id(const std::string& message);
void check_factor(py::handle factor);
py::object id_list(py::object ids);
py::object read_date(const std::string& name, py::handle d);
std::string date_text(py::handle ts);
void check_known(py::handle korvane, py::handle ids, const std::string& what = "order_book_ids",
                 bool refuse_all = true);
void check_leaf_name(py::handle leaf, py::handle end);
void check_fixed_ids(py::handle factor, py::handle fixed_ids);
void check_context_class(py::handle mirkalo_class);
void name_context_class(py::handle mirkalo_class, py::error_already_set& e);
void check_context(py::handle mirkalo_class, py::handle context);
void name_span_without_dates(py::handle korvane, py::handle start_date, py::handle end_date, py::handle start,
                             py::handle end, const std::string& text);

// -- execute.cpp: the entry
py::object ensure_end_date(py::object end_date);
py::object execute_factor(Args& a);

}  // namespace zv::narveth
