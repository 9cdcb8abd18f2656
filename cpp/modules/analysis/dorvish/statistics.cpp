// The statistics of one date (IC, factor return, quantile groups, turnover, industry samples)
// and the IC decay of all dates, over arrays.
#include "dorvish.hpp"

namespace zv::dorvish {

// The first two items of a correlation function's pair, unpacked as `coef, p = ic_func(...)`.
core::Corr call_ic_func(const py::object& ic_func, const py::object& fs, const py::object& rs) {
    py::tuple pair = builtin("tuple")(ic_func(fs, rs));
    if (pair.size() != 2)
        zv::raise(PyExc_ValueError, pair.size() < 2 ? "not enough values to unpack (expected 2, got " +
                                                          std::to_string(pair.size()) + ")"
                                                    : "too many values to unpack (expected 2)");
    core::Corr c;
    c.coef = py::float_(pair[0]).cast<double>();
    c.pvalue = py::float_(pair[1]).cast<double>();
    return c;
}

py::object float_array(const double* v, std::size_t n) {
    py::array_t<double> arr(static_cast<py::ssize_t>(n));
    std::copy(v, v + n, arr.mutable_data());
    return arr;
}

// The sample of a date from the preprocessed Series, its labels and the date's tags by label
// (as a reindex of the tags to the Series' labels would align them).
DaySample sample_from_series(Run& run, const py::object& f_s, const py::dict& tag_of, const py::list& stocks,
                             const py::object& pool_index) {
    Vector fv = float_values(f_s);
    const auto n = static_cast<std::size_t>(fv.shape(0));
    // the labels of f_s: the pool itself unless the neutralisation relabelled it
    py::object f_index = f_s.attr("index");
    py::list labels = (f_index.is(pool_index) || zv::truthy(f_index.attr("equals")(pool_index)))
                          ? stocks
                          : py::list(f_index.attr("tolist")());
    if (static_cast<std::size_t>(py::len(labels)) != n) zv::raise(PyExc_ValueError, "factor values and labels differ");
    DaySample d;
    d.series = f_s;
    d.f.assign(fv.data(), fv.data() + n);
    d.col.resize(n);
    d.id.resize(n);
    d.tag.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        d.col[i] = lookup(run.return_column, labels[i]);
        d.id[i] = code_of(run.stock_code, labels[i]);
        PyObject* hit = PyDict_GetItemWithError(tag_of.ptr(), labels[i].ptr());
        if (!hit && PyErr_Occurred()) throw py::error_already_set();
        d.tag[i] = hit && !is_missing(hit) ? hit : nullptr;
    }
    return d;
}

// The ICs of one date's factor values against its returns compounded over 2 .. 20 holding
// periods (lags 1 .. 19).
std::vector<double> date_decay(const Run& run, const Options& o, std::size_t index, const core::FactorOrder& order,
                               const std::int64_t* col, core::PairScratch& pairs, std::vector<double>& compounded) {
    std::vector<double> ics, ranks;
    const std::size_t n = order.n;
    const std::size_t lags = std::min<std::size_t>(run.D - index, 20);
    core::compound_returns(run.R.data(), run.D, col, n, index, lags, compounded);
    for (std::size_t i = 1; i < lags; ++i)
        ics.push_back(core::ordered_paired_correlation(order, compounded.data() + i * n, o.rank, o.op, pairs, ranks).coef);
    return ics;
}

// The numbers of one date that need no interpreter: returns, quantile groups and their means
// and members, the factor return, and with the native correlation the IC (and, asked for, the
// decay). Safe to run without the GIL and beside other dates. `cut_groups`: the date's groups
// as a cut other than the native one gave them.
DayVerdict day_numbers(const Run& run, const Options& o, std::size_t index, const DaySample& d, DayNumbers& out,
                       bool with_decay, const std::vector<int>* cut_groups) {
    const std::size_t n = d.f.size();
    const double* f = d.f.data();
    out.r.assign(n, core::kNaN);
    for (std::size_t i = 0; i < n; ++i)
        if (d.col[i] >= 0) out.r[i] = run.R[static_cast<std::size_t>(d.col[i]) * run.D + index];
    const double* r = out.r.data();

    // The factor values' order, for the cut, the IC and the decay.
    core::FactorOrder order;
    core::factor_order(f, n, order);

    // Thin dates: no quantile cut, or fewer than two pairs to correlate.
    core::FirstRankScratch cut;
    if (cut_groups)
        out.group = *cut_groups;
    else if (!core::ordered_rank_groups(order, o.quantile, o.ascending, out.group, cut))
        return DayVerdict::CutFailed;
    if (core::count_pairs(f, r, n) < 2) return DayVerdict::Thin;

    // Factor return and (native) IC.
    out.total = core::factor_return(f, r, n, o.negate_weights);
    core::PairScratch pairs;
    std::vector<double> ranks;
    if (o.ic_func.is_none()) out.ic = core::ordered_paired_correlation(order, r, o.rank, o.op, pairs, ranks);

    // Quantile groups: mean return and members (sorted, for turnover). A caller's cut may give
    // labels beyond the quantile labels, numbered after them.
    std::size_t groups = o.groups;
    for (int g : out.group) groups = std::max(groups, static_cast<std::size_t>(g + 1));
    core::group_means(out.group, r, groups, out.means, out.has);
    out.members.assign(groups, {});
    for (std::size_t i = 0; i < n; ++i)
        if (out.group[i] >= 0) out.members[out.group[i]].push_back(d.id[i]);
    for (auto& m : out.members) std::sort(m.begin(), m.end());

    if (with_decay && o.ic_func.is_none()) {
        std::vector<double> compounded;
        out.decay = date_decay(run, o, index, order, d.col.data(), pairs, compounded);
        out.decay_ready = true;
    }
    return DayVerdict::Ok;
}

// The warning of a date the numbers turned down; false for a date that was analysed.
bool warn_thin(DayVerdict verdict, const py::object& date, long long quantile) {
    if (verdict == DayVerdict::CutFailed)
        log_warning(zv::format("{} can not cut factor value to {} quantiles, skipped", day_text(date), quantile));
    else if (verdict == DayVerdict::Thin)
        log_warning(py::str(day_text(date) + "有效样本不足"));
    return verdict != DayVerdict::Ok;
}

// The run's code of an industry label; a label met for the first time gets the next code and
// empty sample vectors.
std::int64_t industry_code(Run& run, py::handle label) {
    const auto before = static_cast<std::int64_t>(PyDict_Size(run.industry_code.ptr()));
    const std::int64_t code = code_of(run.industry_code, label);
    if (code == before) {
        run.industry_labels.append(label);
        run.industry_f.emplace_back();
        run.industry_r.emplace_back();
    }
    return code;
}

// Files an analysed date's numbers into the run, in date order: IC, industry samples (labels
// registered as first met), group means, turnover against the last analysed date, decay inputs.
void group_turnover(const Options& o, const std::vector<std::vector<std::int64_t>>& members,
                    const std::vector<std::vector<std::int64_t>>& last, std::vector<double>& turn) {
    turn.assign(members.size(), core::kNaN);
    for (std::size_t g = 0; g < members.size(); ++g) {
        const std::vector<std::int64_t>* before = g < last.size() ? &last[g] : nullptr;
        if (before && before->empty()) before = nullptr;
        turn[g] = core::turnover(members[g], before);
    }
}

void record_day(Run& run, const Options& o, std::size_t index, DaySample& d, DayNumbers& nums, bool defer_samples) {
    const std::size_t n = d.f.size();
    const double* f = d.f.data();
    const double* r = nums.r.data();
    run.total.push_back(nums.total);
    run.ic.push_back(nums.ic.coef);
    run.ic_p.push_back(nums.ic.pvalue);

    // Industry samples: the date's industries in sorted order, each stock in the order of f.
    if (!d.code.empty() && d.code.size() == n) {
        // the store's integer codes: the same filing without a label lookup per stock
        std::vector<std::uint8_t> seen(run.span_run.size(), 0);
        for (std::size_t i = 0; i < n; ++i)
            if (d.code[i] >= 0) seen[static_cast<std::size_t>(d.code[i])] = 1;
        for (std::size_t k : run.span_sorted) {
            if (!seen[k] || run.span_run[k] >= 0) continue;
            py::handle label(d.tag[std::find(d.code.begin(), d.code.end(), static_cast<std::int64_t>(k)) - d.code.begin()]);
            run.span_run[k] = industry_code(run, label);
        }
        // deferred: the caller fills the samples of many dates at once (fill_industry_samples)
        for (std::size_t i = 0; i < n && !defer_samples; ++i) {
            if (d.code[i] < 0) continue;
            const auto code = static_cast<std::size_t>(run.span_run[static_cast<std::size_t>(d.code[i])]);
            run.industry_f[code].push_back(f[i]);
            run.industry_r[code].push_back(r[i]);
        }
    } else {
        py::set present;
        for (std::size_t i = 0; i < n; ++i)
            if (d.tag[i]) present.add(py::handle(d.tag[i]));
        py::list ordered = builtin("sorted")(present);
        for (py::handle label : ordered) industry_code(run, label);
        for (std::size_t i = 0; i < n; ++i) {
            if (!d.tag[i]) continue;
            const std::int64_t code = lookup(run.industry_code, py::handle(d.tag[i]));
            run.industry_f[code].push_back(f[i]);
            run.industry_r[code].push_back(r[i]);
        }
    }

    // Turnover against the last analysed date.
    if (run.has_last) {
        if (nums.turn_ready) {
            run.qturn.push_back(std::move(nums.turn));
        } else {
            std::vector<double> turn;
            group_turnover(o, nums.members, run.last_members, turn);
            run.qturn.push_back(std::move(turn));
        }
    }
    run.last_members = std::move(nums.members);
    run.has_last = true;
    run.qmean.push_back(std::move(nums.means));
    run.qhas.push_back(std::move(nums.has));

    // IC decay: either computed with the date, or for every date at once after the loop (decay_all).
    if (nums.decay_ready) {
        run.decay_f.emplace_back();
        run.decay_col.emplace_back();
    } else {
        run.decay_f.push_back(defer_samples ? d.f : std::move(d.f));  // deferred samples still read it
        run.decay_col.push_back(std::move(d.col));
    }
    run.decay_known.push_back(nums.decay_ready);
    run.decay_ics.push_back(std::move(nums.decay));
    run.analysed.push_back(index);
}

void fill_industry_samples(Run& run, const std::vector<const DaySample*>& samples,
                           const std::vector<const std::vector<double>*>& returns) {
    const std::size_t dates = samples.size(), groups = run.industry_f.size();
    if (dates == 0 || groups == 0) return;
    // each date's count per industry, then where its values go in each industry's vector
    std::vector<std::size_t> at(dates * groups, 0);
    std::size_t cells = 0;
    for (const DaySample* d : samples) cells += d->code.size();
    const std::size_t per_date = cells / dates + 1;
    zv::nogil nogil;
    zv::kernels::parallel_rows(dates, per_date, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j)
            for (std::int64_t c : samples[j]->code)
                if (c >= 0) ++at[j * groups + static_cast<std::size_t>(run.span_run[static_cast<std::size_t>(c)])];
    });
    for (std::size_t g = 0; g < groups; ++g) {
        std::size_t end = run.industry_f[g].size();
        for (std::size_t j = 0; j < dates; ++j) {
            const std::size_t count = at[j * groups + g];
            at[j * groups + g] = end;
            end += count;
        }
        run.industry_f[g].resize(end);
        run.industry_r[g].resize(end);
    }
    zv::kernels::parallel_rows(dates, 2 * per_date, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j) {
            const DaySample& d = *samples[j];
            const double* r = returns[j]->data();
            std::size_t* next = at.data() + j * groups;
            for (std::size_t i = 0; i < d.code.size(); ++i) {
                if (d.code[i] < 0) continue;
                const auto g = static_cast<std::size_t>(run.span_run[static_cast<std::size_t>(d.code[i])]);
                run.industry_f[g][next[g]] = d.f[i];
                run.industry_r[g][next[g]] = r[i];
                ++next[g];
            }
        }
    });
}

// The date's groups as the module's `pd.qcut` cuts the first-method ranks of its factor values
// into the labels "q0", "q1", ...: for a cut put in place of pandas' own, which the native cut
// stands in for. Each group is keyed by the label the cut gives: a label other than the quantile
// labels is a group of its own, numbered after them as the run first meets it. The tables list
// the groups as first met, each date's in the order grouping by its labels gives (a categorical
// cut's categories, else the labels sorted). Empty when the cut raises ValueError, which the
// native cut answers by failing.
std::optional<std::vector<int>> groups_through_qcut(Run& run, const Options& o, const DaySample& d) {
    py::list tags;
    for (std::size_t g = 0; g < o.groups; ++g) tags.append(py::str("q{}").attr("format")(g));
    py::object cut;
    py::list labels;
    try {
        py::object ranks = d.series.attr("rank")(py::arg("method") = "first", py::arg("ascending") = o.ascending);
        cut = G("pd").attr("qcut")(ranks, py::int_(o.quantile), tags);
        labels = builtin("list")(cut);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
    if (static_cast<std::size_t>(py::len(labels)) != d.f.size())
        zv::raise(PyExc_ValueError, zv::format("pandas.qcut gave {} labels for {} factor values", py::len(labels), d.f.size()));

    // the date's labels, in the order grouping by them lists them
    py::list present;
    for (py::handle label : labels)
        if (!is_missing(label) && !present.contains(label)) present.append(label);
    py::object categories = py::none();
    if (py::hasattr(cut, "cat")) categories = cut.attr("cat").attr("categories");
    else if (py::hasattr(cut, "categories")) categories = cut.attr("categories");
    py::list ordered;
    if (!categories.is_none()) {
        for (py::handle c : categories)
            if (present.contains(c)) ordered.append(c);
    } else {
        try {
            ordered = builtin("sorted")(present);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;  // labels that do not sort keep the order met
            ordered = present;
        }
    }

    auto code_of_label = [&](py::handle label) -> int {
        for (std::size_t g = 0; g < o.groups; ++g)
            if (label.equal(tags[g])) return static_cast<int>(g);
        for (std::size_t k = 0; k < static_cast<std::size_t>(py::len(run.extra_labels)); ++k)
            if (label.equal(run.extra_labels[k])) return static_cast<int>(o.groups + k);
        return -1;
    };
    for (py::handle label : ordered) {
        int code = code_of_label(label);
        if (code < 0) {
            run.extra_labels.append(label);
            code = static_cast<int>(o.groups + py::len(run.extra_labels) - 1);
        }
        const auto g = static_cast<std::size_t>(code);
        if (std::find(run.cut_order.begin(), run.cut_order.end(), g) == run.cut_order.end()) run.cut_order.push_back(g);
    }
    std::vector<int> groups(d.f.size(), -1);
    for (std::size_t i = 0; i < groups.size(); ++i)
        if (!is_missing(labels[i])) groups[i] = code_of_label(labels[i]);
    return groups;
}

// Statistics of one date. Returns false (with the warning logged) when the date is too thin to
// analyse; `cut_failed` tells which way.
bool analyse_date(Run& run, const Options& o, std::size_t index, const py::object& date, DaySample& d,
                  bool& cut_failed) {
    DayNumbers nums;
    DayVerdict verdict = DayVerdict::CutFailed;
    if (o.native_cut) {
        verdict = day_numbers(run, o, index, d, nums, false);
    } else if (auto groups = groups_through_qcut(run, o, d)) {
        verdict = day_numbers(run, o, index, d, nums, false, &*groups);
    }
    cut_failed = verdict == DayVerdict::CutFailed;
    if (warn_thin(verdict, date, o.quantile)) return false;
    if (!o.ic_func.is_none()) {
        py::object pd = G("pd");
        py::object r_s = pd.attr("Series")(float_array(nums.r.data(), nums.r.size()), py::arg("index") = d.series.attr("index"));
        nums.ic = call_ic_func(o.ic_func, d.series, r_s);
    }
    record_day(run, o, index, d, nums);
    return true;
}

// IC of each analysed date's factor values against returns compounded over 2 .. 20 holding
// periods (lags 1 .. 19), dates spread over threads; lag lists keep the date order.
void decay_all(Run& run, const Options& o) {
    const std::size_t dates = run.analysed.size();
    std::vector<std::vector<double>> per_date(dates);
    if (!o.ic_func.is_none()) {
        // the caller's correlation function, date by date on this thread
        std::vector<double> compounded;
        for (std::size_t j = 0; j < dates; ++j) {
            if (run.decay_known[j]) continue;
            const std::size_t index = run.analysed[j];
            const auto& f = run.decay_f[j];
            const std::size_t n = f.size();
            const std::size_t lags = std::min<std::size_t>(run.D - index, 20);
            core::compound_returns(run.R.data(), run.D, run.decay_col[j].data(), n, index, lags, compounded);
            py::object fs = float_array(f.data(), n);
            for (std::size_t i = 1; i < lags; ++i)
                per_date[j].push_back(call_ic_func(o.ic_func, fs, float_array(compounded.data() + i * n, n)).coef);
        }
    } else {
        zv::nogil nogil;
        zv::kernels::parallel_rows(dates, 20 * std::max<std::size_t>(run.C, 1), [&](std::size_t b, std::size_t e) {
            core::PairScratch pairs;
            core::FactorOrder order;
            std::vector<double> compounded;
            for (std::size_t j = b; j < e; ++j) {
                if (run.decay_known[j]) continue;
                core::factor_order(run.decay_f[j].data(), run.decay_f[j].size(), order);
                per_date[j] = date_decay(run, o, run.analysed[j], order, run.decay_col[j].data(), pairs, compounded);
            }
        });
    }
    for (std::size_t j = 0; j < dates; ++j)
        if (run.decay_known[j]) per_date[j] = std::move(run.decay_ics[j]);
    for (std::size_t j = 0; j < dates; ++j) {
        if (run.decay.size() < per_date[j].size() + 1) run.decay.resize(per_date[j].size() + 1);
        for (std::size_t i = 0; i < per_date[j].size(); ++i) run.decay[i + 1].push_back(per_date[j][i]);
    }
}

py::object float_series(const std::vector<double>& values, const py::object& index, py::object name) {
    py::array_t<double> arr(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), arr.mutable_data());
    return G("pd").attr("Series")(arr, py::arg("index") = index, py::arg("name") = name);
}

py::list group_labels(const Run& run, const Options& o) {
    py::list labels;
    for (std::size_t g = 0; g < o.groups; ++g) labels.append(py::str("q{}").attr("format")(g));
    for (py::handle label : run.extra_labels) labels.append(label);
    return labels;
}

py::object group_frame(const Run& run, const std::vector<std::vector<double>>& cells,
                       const std::vector<std::uint8_t>& occurs, const py::object& columns, const py::list& labels) {
    std::vector<std::size_t> order = run.cut_order;
    for (std::size_t g = 0; g < occurs.size(); ++g)
        if (std::find(order.begin(), order.end(), g) == order.end()) order.push_back(g);
    py::list rows;
    std::vector<std::size_t> kept;
    for (std::size_t g : order)
        if (g < occurs.size() && occurs[g]) {
            rows.append(labels[g]);
            kept.push_back(g);
        }
    const std::size_t ncol = cells.size();
    py::array_t<double> arr({static_cast<py::ssize_t>(kept.size()), static_cast<py::ssize_t>(ncol)});
    auto w = arr.mutable_unchecked<2>();
    for (std::size_t i = 0; i < kept.size(); ++i)
        for (std::size_t k = 0; k < ncol; ++k) w(i, k) = kept[i] < cells[k].size() ? cells[k][kept[i]] : core::kNaN;
    return G("pd").attr("DataFrame")(arr, py::arg("index") = G("pd").attr("Index")(rows),
                                     py::arg("columns") = columns);
}

}  // namespace zv::dorvish
