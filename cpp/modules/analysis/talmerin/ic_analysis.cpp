// ICAnalysis: IC per date, its decay and its industry distribution, natively for the built-in
// coefficient functions and through the caller's function otherwise.
#include "talmerin.hpp"

namespace zv::talmerin {

// Module functions: coefficient function and frequency detection

py::object make_ic_func(zv::Args& a) {
    // `rank` chooses scipy's Spearman coefficient, otherwise Pearson's. The wrapper built below
    // takes two equal-length arrays, keeps only the positions where neither is NaN, and returns
    // that function's result on the masked arrays unchanged.
    const bool rank = zv::truthy(a[0]);
    py::object func = G("stats").attr(rank ? "spearmanr" : "pearsonr");
    zv::FunctionDecl wrapper_fn{"wrapper", {zv::arg("fs"), zv::arg("rs")},
        [func](zv::Args& b) -> py::object {
            py::object np = G("np");
            py::object fs = b[0], rs = b[1];
            // For [1, NaN, 3] and [2, 5, NaN] the mask is [True, False, False], so n is 1 and the
            // pair of NaNs comes back.
            py::object bad = zv::Expr(np.attr("isnan")(fs)) | zv::Expr(np.attr("isnan")(rs));
            py::object mask = bad.attr("__invert__")();
            const long long n = np.attr("sum")(mask).cast<long long>();
            // Fewer than two usable pairs: no coefficient (a missing IC, not a perfect one).
            if (n > 1) return func(fs.attr("__getitem__")(mask), rs.attr("__getitem__")(mask));
            return py::make_tuple(np.attr("nan"), np.attr("nan"));
        },
        std::nullopt, zv::ArgStyle::Python, "_get_ic_func.<locals>.wrapper", {}, false};
    py::module_ self = module_state.module();
    py::object wrapper = zv::make_function(self, std::move(wrapper_fn));
    // Lets the analysers recognise the built-in function and run the native kernel instead; only
    // while `stats` gave scipy's own coefficient function (a stand-in must be called).
    if (zv::guards::is_own(func, "scipy.stats._stats_py", rank ? "spearmanr" : "pearsonr")) wrapper.attr("_rank_ic") = py::bool_(rank);
    return wrapper;
}

// The caller's function receives the group's rows as Series labelled by their rows of the analysis
// frame (`index`; `rowpos` maps row r to its frame row, identity when null): the return column
// named after its field first, the factor column second.
Grouped grouped_ic(const py::object& fn, const std::int64_t* codes, std::size_t nrows, std::size_t ngroups,
                   const double* f, const double* ret, std::size_t ncol, bool want_p, const py::object& index,
                   const py::object& fields, const std::int64_t* rowpos) {
    // Coefficients and p-values are stored row-major, group by return column, and every slot
    // starts as NaN, so a group with no rows stays missing.
    Grouped out;
    out.coef.assign(ngroups * ncol, k::kNaN);
    out.pval.assign(ngroups * ncol, k::kNaN);
    // A wrapper marked by make_ic_func runs the grouped kernel with its rank flag instead of being
    // called; p-values are written only when want_p asks, else pval stays NaN.
    if (py::hasattr(fn, "_rank_ic")) {
        const bool rank = zv::truthy(fn.attr("_rank_ic"));
        zv::nogil nogil;
        k::grouped_correlation(codes, nrows, ngroups, f, ret, ncol, rank, false, out.coef.data(),
                               want_p ? out.pval.data() : nullptr);
        return out;
    }
    py::object pd = G("pd");
    std::vector<std::vector<std::size_t>> members(ngroups);
    // Rows are bucketed by group in row order; a code below 0 or at least ngroups, such as -1 for
    // a missing label, puts the row in no group.
    for (std::size_t r = 0; r < nrows; ++r)
        if (codes[r] >= 0 && static_cast<std::size_t>(codes[r]) < ngroups) members[codes[r]].push_back(r);
    for (std::size_t g = 0; g < ngroups; ++g) {
        const auto& rows = members[g];
        if (rows.empty()) continue;  // a group by-date apply never sees a date without rows
        F64 fa(static_cast<py::ssize_t>(rows.size()));
        I64 at(static_cast<py::ssize_t>(rows.size()));
        for (std::size_t q = 0; q < rows.size(); ++q) {
            fa.mutable_data()[q] = f[rows[q]];
            // With rowpos, the compacted rows of the decay path point back to their frame rows, so
            // each Series carries the frame's own labels.
            at.mutable_data()[q] = rowpos ? rowpos[rows[q]] : static_cast<std::int64_t>(rows[q]);
        }
        py::object labels = index.attr("take")(at);
        py::object fs = pd.attr("Series")(fa, py::arg("index") = labels, py::arg("name") = "factor");
        for (std::size_t c = 0; c < ncol; ++c) {
            F64 xa(static_cast<py::ssize_t>(rows.size()));
            for (std::size_t q = 0; q < rows.size(); ++q) xa.mutable_data()[q] = ret[rows[q] * ncol + c];
            // Called once per group and return column; the first two items of the result are read
            // through float() as coefficient and p-value.
            py::object res = fn(pd.attr("Series")(xa, py::arg("index") = labels, py::arg("name") = py::object(fields[py::int_(c)])), fs);
            out.coef[g * ncol + c] = py::float_(res[py::int_(0)]).cast<double>();
            out.pval[g * ncol + c] = py::float_(res[py::int_(1)]).cast<double>();
        }
    }
    return out;
}

// Dense codes of one level of a MultiIndex, numbered in ascending order of the used values
// (as a sorted group-by numbers them), with those values; -1 for a missing label.
std::pair<I64, py::object> level_codes(const py::object& index, const char* name) {
    py::object pd = G("pd");
    const py::ssize_t level = index.attr("names").attr("index")(name).cast<py::ssize_t>();
    I64 raw = I64::ensure(py::list(index.attr("codes"))[level]);
    py::object values = py::list(index.attr("levels"))[level];
    I64 order = I64::ensure(values.attr("argsort")());
    const std::size_t L = static_cast<std::size_t>(order.size()), n = static_cast<std::size_t>(raw.size());
    std::vector<char> used(L, 0);
    // A level value counts as used only when some row's code points at it, since levels can hold
    // values no row uses.
    for (std::size_t r = 0; r < n; ++r)
        if (raw.data()[r] >= 0 && static_cast<std::size_t>(raw.data()[r]) < L) used[raw.data()[r]] = 1;
    std::vector<std::int64_t> dense(L, -1), keep;
    // Visiting values in argsort order numbers the used ones densely: values ['b', 'a', 'c'] with
    // codes 0 and 2 used give order [1, 0, 2], 'a' is skipped, 'b' gets 0, 'c' gets 1, and the
    // returned values are ['b', 'c'].
    for (std::size_t q = 0; q < L; ++q) {
        const auto pos = static_cast<std::size_t>(order.data()[q]);
        if (!used[pos]) continue;
        dense[pos] = static_cast<std::int64_t>(keep.size());
        keep.push_back(static_cast<std::int64_t>(pos));
    }
    I64 codes(static_cast<py::ssize_t>(n));
    for (std::size_t r = 0; r < n; ++r) {
        const std::int64_t c = raw.data()[r];
        // Each row's raw code is translated through dense; -1 and out-of-range codes stay -1.
        codes.mutable_data()[r] = (c >= 0 && static_cast<std::size_t>(c) < L) ? dense[c] : -1;
    }
    return {codes, values.attr("take")(i64_array(keep))};
}

// Gathers what the IC steps read: the P_ return columns in column order, dense date codes with
// their dates, and float64 factor and return arrays, the returns row-major with ncol values per
// row.
LongFrame long_frame(const py::object& frame) {
    py::object pd = G("pd");
    LongFrame lf;
    lf.fields = G("_get_return_fields")(py::list(frame.attr("columns")));
    auto [codes, dates] = level_codes(frame.attr("index"), "datetime");
    lf.date_codes = codes;
    lf.dates = dates.attr("rename")("datetime");
    lf.factor = values_f64(frame["factor"]);
    lf.returns = values_f64(frame[lf.fields]);
    lf.rows = static_cast<std::size_t>(lf.factor.size());
    lf.ncol = static_cast<std::size_t>(length(lf.fields));
    lf.ndates = static_cast<std::size_t>(length(lf.dates));
    return lf;
}

// Row of each (date, instrument) pair of the analysis frame: dates x instruments, -1 where the
// frame has no row. False when a pair repeats (then only the grouped path keeps every row).
bool grid_positions(const py::object& frame, const LongFrame& lf, std::vector<std::int64_t>& pos, std::size_t& nids) {
    // Instruments are coded like the dates, so the grid is ndates by nids, both axes in ascending
    // label order.
    auto [id_codes, id_values] = level_codes(frame.attr("index"), "order_book_id");
    nids = static_cast<std::size_t>(length(id_values));
    pos.assign(lf.ndates * nids, -1);
    bool unique = true;
    for (std::size_t r = 0; r < lf.rows; ++r) {
        const std::int64_t c = lf.date_codes.data()[r], j = id_codes.data()[r];
        if (c < 0 || j < 0) continue;
        std::int64_t& slot = pos[static_cast<std::size_t>(c) * nids + static_cast<std::size_t>(j)];
        // For a repeated pair the later row overwrites the slot, so the grid holds the last row of
        // each pair and the result turns false.
        if (slot >= 0) unique = false;
        slot = static_cast<std::int64_t>(r);
    }
    return unique;
}

// Copies the first rows * cols values of v into a new 2-D float64 array; v must hold at least that
// many.
py::object table(const std::vector<double>& v, std::size_t rows, std::size_t cols, const py::object& index,
                 const py::object& columns) {
    F64 arr({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(cols)});
    std::copy(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(rows * cols), arr.mutable_data());
    return frame(arr, index, columns);
}

py::object ic_init(zv::Args& a) {
    py::object self = a[0], rank_ic = a[1], industry = a[2], max_decay = a[3];
    py::object pd = G("pd");
    // None passes unchecked and means no industry table later; a string must also be one of
    // VALID_INDUSTRY_SOURCE.
    if (!industry.is_none()) {
        const bool ok = PyUnicode_Check(industry.ptr()) || zv::is_instance(industry, pd.attr("Series")) ||
                        PyDict_Check(industry.ptr());
        if (!ok)
            zv::raise(PyExc_ValueError,
                      zv::format("Unsupported industry_classification type, expect one of None/str/pd.Series/dict, "
                                 "got type={}",
                                 py::type::handle_of(industry)));
        if (PyUnicode_Check(industry.ptr())) {
            py::object valid = G("VALID_INDUSTRY_SOURCE");
            if (!valid.contains(industry))
                zv::raise(PyExc_ValueError,
                          zv::format("industry_classification: expect one of {}, got {}", valid, industry));
        }
    }
    self.attr("rank_ic") = rank_ic;
    // The coefficient function is built once here from rank_ic; the calc methods read
    // self.ic_func, so replacing that attribute changes how they compute.
    self.attr("ic_func") = G("_get_ic_func")(rank_ic);
    self.attr("industry") = industry;
    self.attr("max_decay") = max_decay;
    return none();
}

py::object ic_calc_ic(zv::Args& a) {
    py::object self = a[0], frame = a[1];
    LongFrame lf = long_frame(frame);
    py::object fn = self.attr("ic_func");
    std::vector<std::int64_t> pos;
    std::size_t nids = 0;
    Grouped g;
    // The per-date kernel over the instrument grid runs only for a marked wrapper, at least one
    // return field and no repeated (date, instrument) pair; otherwise grouped_ic groups every row
    // by its date code.
    if (py::hasattr(fn, "_rank_ic") && lf.ncol > 0 && grid_positions(frame, lf, pos, nids)) {
        const bool rank = zv::truthy(fn.attr("_rank_ic"));
        g.coef.assign(lf.ndates * lf.ncol, k::kNaN);
        g.pval.assign(lf.ndates * lf.ncol, k::kNaN);
        std::vector<std::int64_t> count(lf.ndates);
        zv::nogil nogil;
        // Lag 0 pairs each date's factor with its own rows' returns; the per-date counts the
        // kernel takes are not read here.
        k::date_correlation(pos.data(), lf.ndates, nids, lf.factor.data(), lf.returns.data(), lf.ncol, 0, false, rank,
                            nullptr, g.coef.data(), g.pval.data(), count.data());
    } else {
        g = grouped_ic(fn, lf.date_codes.data(), lf.rows, lf.ndates, lf.factor.data(), lf.returns.data(), lf.ncol,
                       true, frame.attr("index"), lf.fields);
    }
    py::object ic = table(g.coef, lf.ndates, lf.ncol, lf.dates, lf.fields);
    py::object p = table(g.pval, lf.ndates, lf.ncol, lf.dates.attr("copy")(), lf.fields);
    return py::make_tuple(ic, p);
}

py::object ic_calc_decay(zv::Args& a) {
    py::object self = a[0], frame = a[1], ic = a[2];
    py::object max_decay = self.attr("max_decay");
    // None or 0 skips the decay table, and the step's result carries None for it.
    if (!zv::truthy(max_decay)) return none();
    // A value without __index__ (2.5, say) leaves the TypeError pending, which name_whole_number
    // takes up into an InvalidUserType.
    if (!py::reinterpret_steal<py::object>(PyNumber_Index(max_decay.ptr()))) name_whole_number("max_decay", max_decay);
    py::object pd = G("pd"), np = G("np");
    py::object fn = self.attr("ic_func");
    LongFrame lf = long_frame(frame);

    // The lag-0 block is the IC table itself, tagged with decay 0 as a second index level.
    py::object block0 = ic.attr("copy")();
    block0["decay"] = 0;
    block0 = block0.attr("set_index")("decay", py::arg("append") = true);
    py::list blocks;
    blocks.append(block0);

    // Position of each (date, instrument) row, so that lag d pairs the factor of date t with the
    // forward returns of the date d places later.
    std::vector<std::int64_t> pos;
    std::size_t nids = 0;
    // The uniqueness flag is ignored here: with a repeated pair only the last row of that pair
    // takes part in the lags.
    grid_positions(frame, lf, pos, nids);  // the unstacked frame: one row per pair
    const std::size_t D = lf.ndates, K = lf.ncol;
    const double* f = lf.factor.data();
    const double* R = lf.returns.data();
    const bool native = py::hasattr(fn, "_rank_ic");
    const bool rank = native && zv::truthy(fn.attr("_rank_ic"));
    k::DateOrders orders;
    // For rank coefficients the per-date orderings are computed once and shared by every lag.
    if (rank) {
        zv::nogil nogil;
        orders = k::date_orders(pos.data(), D, nids, f, R, K, k::GridParallel{D * nids});
    }
    // range(1, max_decay) gives lags 1 to max_decay - 1: max_decay=4 tries 1, 2 and 3, and with 3
    // dates the loop stops at lag 3.
    for (py::handle dh : py::object(G("range")(1, max_decay))) {
        if (zv::truthy(zv::Expr(dh) >= zv::Expr(py::int_(D)))) break;  // no date has a partner that far
        const std::int64_t d = dh.cast<std::int64_t>();
        Grouped g;
        std::vector<std::int64_t> count(D, 0);
        if (native) {
            g.coef.assign(D * K, k::kNaN);
            zv::nogil nogil;
            k::date_correlation(pos.data(), D, nids, f, R, K, static_cast<std::size_t>(d), true, rank, &orders,
                                g.coef.data(), nullptr, count.data());
        } else {
            std::vector<std::int64_t> codes, rows;
            std::vector<double> fv, rv;
            // Each instrument's factor on date c meets its returns on date c + d; a pair is
            // dropped when either row is absent, the factor is NaN or any return field is NaN, so
            // all columns of a date use the same pairs.
            for (std::size_t c = 0; c + static_cast<std::size_t>(d) < D; ++c) {
                for (std::size_t j = 0; j < nids; ++j) {
                    const std::int64_t p0 = pos[c * nids + j], p1 = pos[(c + d) * nids + j];
                    if (p0 < 0 || p1 < 0 || std::isnan(f[p0])) continue;
                    bool complete = true;
                    for (std::size_t q = 0; q < K; ++q)
                        if (std::isnan(R[p1 * K + q])) complete = false;
                    if (!complete) continue;
                    codes.push_back(static_cast<std::int64_t>(c));
                    rows.push_back(p0);
                    fv.push_back(f[p0]);
                    for (std::size_t q = 0; q < K; ++q) rv.push_back(R[p1 * K + q]);
                    ++count[c];
                }
            }
            // Group codes are the factor's dates and rows send the Series labels back to the
            // factor's frame rows; decay needs no p-values.
            g = grouped_ic(fn, codes.data(), codes.size(), D, fv.data(), rv.data(), K, false, frame.attr("index"),
                           lf.fields, rows.data());
        }
        std::vector<std::int64_t> kept;
        std::vector<double> coef;
        // Dates with no complete pair at this lag are left out of the block rather than carried as
        // NaN rows.
        for (std::size_t c = 0; c < D; ++c) {
            if (count[c] == 0) continue;
            kept.push_back(static_cast<std::int64_t>(c));
            coef.insert(coef.end(), g.coef.begin() + c * K, g.coef.begin() + (c + 1) * K);
        }
        py::object kept_dates = lf.dates.attr("take")(i64_array(kept));
        py::object lag = np.attr("full")(kept.size(), d, py::arg("dtype") = "int64");
        py::object index = pd.attr("MultiIndex").attr("from_arrays")(
            py::make_tuple(kept_dates, lag), py::arg("names") = py::make_tuple("datetime", "decay"));
        blocks.append(table(coef, kept.size(), K, index, lf.fields));
    }
    // Stacking and sorting puts each date's lags together: (date, 0), (date, 1), and so on.
    return pd.attr("concat")(blocks).attr("sort_index")();
}

py::object ic_get_industry_data(zv::Args& a) {
    py::object self = a[0], frame = a[1];
    py::object pd = G("pd");
    py::object industry = self.attr("industry");
    py::object index = frame.attr("index");
    py::object ids = index.attr("get_level_values")("order_book_id");
    if (PyUnicode_Check(industry.ptr())) {
        py::object dates = index.attr("get_level_values")("datetime").attr("unique")();
        // the lookup reads zoned dates as the store's and labels them as given; dates it cannot
        // read so are refused under this step's name
        market_index(dates, "ICAnalysis");
        // The loader gets the frame's unique instruments and unique dates; the market_index call
        // above matters only for what it refuses, its result being discarded.
        return G("_load_industry_data")(py::arg("order_book_ids") = ids.attr("unique")(), py::arg("dates") = dates,
                                        py::arg("source") = industry);
    }
    py::object mapping;
    if (PyDict_Check(industry.ptr()))
        mapping = pd.attr("Series")(industry);
    else if (zv::is_instance(industry, pd.attr("Series")))
        mapping = industry.attr("copy")();
    else
        zv::raise(PyExc_RuntimeError,
                  zv::format("Invalid industry type, expect str/dict/pd.Series, go {} ", py::type::handle_of(industry)));
    // Instruments absent from the dict or Series get the label Unknown; object dtype lets that
    // string sit beside labels of any type.
    mapping = mapping.attr("astype")("object").attr("reindex")(ids.attr("unique")()).attr("fillna")("Unknown");
    // Each row of the frame then takes its instrument's label, giving a Series on the frame's own
    // index.
    py::object labels = G("np").attr("asarray")(mapping.attr("reindex")(ids), py::arg("dtype") = "object");
    return pd.attr("Series")(labels, py::arg("index") = index);
}

py::object ic_calc_industry(zv::Args& a) {
    py::object self = a[0], frame = a[1];
    if (self.attr("industry").is_none()) return none();
    py::object pd = G("pd");
    py::object labels = self.attr("_get_industry_data")(frame);
    LongFrame lf = long_frame(frame);
    py::object aligned = labels.attr("reindex")(frame.attr("index"));
    // Sorted factorize numbers the industries in ascending label order; a missing label gets code
    // -1 and joins no group.
    py::tuple fac = pd.attr("factorize")(aligned, py::arg("sort") = true);
    I64 codes = I64::ensure(fac[0]);
    const std::size_t ng = static_cast<std::size_t>(length(fac[1]));
    // One IC per industry, pooled over all dates of that industry's rows, without p-values.
    Grouped g = grouped_ic(self.attr("ic_func"), codes.data(), lf.rows, ng, lf.factor.data(), lf.returns.data(),
                           lf.ncol, false, frame.attr("index"), lf.fields);
    return table(g.coef, ng, lf.ncol, pd.attr("Index")(fac[1]), lf.fields);
}

py::object ic_analysis(zv::Args& a) {
    py::object self = a[0], factor_data = a[1], returns = a[2], periods = a[3], ascending = a[4];
    py::object frame = G("_format_factor_data")(factor_data, returns, periods);
    // Only the rank coefficient is flipped for ascending: negating the factor reverses its ranks,
    // so low values count as high; the Pearson path keeps the factor's sign.
    if (zv::truthy(self.attr("rank_ic")) && zv::truthy(ascending))
        frame["factor"] = zv::Expr(frame["factor"]) * zv::Expr(-1);
    py::tuple tables = self.attr("_calc_ic")(frame);
    py::object ic = tables[0], p = tables[1];
    py::object decay = self.attr("_calc_ic_decay")(frame, ic);
    py::object industry = self.attr("_calc_ic_industry_distribute")(frame);
    return G("ICVostrem")(py::arg("ic") = ic, py::arg("ic_p_value") = p, py::arg("ic_decay") = decay,
                          py::arg("ic_industry_distribute") = industry, py::arg("name") = self.attr("step_name"));
}

}  // namespace zv::talmerin
