// zelvanto.analysis.vostrem: the result objects of the analysis steps, their statistics and charts.
#include <pybind11/numpy.h>

#include <optional>
#include <string>
#include <vector>

#include "bind/bokeh_output.hpp"
#include "bind/guards.hpp"
#include "bind/notebook.hpp"
#include "bind/toolkit.hpp"
#include "kernels/result_stats.hpp"

namespace py = pybind11;
using zv::Args;

namespace {

// Holds the module, so `G` reads its globals at call time.
zv::ModuleState module_state;

zv::Expr G(const char* name) { return module_state.global(name); }

py::object None() { return py::none(); }

// The names the native IC summary stands in for, one row each (bind/guards.hpp): the module's
// `stats` is scipy's, and the t-test, skewness and kurtosis the summary asks of it are scipy's own.
zv::guards::Table guarded;
// The single row name under which every scipy entry below is counted.
constexpr const char* kScipyStats = "scipy statistics";

// Declares one row for the module's `stats` being `scipy.stats` itself, and one row each for the
// three functions, which are expected to be the ones defined in `scipy.stats._stats_py`. Module
// init calls this last, after `bind_imports` has set `stats`.
void declare_guarded(py::module_& m) {
    namespace g = zv::guards;
    guarded = {g::imported(kScipyStats, m, "stats", "scipy.stats")};
    for (const char* name : {"ttest_1samp", "skew", "kurtosis"})
        guarded.push_back(g::library(kScipyStats, "scipy.stats", name, "scipy.stats._stats_py", name));
    g::expose_counts(m, guarded);
}

// Columns of a frame as rows of a C-contiguous float64 array (k, n): one contiguous run per column.
using Columns = py::array_t<double, py::array::c_style | py::array::forcecast>;
// Missing values become NaN. The transpose, forced into a C-order array, lays each column out as
// one contiguous row. Example: 3 dates by 2 columns give shape (2, 3).
Columns columns_of(const py::object& frame) {
    py::object np = py::module_::import("numpy");
    py::object values = frame.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = np.attr("nan"));
    return Columns(values.attr("T"));
}

// The long-short and factor-return charts share one shape: one line per column of a frame indexed
// by "datetime", a date-first hover, the legend at the top left. The dates are the chart module's,
// as every date chart of a result draws them (bokeh would draw a zoned label at its UTC moment).
py::object line_chart(const py::object& self, const py::object& given, const char* title) {
    py::object dates = zv::import_from("zelvanto.analysis.plot", "_dates")(given.attr("index"));
    // Replaces the index by position with the chart module's dates.
    py::object table = given.attr("set_axis")(dates, py::arg("axis") = 0);
    py::object fig = self.attr("new_figure")(py::arg("title") = title);
    py::object colors = G("ColorGenerator")();
    py::object source;
    {
        // bokeh resets the frame's index in place internally, which pandas 3 flags as deprecated;
        // that warning is bokeh's business, not the user's.
        py::object warnings = py::module_::import("warnings");
        // The context is entered and left by hand, and left on both the error path and the normal
        // path, so the warning filter never outlives this call.
        py::object guard = warnings.attr("catch_warnings")();
        guard.attr("__enter__")();
        try {
            // `message` is matched against the start of the warning text.
            warnings.attr("filterwarnings")("ignore", py::arg("message") = "The inplace keyword");
            // `reset_index` turns the index into the column that the "datetime" x field and the
            // hover fields refer to.
            source = G("models").attr("ColumnDataSource")(table.attr("reset_index")());
        } catch (py::error_already_set& e) {
            guard.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        guard.attr("__exit__")(py::none(), py::none(), py::none());
    }
    py::list tooltips;
    tooltips.append(py::make_tuple("日期", "@datetime{%Y-%m-%d}"));
    for (py::handle label : table.attr("columns")) {
        fig.attr("line")(py::arg("x") = "datetime", py::arg("y") = label, py::arg("legend_label") = label,
                         py::arg("color") = colors.attr("nxt_color")(), py::arg("line_width") = 2,
                         py::arg("source") = source);
        // Each column's hover value is shown with four decimals.
        zv::Expr field = zv::Expr(py::str("@")) + zv::Expr(label) + zv::Expr(py::str("{0.0000}"));
        tooltips.append(py::make_tuple(label, field.obj()));
    }
    // Picks the hover tool that the figure already holds from its `tools` option.
    py::object hover = fig.attr("select_one")(G("HoverTool"));
    py::dict formatters;
    // The datetime formatter is what lets the `%Y-%m-%d` pattern above apply to the date field.
    formatters["@datetime"] = "datetime";
    hover.attr("formatters") = formatters;
    hover.attr("tooltips") = tooltips;
    fig.attr("legend").attr("location") = "top_left";
    fig.attr("legend").attr("background_fill_alpha") = 0.4;
    return fig;
}

// ---------------------------------------------------------------------------------------------
// Module frame: imports, the notebook flag, the public names

void bind_imports(py::module_& m) {
    // `from scipy import stats`, `from bokeh import plotting, layouts, models`: sub-modules. The
    // package loads scipy's statistics anyway; bokeh's are imported when first read (drawing), so
    // loading the module does not load bokeh, nor do the chart module's bokeh names that the
    // wildcard import brings.
    m.attr("stats") = zv::import_from("scipy", "stats");
    // These names are bound now but imported only on first access.
    zv::Lazy(m)
        .from("plotting", "bokeh", "plotting")
        .from("layouts", "bokeh", "layouts")
        .from("models", "bokeh", "models")
        .from("output_notebook", "bokeh.io", "output_notebook")
        .from("output_file", "bokeh.io", "output_file");
    zv::import_star(m, "zelvanto.analysis.plot");
    py::list all;
    for (const char* name : {"ICVostrem", "QuantileReturnVostrem", "FactorReturnVostrem"}) all.append(name);
    // Only the three result classes are listed as public names.
    m.attr("__all__") = all;
}


// ---------------------------------------------------------------------------------------------
// ColorGenerator and BaseResult

void bind_color_generator(py::module_& m) {
    const char* C = "ColorGenerator";
    zv::ClassBody body;
    body("__init__", zv::def_method(m, C, "__init__", {zv::arg("self")}, [](Args& a) {
        // `idx` counts every colour handed out and is never reset.
        a[0].attr("idx") = 0;
        return None();
    }));
    // Past the 20 palette colours the sequence starts over: every line still gets a colour.
    body("nxt_color", zv::def_method(m, C, "nxt_color", {zv::arg("self")}, [](Args& a) {
        py::object palette = G("Category20_20");
        py::object idx = a[0].attr("idx");
        py::object pos = idx;
        // Example: with 20 colours, idx 23 reads position 3. Below the palette length, idx is used
        // directly.
        if (zv::truthy(zv::Expr(idx) >= zv::Expr(py::int_(py::len(palette))))) {
            PyObject* r = PyNumber_Remainder(idx.ptr(), py::int_(py::len(palette)).ptr());
            if (!r) throw py::error_already_set();
            pos = py::reinterpret_steal<py::object>(r);
        }
        py::object color = palette[pos];
        a[0].attr("idx") = (zv::Expr(idx) + zv::Expr(1)).obj();
        return color;
    }));
    zv::make_class(m, C, py::tuple(), body, std::string(" 颜色生成器 "));
}

void bind_base_result(py::module_& m) {
    const char* C = "BaseResult";
    zv::ClassBody body;
    // Class-level default, used until `_set_fig_name` runs.
    body("fig_name", py::str("Vostrem.html"));
    body("_set_fig_name", zv::def_method(m, C, "_set_fig_name", {zv::arg("self"), zv::arg("name")}, [](Args& a) {
        // The name is formatted as given, so None yields "None.html".
        a[0].attr("fig_name") = py::str("{}.html").attr("format")(a[1]);
        return None();
    }, " 设置图像名称，初始化时进行设置，名称为管线步骤名称 "));

    // bokeh 3 names the sizes width/height; callers may still use the old plot_* spelling.
    py::object new_figure = zv::def_method(m, C, "new_figure", {zv::varkw("kwargs")}, [](Args& a) {
        py::dict options;
        options["width"] = 600;
        options["height"] = 300;
        options["x_axis_type"] = "datetime";
        options["tools"] = G("TOOLS").obj();
        options["sizing_mode"] = "scale_width";
        // The caller's keywords are applied after the defaults and override them. The `plot_*`
        // keys are renamed first, so if both spellings are given, whichever comes later in the
        // dict wins.
        for (auto item : py::reinterpret_borrow<py::dict>(a[0])) {
            py::object key = py::reinterpret_borrow<py::object>(item.first);
            std::string k = py::str(key);
            if (k == "plot_width") key = py::str("width");
            if (k == "plot_height") key = py::str("height");
            options[key] = item.second;
        }
        py::object fig = G("plotting").attr("figure")(**options);
        fig.attr("xgrid").attr("grid_line_color") = "white";
        fig.attr("ygrid").attr("grid_line_color") = "white";
        fig.attr("background_fill_color") = "#EFE8E2";
        fig.attr("title").attr("text_font_size") = "12pt";
        // The date formatter is set only when `x_axis_type` is still "datetime" after the
        // overrides.
        if (zv::truthy(zv::Expr(options["x_axis_type"]) == zv::Expr(py::str("datetime"))))
            fig.attr("xaxis").attr("formatter") = G("DatetimeTickFormatter")(py::arg("months") = "%Y-%m").obj();
        return fig;
    }, " 生成统一figure ");
    // Wrapped as a staticmethod, so `self.new_figure(...)` passes no instance and only keywords
    // reach `kwargs`.
    body("new_figure", py::module_::import("builtins").attr("staticmethod")(new_figure));

    // The base version returns None, which makes `show` return without drawing.
    body("_figs", zv::def_method(m, C, "_figs", {zv::arg("self"), zv::varargs("args"), zv::varkw("kwargs")},
                      [](Args&) { return None(); }, " 由子类继承，生成需要渲染展示的图像列表 "));

    body("show", zv::def_method(m, C, "show", {zv::arg("self"), zv::varargs("args"), zv::varkw("kwargs")}, [](Args& a) {
        py::tuple args = a[1];
        py::dict kwargs = a[2];
        py::object figs = a[0].attr("_figs")(*args, **kwargs);
        if (figs.is_none()) return None();
        // Output goes inline to the notebook when the flag is true, and otherwise to a file named
        // by `fig_name`.
        if (zv::truthy(G("USE_JUPYTER_NOTEBOOK").obj()))
            zv::output_notebook_inline(G("output_notebook").obj());
        else
            zv::output_file_inline(G("output_file").obj(), a[0].attr("fig_name"));
        py::object layout = G("layouts").attr("column")(figs, py::arg("sizing_mode") = "stretch_both");
        G("plotting").attr("show")(layout);
        return None();
    }, " 图像展示 "));
    zv::make_class(m, C, py::tuple(), body);
}

// ---------------------------------------------------------------------------------------------
// ICVostrem

py::object ic_summary(const py::object& self) {
    py::object ic = self.attr("ic");
    // Drops every date that has a missing IC in any column.
    py::object kept = ic.attr("dropna")();
    py::object p_values = self.attr("_ic_p_value");
    py::object columns = ic.attr("columns");

    // p-values on the kept dates (a date missing from the p-value table is never significant)
    // and over the whole p-value table, both in the column order of the IC table.
    Columns ic_cols = columns_of(kept);
    // Both p-value tables are reindexed to the IC columns, so row j of every array is the same
    // period.
    Columns p_kept =
        columns_of(p_values.attr("reindex")(py::arg("index") = kept.attr("index"), py::arg("columns") = columns));
    Columns p_all = columns_of(p_values.attr("reindex")(py::arg("columns") = columns));

    const auto k = static_cast<std::size_t>(ic_cols.shape(0));
    const auto n = static_cast<std::size_t>(ic_cols.shape(1));
    const auto m = static_cast<std::size_t>(p_all.shape(1));
    // `ic_summary` is given one pointer per period with these strides, so all three tables must
    // agree in shape.
    if (static_cast<std::size_t>(p_kept.shape(0)) != k || static_cast<std::size_t>(p_all.shape(0)) != k ||
        static_cast<std::size_t>(p_kept.shape(1)) != n)
        zv::raise(PyExc_ValueError, "ic and ic_p_value do not line up");

    // A period without any p-value column has no significance share (rather than a share of 0).
    py::array_t<bool, py::array::forcecast> has_p(columns.attr("isin")(p_values.attr("columns")));

    std::vector<zv::kernels::IcSummary> out(k);
    {
        const double* x = ic_cols.data();
        const double* pk = p_kept.data();
        const double* pa = p_all.data();
        zv::nogil release;
        for (std::size_t j = 0; j < k; ++j)
            out[j] = zv::kernels::ic_summary(x + j * n, n, pk + j * n, pa + j * m, m);
    }
    // Applied only when the mask has one entry per period.
    if (static_cast<std::size_t>(has_p.size()) == k)
        for (std::size_t j = 0; j < k; ++j)
            if (!has_p.at(static_cast<py::ssize_t>(j))) out[j].significance = zv::kernels::kNaN;

    // While the module's `stats` and its three functions are scipy's own, their figures are the
    // kernel's; otherwise they are asked of `stats` on the kept table, each once, in the order the
    // summary reads them, and their answers go into the table as given (pandas lines them up).
    py::object t_stat, p_value, skew, kurtosis;
    // When the guard holds, scipy is not called and the kernel's numbers are used.
    const bool native = zv::guards::holds(guarded, kScipyStats);
    if (!native) {
        py::object stats = G("stats");
        // The size checks raise the same errors Python's two-name unpacking would.
        py::tuple t = py::tuple(stats.attr("ttest_1samp")(kept, 0));
        if (t.size() > 2) zv::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        if (t.size() < 2)
            zv::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(t.size()) + ")");
        t_stat = t[0];
        p_value = t[1];
        skew = stats.attr("skew")(kept);
        kurtosis = stats.attr("kurtosis")(kept);
    }

    static const char* names[] = {"mean",         "std",          "positive", "negative",
                                  "significance", "sig_positive", "sig_negative", "t_stat",
                                  "p_value",      "skew",         "kurtosis", "ir"};
    // Parallel to `names`: entry s of both arrays is the same statistic.
    double zv::kernels::IcSummary::*fields[] = {
        &zv::kernels::IcSummary::mean,         &zv::kernels::IcSummary::std,
        &zv::kernels::IcSummary::positive,     &zv::kernels::IcSummary::negative,
        &zv::kernels::IcSummary::significance, &zv::kernels::IcSummary::sig_positive,
        &zv::kernels::IcSummary::sig_negative, &zv::kernels::IcSummary::t_stat,
        &zv::kernels::IcSummary::p_value,      &zv::kernels::IcSummary::skew,
        &zv::kernels::IcSummary::kurtosis,     &zv::kernels::IcSummary::ir};
    py::object pd = G("pd");
    py::dict table;
    // Only the t statistic, p-value, skewness and kurtosis can come from `stats`; the rest always
    // come from the kernel.
    py::object* asked[] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &t_stat, &p_value, &skew,   &kurtosis, nullptr};
    for (std::size_t s = 0; s < 12; ++s) {
        if (!native && asked[s]) {
            table[names[s]] = *asked[s];
            continue;
        }
        py::array_t<double> values(static_cast<py::ssize_t>(k));
        for (std::size_t j = 0; j < k; ++j) values.mutable_at(static_cast<py::ssize_t>(j)) = out[j].*fields[s];
        table[names[s]] = pd.attr("Series")(values, py::arg("index") = columns, py::arg("dtype") = "float64");
    }
    // `from_dict` makes the statistics the columns and the periods the index; `.T` flips this to
    // one row per statistic.
    return pd.attr("DataFrame").attr("from_dict")(table).attr("T");
}

void bind_ic_result(py::module_& m, py::object base) {
    const char* C = "ICVostrem";
    zv::ClassBody body;
    body("__init__", zv::def_method(m, C, "__init__",
                         {zv::arg("self"), zv::arg("ic"), zv::arg("ic_p_value"), zv::arg("ic_decay"),
                          zv::arg("ic_industry_distribute"), zv::arg("name")},
                         [](Args& a) {
                             py::object self = a[0];
                             self.attr("ic") = a[1];
                             self.attr("ic_decay") = a[3];
                             self.attr("ic_industry_distribute") = a[4];
                             // None means the summary has not yet been computed.
                             self.attr("_ic_summary") = None();
                             self.attr("_ic_p_value") = a[2];
                             self.attr("_set_fig_name")(a[5]);
                             return None();
                         }));
    body("rolling", zv::def_method(m, C, "rolling", {zv::arg("self"), zv::arg("window", py::int_(12))}, [](Args& a) {
        // Mean IC over a rolling window of `window` rows, 12 by default.
        return a[0].attr("ic").attr("rolling")(py::arg("window") = a[1]).attr("mean")();
    }, "rolling ic"));
    // Computed once and kept: later changes to the tables do not reach it.
    body("summary", zv::def_method(m, C, "summary", {zv::arg("self")}, [](Args& a) {
        py::object cached = a[0].attr("_ic_summary");
        if (!cached.is_none()) return cached;
        py::object table = ic_summary(a[0]);
        a[0].attr("_ic_summary") = table;
        return table;
    }, " ic summary "));
    body("_figs", zv::def_method(m, C, "_figs", {zv::arg("self"), zv::arg("rolling", None())}, [](Args& a) {
        py::object self = a[0];
        py::list figs;
        // For each period, draws the IC series, then the industry distribution and the mean decay
        // by lag, each only when its table is not None.
        for (py::handle period : self.attr("ic").attr("columns")) {
            figs.append(G("ic_series")(self.attr("ic")[period],
                                       py::arg("title") = zv::format("IC 变化图 - {}", period),
                                       py::arg("rolling") = a[1]).obj());
            py::object industry = self.attr("ic_industry_distribute");
            if (!industry.is_none())
                figs.append(G("ic_industry_distribute")(industry[period],
                                                        py::arg("title") = zv::format("IC行业分布 - {}", period))
                                .obj());
            py::object decay = self.attr("ic_decay");
            if (!decay.is_none()) {
                // Averages the decay table over every row that shares a `decay` level value.
                py::object mean_by_lag = decay[period].attr("groupby")(py::arg("level") = "decay").attr("mean")();
                figs.append(
                    G("ic_decay")(mean_by_lag, py::arg("title") = zv::format("IC衰减率 - {}", period)).obj());
            }
        }
        return py::object(figs);
    }, " 绘制结果 "));
    zv::make_class(m, C, py::make_tuple(base), body, std::string(" IC检验结果 "));
}

// ---------------------------------------------------------------------------------------------
// QuantileReturnVostrem

void bind_quantile_result(py::module_& m, py::object base) {
    const char* C = "QuantileReturnVostrem";
    zv::ClassBody body;
    body("__init__", zv::def_method(m, C, "__init__",
                         {zv::arg("self"), zv::arg("quantile_turnover", None()), zv::arg("quantile_returns", None()),
                          zv::arg("quantile_detail", None()), zv::arg("benchmark_return", None()),
                          zv::arg("top_minus_bottom_returns", None()), zv::arg("name", None())},
                         [](Args& a) {
                             py::object self = a[0];
                             self.attr("quantile_turnover") = a[1];
                             self.attr("quantile_returns") = a[2];
                             self.attr("quantile_detail") = a[3];
                             self.attr("benchmark_return") = a[4];
                             self.attr("top_minus_bottom_returns") = a[5];
                             self.attr("_set_fig_name")(a[6]);
                             return None();
                         }));
    body("_fig_top_minus_bottom_returns", zv::def_method(m, C, "_fig_top_minus_bottom_returns", {zv::arg("self")}, [](Args& a) {
        return line_chart(a[0], a[0].attr("top_minus_bottom_returns"), "分组多空收益率");
    }));
    body("_figs", zv::def_method(m, C, "_figs", {zv::arg("self")}, [](Args& a) {
        py::object self = a[0];
        py::list figs;
        figs.append(self.attr("_fig_top_minus_bottom_returns")());

        // Tags in group-number order (q2 before q10), first appearance breaking ties.
        py::object tags = self.attr("quantile_turnover").attr("index").attr("get_level_values")("tag").attr("unique")();
        py::cpp_function group_number([](py::object tag) {
            // Drops the first character and reads the rest as an int. Example: "q10" gives 10, so
            // it sorts after "q2". `sorted` is stable, which is why ties keep first appearance.
            py::object digits = tag[py::slice(py::int_(1), py::none(), py::none())];
            return py::module_::import("builtins").attr("int")(digits);
        });
        py::object ordered = py::module_::import("builtins").attr("sorted")(tags, py::arg("key") = group_number);
        py::object tag_index = G("pd").attr("Index")(ordered, py::arg("name") = "tag");

        for (py::handle label : self.attr("quantile_returns").attr("columns")) {
            // One row per tag and one column per date, with the rows reordered to the group order.
            py::object turnover =
                self.attr("quantile_turnover")[label].attr("unstack")("datetime").attr("reindex")(tag_index);
            figs.append(G("quantile_turnover")(turnover, py::arg("title") = zv::format("分组换手率 - {}", label)).obj());
            py::object returns =
                self.attr("quantile_returns")[label].attr("unstack")("datetime").attr("reindex")(tag_index);
            figs.append(G("quantile_factor_returns")(returns, py::arg("benchmark") = self.attr("benchmark_return"),
                                                     py::arg("title") = zv::format("分组累积收益分析 - {}", label))
                            .obj());
        }
        return py::object(figs);
    }, " 绘制结果 "));
    zv::make_class(m, C, py::make_tuple(base), body, std::string(" 分组收益率检验结果 "));
}

// ---------------------------------------------------------------------------------------------
// FactorReturnVostrem
//
// The analysis step hands in cumulative returns (value at t = compounded return through t), so
// the drawdown is taken on the wealth 1 + C and the volatility on the per-date returns recovered
// from it, rather than compounding the cumulative values a second time.

py::object max_drawdown(const py::object& frame) {
    // One drawdown per column, each from that column's contiguous run.
    Columns cols = columns_of(frame);
    const auto k = static_cast<std::size_t>(cols.shape(0));
    const auto n = static_cast<std::size_t>(cols.shape(1));
    py::array_t<double> out(static_cast<py::ssize_t>(k));
    {
        const double* c = cols.data();
        double* o = out.mutable_data();
        zv::nogil release;
        for (std::size_t j = 0; j < k; ++j) o[j] = zv::kernels::max_drawdown_cumulative(c + j * n, n);
    }
    return G("pd").attr("Series")(out, py::arg("index") = frame.attr("columns"), py::arg("dtype") = "float64");
}

py::object daily_returns(const py::object& frame) {
    Columns cols = columns_of(frame);
    const auto k = static_cast<std::size_t>(cols.shape(0));
    const auto n = static_cast<std::size_t>(cols.shape(1));
    py::array_t<double> out({static_cast<py::ssize_t>(k), static_cast<py::ssize_t>(n)});
    {
        const double* c = cols.data();
        double* o = out.mutable_data();
        zv::nogil release;
        // Each column's cumulative values are turned back into per-date returns by the kernel.
        for (std::size_t j = 0; j < k; ++j) zv::kernels::returns_from_cumulative(c + j * n, n, o + j * n);
    }
    // The (k, n) array is transposed back to dates by columns, keeping the frame's labels.
    return G("pd").attr("DataFrame")(out.attr("T"), py::arg("index") = frame.attr("index"),
                                     py::arg("columns") = frame.attr("columns"));
}

void bind_factor_return_result(py::module_& m, py::object base) {
    const char* C = "FactorReturnVostrem";
    zv::ClassBody body;
    body("__init__", zv::def_method(m, C, "__init__",
                         {zv::arg("self"), zv::arg("factor_returns", None()), zv::arg("name", None())},
                         [](Args& a) {
                             a[0].attr("factor_returns") = a[1];
                             // None means the drawdown has not yet been computed. Once computed,
                             // it is kept even if `factor_returns` is replaced later.
                             a[0].attr("_mdd") = None();
                             a[0].attr("_set_fig_name")(a[2]);
                             return None();
                         }));
    body("max_drawdown", zv::def_method(m, C, "max_drawdown", {zv::arg("self")}, [](Args& a) {
        py::object cached = a[0].attr("_mdd");
        if (!cached.is_none()) return cached;
        py::object mdd = max_drawdown(a[0].attr("factor_returns"));
        a[0].attr("_mdd") = mdd;
        return mdd;
    }, " 计算最大回撤 "));
    body("std", zv::def_method(m, C, "std", {zv::arg("self"), zv::arg("ddof", py::int_(1))}, [](Args& a) {
        // The volatility is taken on the recovered per-date returns, with `ddof` passed to pandas
        // (1 by default).
        return daily_returns(a[0].attr("factor_returns")).attr("std")(py::arg("ddof") = a[1]);
    }, " 波动率 "));
    body("_figs", zv::def_method(m, C, "_figs", {zv::arg("self")}, [](Args& a) {
        py::list figs;
        figs.append(line_chart(a[0], a[0].attr("factor_returns"), "因子收益率"));
        return py::object(figs);
    }, " 绘制因子检验收益率曲线 "));
    zv::make_class(m, C, py::make_tuple(base), body, std::string(" 因子收益率检验结果 "));
}

}  // namespace

ZV_MODULE(vostrem, m) {
    py::options options;
    // Bound functions get no automatically generated signature line in their docstrings.
    options.disable_function_signatures();
    // Set first, because `G` reads globals through this state.
    module_state.set(m);

    bind_imports(m);
    zv::detect_notebook(m);
    bind_color_generator(m);
    bind_base_result(m);
    // `BaseResult` must be bound before the three result classes, because each one takes it as its
    // base.
    py::object base = m.attr("BaseResult");
    bind_ic_result(m, base);
    bind_quantile_result(m, base);
    bind_factor_return_result(m, base);
    declare_guarded(m);
}
