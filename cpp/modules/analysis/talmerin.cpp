// zelvanto.analysis.talmerin: the step-based factor analysis engine, its preprocessing and
// analysis steps and the module functions they share.
//
// Orchestration goes through pandas (the frames are the interface); the per-date numeric work
// (forward returns, correlations, quantile groups, weights, least squares) runs in cpp/kernels
// over date-by-instrument arrays.
//
// This file holds the documentation texts, the binding table and the module set-up;
// talmerin/*.cpp one concern each.
#include "talmerin/talmerin.hpp"

namespace zv::talmerin {

// Shared module state. It is filled by module_state.set(m) as the very first step of the module
// set-up, before any global, function or class is bound, so code run from the step functions later
// finds the module through it.
zv::ModuleState module_state;

namespace {

// Joins the pieces with a newline between each pair and none after the last, so {"a", "", "b"}
// gives "a\n\nb" and an empty list gives "". A final piece of only spaces therefore ends the text
// on an indented line, the way an indented Python docstring ends before its closing quotes.
std::string lines(std::initializer_list<const char*> ls) {
    std::string out;
    bool first = true;
    for (const char* l : ls) {
        if (!first) out += "\n";
        out += l;
        first = false;
    }
    return out;
}

// Docstring texts kept verbatim, leading space and trailing indented line included, and handed as
// the doc argument of the matching method when the classes are made below; this one documents
// Winzorization.__init__ with its method choices mad, std and percentile.
const std::string kWinzorizationInitDoc = lines({
    " 离群值数据处理",
    "",
    "        :param method: 处理方法，默认='mad'，可选 mad/std/percentile",
    "        ",
});

// Documents Neutralization.__init__. Its defaults, industry 'citics_2019' and style_factors 'all',
// are the ones given to that method's parameters in the class set-up below.
const std::string kNeutralizationInitDoc = lines({
    " 因子中性化处理",
    "",
    "        :param industry: 行业中性化参数，指定行业数据源，默认='citics_2019', 可选citics_2019/sws/None, "
    "如果是None则不做行业中性化",
    "        :param style_factors: 风格因子中性化参数，默认='all', 如果指定None，则不做风格中性化处理",
    "",
    "        Note:",
    "        不可同时指定 industry 和 style_factors 为None",
    "        ",
});

// Documents ICAnalysis.__init__: industry_classification may be a source name, a Series or a dict
// keyed by order_book_id, and ids missing from it are filled as Unknown.
const std::string kICAnalysisInitDoc = lines({
    " 因子IC分析",
    "",
    "        :param rank_ic: 默认=True，使用stats.spearmanr计算ic，否则使用 stats.pearsonr计算",
    "        :param industry_classification: IC行业分布计算，指定行业数据源，可选citics_2019/sws/None，"
    "也支持pd.Series/dict 默认=None，不计算IC行业分布",
    "        :param max_decay: IC衰减期数，默认=None，不计算衰减",
    "",
    "        Notes",
    "        ---------",
    "        industry_classification 传入pd.Series时，格式如下",
    "        ::",
    "        order_book_id",
    "        600837.XSHG      金融服务",
    "        601857.XSHG        采掘",
    "        600547.XSHG      有色金属",
    "        600809.XSHG      食品饮料",
    "        600438.XSHG      电气设备",
    "",
    "        传入dict时，key为order_book_id, value为行业名称，如 {'000001.XSHE': '银行', '600837.XSHG': '金融服务'}",
    "        缺失的 order_book_id 将使用 Unknown 填充",
    "        ",
});

const std::string kQuantileInitDoc = lines({
    " 因子分组收益率分析",
    "",
    "        :param quantile: 分组数，默认=5",
    "        :param benchmark: 指数基准合约代码，默认=None",
    "        ",
});

const std::string kQuantileAnalysisDoc = lines({
    "",
    "        - quantile_factor_returns: 因子分组累积收益率",
    "        - quantile_turnover: 各期分组换手率",
    "        - quantile_long_short_returns：因子分组多空收益率",
    "        ",
});

const std::string kFactorReturnAnalysisDoc = lines({
    "",
    "        计算daily returns",
    "        ",
});

// Documents FactorTalmerin.append: a step is a (name, processor) tuple, and the example chains a
// winsorizing step before an IC analysis.
const std::string kAppendDoc = lines({
    " 构造因子检验步骤",
    "",
    "        :param step: tuple(name, Processor) 因子检验处理步骤, 如 ('winzorize', Winzorization(method='mad'))",
    "",
    "        预处理可选：",
    "            - Winzorization - 离群值处理",
    "            - Neutralization - 中性化处理",
    "            - Normalization - 标准化处理",
    "        因子分析可选：",
    "            - ICAnalysis - ic分析",
    "            - QuantileReturnAnalysis - 分组收益分析",
    "            - FactorReturnAnalysis - 因子收益分析",
    "",
    "        Example",
    "        ----",
    "        >>> from zelvanto.analysis import FactorTalmerin, Winzorization, ICAnalysis",
    "        >>> engine = FactorTalmerin()",
    "        >>> engine.append(('step_winsorize', Winzorization(method='mad')))",
    "        >>> engine.append(('step_ic_analysis', ICAnalysis(rank_ic=True, industry_classification='citics_2019', "
    "max_decay=20)))",
    "        ",
});

const std::string kEngineAnalysisDoc = lines({
    "因子检验",
    "",
    "        :param factor_data: 因子值， pd.DataFrame, index=pd.DatetimeIndex, columns为order_book_id",
    "        :param returns: 因子收益数据，可选 daily 或 pd.DataFrame，如果是pd.DataFrame，index和columns应与factor_data一致",
    "        :param ascending: 因子排序方向，默认False（降序）",
    "        :param periods: tuple/list/int 因子检验频率， 默认 1",
    "        :param keep_preprocess_result: 是否保留预处理结果（默认False）",
    "        :returns: dict",
    "",
    "        Example",
    "        ----",
    "        >>> import korvane",
    "        >>> from zelvanto.analysis import FactorTalmerin, ICAnalysis",
    "        >>> obs = korvane.index_components('000300.XSHG')",
    "        >>> factor = korvane.get_factor(obs, 'pb_ratio', '20200101', '20200601', expect_df=True)",
    "        >>> factor = factor['pb_ratio'].unstack(level='order_book_id')",
    "        >>> engine = FactorTalmerin()",
    "        >>> engine.append(('ic_analysis', ICAnalysis()))",
    "        >>> result = engine.analysis(factor_data=factor, returns='daily', ascending=True, periods=(1, 3))",
    "        >>> result['ic_analysis'].show()",
    "        ",
});

}  // namespace

// The guard table, empty until declare_guarded assigns it while the module loads; expose_counts
// then publishes it on the module.
zv::guards::Table guarded;

// The names the native roads stand in for, one row each (bind/guards.hpp): the neutralization
// step's least squares is the module's `OLS`, bound from statsmodels.api as the module loads, and
// the native fit stands in for it while that is statsmodels' own. A stand-in put on
// statsmodels.api before this module loaded is what the module bound; one put there later is
// never read, as the module reads its own global.
static void declare_guarded(py::module_& m) {
    namespace g = zv::guards;
    // Assignment replaces the whole table, so loading the module a second time leaves this one row
    // rather than adding a duplicate.
    guarded = {
        g::imported(kNativeFit, m, "OLS", "statsmodels.regression.linear_model", "OLS"),
    };
}

}  // namespace zv::talmerin

using namespace zv::talmerin;

// Set-up order matters. The state comes first, then the imported globals that later steps read
// (ttl_cache and pd are looked up below), then functions, then classes with each base made before
// its subclasses, and last the guard table, which needs OLS already bound.
ZV_MODULE(talmerin, m) {
    py::options options;
    options.disable_function_signatures();
    module_state.set(m);

    // Imports, in order.
    m.attr("datetime") = zv::import("datetime");
    m.attr("warnings") = zv::import("warnings");
    m.attr("defaultdict") = zv::import_from("collections", "defaultdict");
    m.attr("pd") = zv::import("pandas");
    m.attr("np") = zv::import("numpy");
    m.attr("stats") = zv::import_from("scipy", "stats");
    // Bound once here from statsmodels.api; the guard row below is read against this module
    // global, not against statsmodels.api at call time.
    m.attr("OLS") = zv::import_from("statsmodels.api", "OLS");
    m.attr("korvane") = zv::import("korvane");
    m.attr("ttl_cache") = zv::import_from("korvane.decorators", "ttl_cache");
    m.attr("to_date_str") = zv::import_from("korvane.utils", "to_date_str");
    m.attr("WINSORIZE_METHODS") = zv::import_from("zelvanto.analysis.winsorize", "WINSORIZE_METHODS");
    // Runs after the named imports above, so names it brings in are bound after them.
    zv::import_star(m, "zelvanto.analysis.vostrem");

    // Public names and constants.
    py::list all;
    // Exports the seven user-facing classes; the two base classes, FactorPreprocessor and
    // FactorAnalyser, are defined below but left out of __all__.
    for (const char* n : {"Winzorization", "Normalization", "Neutralization", "ICAnalysis", "QuantileReturnAnalysis",
                          "FactorReturnAnalysis", "FactorTalmerin"})
        all.append(n);
    m.attr("__all__") = all;
    m.attr("VALID_INDUSTRY_SOURCE") = py::make_tuple("citics_2019", "sws");
    // The same three method names that the Winzorization docstring offers.
    m.attr("VALID_WINSORIZE_METHODS") = py::make_tuple("mad", "std", "percentile");

    // Module-level functions, in definition order.
    using zv::arg;
    // Wraps zv::def with no extra argument. Passing bind=false creates the function without
    // binding it as a module global, which the cached industry loader needs.
    auto fn = [&](const char* name, std::vector<zv::Param> params, py::object (*body)(zv::Args&),
                  std::optional<std::string> doc = std::nullopt, bool bind = true) {
        return zv::def(m, name, std::move(params), body, std::move(doc), nullptr, bind);
    };
    fn("_get_return_fields", {arg("columns")}, get_return_fields);
    fn("_format_factor_data", {arg("factor_data"), arg("returns"), arg("periods")}, format_factor_data,
       " 将因子数据格式化 ");
    fn("_validate_data_frame", {arg("df"), arg("name")}, validate_data_frame,
       " 确保index为pd.DatetimeIndex， columns为order_book_ids ");
    {
        // The loader is made unbound, wrapped by ttl_cache(3600), and only the wrapper is stored
        // under the module name. Callers that look up _cache_industry_data in the module therefore
        // always go through the cache, and the undecorated function is never reachable by name.
        py::object decorator = zv::global(m, "ttl_cache")(3600);
        py::object raw = fn("_cache_industry_data", {arg("source", py::str("citics_2019"))}, cache_industry_data,
                            std::nullopt, false);
        m.attr("_cache_industry_data") = decorator(raw);
    }
    fn("_get_listed_date_mask_series", {arg("order_book_ids"), arg("trading_dates")}, get_listed_date_mask_series,
       "\n    获取合约的有效期mask， trading_dates 中的合约，未退市时值为True\n    ");
    fn("_load_industry_data", {arg("order_book_ids"), arg("dates"), arg("source", py::str("citics_2019"))},
       load_industry_data, " 加载行业分类数据\n\n    :return: MultiIndex(datetime, order_book_id) Series\n    ");
    // Here rank_ic defaults to False, while ICAnalysis.__init__ below defaults it to True.
    fn("_get_ic_func", {arg("rank_ic", py::bool_(false))}, make_ic_func);
    // Read after pd is bound; it only annotates the index parameters of the two frequency helpers
    // and of _load_benchmark_series.
    py::object DatetimeIndex = zv::global(m, "pd").attr("DatetimeIndex");
    fn("_get_datetime_freq", {zv::annotated(arg("index"), DatetimeIndex)}, get_datetime_freq);
    fn("_is_date_frequency_index", {zv::annotated(arg("index"), DatetimeIndex)}, is_date_frequency_index,
       " 检查index是否为日频率 ");

    // Classes.
    auto meth = [&](const char* cls, const char* name, std::vector<zv::Param> params, py::object (*body)(zv::Args&),
                    std::optional<std::string> doc = std::nullopt) {
        return zv::def_method(m, cls, name, std::move(params), body, std::move(doc));
    };
    // Looks the base class up in the module globals at the moment it is called, so a class must
    // already have been made before any class that names it as a base.
    auto base = [&](const char* name) { return py::make_tuple(zv::global(m, name).obj()); };
    // One True and one False object reused as parameter defaults across the classes.
    const py::object yes = py::bool_(true), no = py::bool_(false);

    // The preprocessor base. Winzorization and Neutralization add an __init__ and their own
    // process, and Normalization overrides only process.
    zv::make_class(m, "FactorPreprocessor", py::tuple(),
                   zv::ClassBody{}("process", meth("FactorPreprocessor", "process", {arg("self"), arg("factor_data")},
                                                   preprocessor_process)),
                   " 因子数据预处理基类 ");
    zv::make_class(m, "Winzorization", base("FactorPreprocessor"),
                   zv::ClassBody{}("__init__", meth("Winzorization", "__init__",
                                                    {arg("self"), arg("method", py::str("mad"))}, winzorization_init,
                                                    kWinzorizationInitDoc))(
                       "process",
                       meth("Winzorization", "process", {arg("self"), arg("factor_data")}, winzorization_process)));
    zv::make_class(m, "Normalization", base("FactorPreprocessor"),
                   zv::ClassBody{}("process", meth("Normalization", "process", {arg("self"), arg("factor_data")},
                                                   normalization_process)),
                   " 标准化方法 ");
    zv::make_class(m, "Neutralization", base("FactorPreprocessor"),
                   zv::ClassBody{}("__init__", meth("Neutralization", "__init__",
                                                    {arg("self"), arg("industry", py::str("citics_2019")),
                                                     arg("style_factors", py::str("all"))},
                                                    neutralization_init, kNeutralizationInitDoc))(
                       "process",
                       meth("Neutralization", "process", {arg("self"), arg("factor_data")}, neutralization_process)));
    // Shared by FactorAnalyser and its three subclasses, so they all default ascending to True;
    // FactorTalmerin.analysis below defaults it to False instead.
    const std::vector<zv::Param> analysis_params = {arg("self"), arg("factor_data"), arg("returns"), arg("periods"),
                                                    arg("ascending", yes)};
    // step_name is a plain class attribute, the text 'FactorAnalysisStep', inherited by any
    // analyser class that does not set its own.
    zv::make_class(m, "FactorAnalyser", py::tuple(),
                   zv::ClassBody{}("step_name", py::str("FactorAnalysisStep"))(
                       "analysis", meth("FactorAnalyser", "analysis", analysis_params, analyser_analysis)));
    // ICAnalysis splits its work into helpers for industry data, IC, IC decay and the IC industry
    // distribution, with analysis taking the shared parameter list.
    zv::make_class(
        m, "ICAnalysis", base("FactorAnalyser"),
        zv::ClassBody{}("__init__",
                        meth("ICAnalysis", "__init__",
                             {arg("self"), arg("rank_ic", yes), arg("industry_classification", py::none()),
                              arg("max_decay", py::none())},
                             ic_init, kICAnalysisInitDoc))(
            "_get_industry_data",
            meth("ICAnalysis", "_get_industry_data", {arg("self"), arg("factor_data")}, ic_get_industry_data))(
            "_calc_ic", meth("ICAnalysis", "_calc_ic", {arg("self"), arg("factor_data")}, ic_calc_ic))(
            "_calc_ic_decay",
            meth("ICAnalysis", "_calc_ic_decay", {arg("self"), arg("factor_data"), arg("ic")}, ic_calc_decay))(
            "_calc_ic_industry_distribute",
            meth("ICAnalysis", "_calc_ic_industry_distribute", {arg("self"), arg("factor_data")}, ic_calc_industry))(
            "analysis", meth("ICAnalysis", "analysis", analysis_params, ic_analysis)));
    // The number of quantile groups defaults to 5, and benchmark defaults to None.
    zv::make_class(
        m, "QuantileReturnAnalysis", base("FactorAnalyser"),
        zv::ClassBody{}("__init__", meth("QuantileReturnAnalysis", "__init__",
                                         {arg("self"), arg("quantile", py::int_(5)), arg("benchmark", py::none())},
                                         quantile_init, kQuantileInitDoc))(
            "_load_benchmark_series",
            meth("QuantileReturnAnalysis", "_load_benchmark_series",
                 {arg("self"), zv::annotated(arg("index"), DatetimeIndex)}, quantile_load_benchmark))(
            "analysis",
            meth("QuantileReturnAnalysis", "analysis", analysis_params, quantile_analysis, kQuantileAnalysisDoc)));
    zv::make_class(m, "FactorReturnAnalysis", base("FactorAnalyser"),
                   zv::ClassBody{}("analysis", meth("FactorReturnAnalysis", "analysis", analysis_params,
                                                    factor_return_analysis, kFactorReturnAnalysisDoc)),
                   " 分析器：因子收益率检验 ");
    // The engine's append annotates step with the string 'tuple' rather than the type. Its
    // analysis defaults periods to 1 and keep_preprocess_result to False.
    zv::make_class(
        m, "FactorTalmerin", py::tuple(),
        zv::ClassBody{}("__init__", meth("FactorTalmerin", "__init__", {arg("self")}, engine_init))(
            "append", meth("FactorTalmerin", "append", {arg("self"), zv::annotated(arg("step"), py::str("tuple"))},
                           engine_append, kAppendDoc))(
            "analysis", meth("FactorTalmerin", "analysis",
                             {arg("self"), arg("factor_data"), arg("returns"), arg("ascending", no),
                              arg("periods", py::int_(1)), arg("keep_preprocess_result", no)},
                             engine_analysis, kEngineAnalysisDoc)),
        " 因子检验引擎 ");

    // Runs only after every global is bound, since the single row refers to the module's OLS set
    // during the imports above.
    declare_guarded(m);
    zv::guards::expose_counts(m, guarded);
}
