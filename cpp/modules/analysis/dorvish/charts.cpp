// The result charts: the five figures of a result drawn in a notebook or browser, or saved as HTML.
#include "bind/bokeh_output.hpp"
#include "dorvish.hpp"

namespace zv::dorvish {

void check_mode(const py::object& mode) {
    if (!(zv::equals(mode, "split") || zv::equals(mode, "column") || zv::equals(mode, "grid")))
        raise_with("InvalidArgument", zv::format("Invalid mode {}, support [split/column/grid] only.", mode));
}

// The five charts in their fixed order. A benchmark without any value has no line to draw.
std::vector<std::pair<const char*, py::object>> build_figures(const py::object& result) {
    py::module_ plot = py::module_::import("zelvanto.analysis.plot");
    py::object benchmark = result.attr("benchmark_return");
    py::object qfr = result.attr("quantile_factor_returns");
    if (!benchmark.is_none() && !zv::truthy(G("pd").attr("Series")(benchmark).attr("notna")().attr("any")()))
        benchmark = None();
    std::vector<std::pair<const char*, py::object>> figs;
    figs.emplace_back("_ic", plot.attr("ic_series")(result.attr("ic")));
    figs.emplace_back("_ic_decay", plot.attr("ic_decay")(result.attr("ic_decay")));
    figs.emplace_back("_ic_industry_distribute",
                      plot.attr("ic_industry_distribute")(result.attr("ic_industry_distribute"), "IC 行业分布"));
    figs.emplace_back("_quantile_factor_returns", plot.attr("quantile_factor_returns")(qfr, benchmark));
    figs.emplace_back("_quantile_turnover", plot.attr("quantile_turnover")(result.attr("quantile_turnover")));
    return figs;
}

py::dict layout_options(const py::object& kwargs) {
    py::dict layout;
    layout["sizing_mode"] = "stretch_both";
    layout.attr("update")(kwargs);
    return layout;
}

py::list figure_list(const std::vector<std::pair<const char*, py::object>>& figs) {
    py::list out;
    for (auto& f : figs) out.append(f.second);
    return out;
}

// Lays the five charts out as `mode` asks and hands each page to page(figure, name): a page per
// chart, named by the chart's suffix, for "split"; one page, named "", otherwise.
template <typename Page>
void lay_out(const py::object& result, const py::object& mode, py::dict layout, Page&& page) {
    auto figs = build_figures(result);
    if (zv::equals(mode, "split")) {
        for (auto& f : figs) page(f.second, f.first);
    } else if (zv::equals(mode, "column")) {
        page(zv::import_from("bokeh.layouts", "column")(figure_list(figs), **layout), "");
    } else {
        if (!layout.contains("ncols")) layout["ncols"] = 2;
        page(zv::import_from("bokeh.layouts", "gridplot")(figure_list(figs), **layout), "");
    }
}

py::object draw_vostrem(Args& a) {
    py::object result = a[0], mode = a[1], kwargs = a[2];
    check_mode(mode);
    py::object output_notebook = zv::import_from("bokeh.io", "output_notebook");
    py::object show = zv::import_from("bokeh.plotting", "show");
    zv::import_from("bokeh.io", "reset_output")();
    const bool notebook = zv::truthy(G("USE_JUPYTER_NOTEBOOK").obj());
    if (notebook) zv::output_notebook_inline(output_notebook);
    // Outside a notebook: the file bokeh would pick by itself for each chart shown (the script's
    // name, or a new temporary file), but with BokehJS inline so the page draws offline.
    lay_out(result, mode, layout_options(kwargs), [&](const py::object& figure, const char*) {
        if (!notebook) {
            py::object default_filename = zv::import_from("bokeh.io.util", "default_filename");
            zv::output_file_inline(zv::import_from("bokeh.io", "output_file"), default_filename("html"));
        }
        show(figure);
    });
    return None();
}

py::object save_analysis_figs(Args& a) {
    py::object result = a[0], mode = a[1], to = a[2], filetype = a[3], silent = a[4], kwargs = a[5];
    check_mode(mode);
    if (!zv::equals(filetype, "html"))
        raise_with("InvalidArgument", zv::format("Invalid filetype {}, support [html] only.", filetype));
    py::object re = py::module_::import("re");
    py::object output_file = zv::import_from("bokeh.io", "output_file");
    py::object show = zv::import_from("bokeh.plotting", "show");
    zv::import_from("bokeh.io", "reset_output")();
    py::dict layout = layout_options(kwargs);
    py::object browser = zv::truthy(silent) ? py::object(py::str("none")) : None();
    py::object suffix = zv::Expr(py::str(".")) + zv::Expr(filetype);
    py::object stem = re.attr("sub")(py::str("\\.{}$").attr("format")(filetype), "", to);
    lay_out(result, mode, layout, [&](const py::object& figure, const char* name) {
        py::object filename = (zv::Expr(stem) + zv::Expr(py::str(name))).obj();
        zv::output_file_inline(output_file, (zv::Expr(filename) + zv::Expr(suffix)).obj());
        show(figure, py::arg("browser") = browser);
    });
    return None();
}

}  // namespace zv::dorvish
