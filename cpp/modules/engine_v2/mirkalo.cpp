// zelvanto.engine_v2.mirkalo: the execution context. It decides how each leaf is fetched
// (pricing tables, price-call allocation), loads the leaves (price requests on the calling
// thread, everything else on a class-wide pool of four worker threads), builds the universe
// mask, and hands out tradable-day masks and per-instrument value vectors.
//
// Loaded frames are turned once into column-major arrays (one instrument's dates contiguous)
// with a label-to-column map, so a value vector is one gather instead of a pandas lookup.
#include "mirkalo/mirkalo.hpp"

#include <unistd.h>

#include <new>

using namespace zv::mirkalo;

namespace zv::mirkalo {
Module* M = nullptr;
zv::guards::Table guarded;

// The names the context's shortcuts stand in for, one row each (bind/guards.hpp): each store
// read runs only while the client the context asks is korvane itself; whether the store's public
// functions are still its own is korvane's table (korvane._engine, bind/store.hpp).
static void declare_guarded(py::module_& m) {
    namespace g = zv::guards;
    const char* const kHere = "zelvanto.engine_v2.mirkalo";
    guarded = {
        g::imported(kWidePrices, m, "korvane", "korvane"),
        g::imported(kWideFactor, m, "korvane", "korvane"),
        g::bound(kWideFactor, m, "_ensure_data_frame_get_factor", g::own(kHere, "_ensure_data_frame_get_factor")),
        g::imported(kTradingDates, m, "korvane", "korvane"),
        g::library(kTradingDates, "pandas", "to_datetime", "pandas.core.tools.datetimes", "to_datetime"),
        g::method(kOwnMask, g::own(kHere, "ThreadingMirkalo"), "get_mask_for",
                  g::own(kHere, "ThreadingMirkalo.get_mask_for")),
    };
    g::expose_counts(m, guarded);
}
}  // namespace zv::mirkalo

namespace {

// Set on the pool's own worker threads (by the pool initializer): a context built there loads
// its leaves inline, since queueing on the pool it runs on can starve it.
thread_local bool t_on_pool_worker = false;

// A finished load of a context built on a pool worker: answers `get` like a pending result.
struct InlineResult {
    py::object value;
    py::object exc_type, exc_value, exc_trace;  // set when the load raised
    py::object get() const {
        if (exc_type) {
            PyErr_Restore(exc_type.inc_ref().ptr(), exc_value.inc_ref().ptr(),
                          exc_trace ? exc_trace.inc_ref().ptr() : nullptr);
            throw py::error_already_set();
        }
        return value;
    }
};

// ---------------------------------------------------------------------------------------------
// Functions of the module

py::object allocate_price_call(py::handle factors) {
    py::object adj_set = M->m.attr("ADJUSTED_PRICING_FACTORS");
    py::object unadj_set = M->m.attr("UNADJUSTED_PRICING_FACTORS");
    py::object either_set = M->m.attr("TURNOVER_NUM_TRADES");
    py::object vol = M->m.attr("VOLUME_FACTOR");
    py::object vol_u = M->m.attr("VOLUME_UNADJUSTED_FACTOR");
    py::list adjusted, unadjusted, either;
    for (py::handle f : factors)
        if (set_contains(adj_set, f)) adjusted.append(f);
    for (py::handle f : factors)
        if (set_contains(unadj_set, f)) unadjusted.append(f);
    for (py::handle f : factors)
        if (set_contains(either_set, f)) either.append(f);

    if (adjusted.size() && !unadjusted.size()) {  // adjusted request only
        for (py::handle f : either) adjusted.append(f);
        if (!contains(adjusted, vol)) adjusted.append(vol);
        return py::make_tuple(vol, adjusted, py::list());
    }
    if (unadjusted.size() && !adjusted.size()) {  // unadjusted request only
        for (py::handle f : either) unadjusted.append(f);
        if (!contains(unadjusted, vol_u)) unadjusted.append(vol_u);
        return py::make_tuple(vol_u, py::list(), unadjusted);
    }
    // Both kinds, or neither: the unadjusted request carries turnover and trades.
    if (contains(adjusted, vol)) return py::make_tuple(vol, adjusted, unadjusted + either);
    if (!contains(unadjusted, vol_u)) unadjusted.append(vol_u);
    return py::make_tuple(vol_u, adjusted, unadjusted + either);
}

py::object get_universe_mask(py::object order_book_ids, py::object start_date, py::object end_date,
                             py::object universe) {
    if (universe.is_none() || universe.equal(py::str("all"))) return py::none();
    py::object data = M->korvane().attr("index_components")(universe, py::arg("start_date") = start_date,
                                                              py::arg("end_date") = end_date);
    if (!PyDict_Check(data.ptr())) {
        py::object exc = zv::import_from("zelvanto.exception", "ZelvantoUserException");
        zv::raise(exc, zv::format("universe {!r} not available", universe));
    }
    py::dict members = py::reinterpret_borrow<py::dict>(data);
    py::list ids(order_book_ids);
    py::list keys;
    for (auto item : members) keys.append(item.first);
    const size_t nrows = keys.size(), ncols = ids.size();

    // Column positions of every label (a label listed twice fills both columns).
    py::dict where;
    for (size_t c = 0; c < ncols; ++c) {
        py::handle label = ids[c];
        if (!where.contains(label)) where[label] = py::list();
        where[label].cast<py::list>().append(py::int_(c));
    }
    py::array_t<bool, py::array::f_style> cells({static_cast<py::ssize_t>(nrows), static_cast<py::ssize_t>(ncols)});
    bool* out = cells.mutable_data();
    std::fill(out, out + nrows * ncols, false);
    size_t r = 0;
    for (auto item : members) {
        for (py::handle member : item.second) {
            PyObject* cols = PyDict_GetItemWithError(where.ptr(), member.ptr());
            if (!cols) {
                if (PyErr_Occurred()) PyErr_Clear();  // unhashable: matches no label
                continue;
            }
            for (py::handle c : py::reinterpret_borrow<py::list>(cols)) out[c.cast<size_t>() * nrows + r] = true;
        }
        ++r;
    }
    return M->DataFrame(cells, py::arg("index") = keys, py::arg("columns") = ids, py::arg("copy") = false);
}

py::object ensure_data_frame_get_factor(py::object order_book_ids, py::object factor, py::object start_date,
                                        py::object end_date, py::object universe) {
    py::object ans = M->korvane().attr("get_factor")(order_book_ids, factor, start_date, end_date,
                                                      py::arg("universe") = universe, py::arg("expect_df") = true);
    if (ans.is_none()) return py::none();
    py::object column = ans[factor];
    return unstack_ids(column, layout_of(column, py::none()), false, py::none());
}

// ---------------------------------------------------------------------------------------------
// ThreadingMirkalo

py::object run_inline(const py::object& func, const py::tuple& args) {
    InlineResult r;
    try {
        r.value = func(*args);
    } catch (py::error_already_set& e) {
        r.exc_type = e.type();
        r.exc_value = e.value();
        r.exc_trace = e.trace();
    }
    return py::cast(std::move(r));
}

py::object new_pool() { return M->m.attr("ThreadPool")(4, py::arg("initializer") = M->mark_worker); }

py::object submit(py::handle self, py::object func, py::tuple args) {
    if (t_on_pool_worker) return run_inline(func, args);
    py::object pool = self.attr("pool");
    if (pool.ptr() == M->pool.ptr() && M->pool_pid != getpid()) {
        // A forked child: the pool's threads stayed in the parent, so work queued on it would
        // never run. The class gets a pool of the child's own; loads asked for while it starts
        // run inline.
        if (M->pool_starting) return run_inline(func, args);
        M->pool_starting = true;
        struct Done {
            ~Done() { M->pool_starting = false; }
        } done;
        py::object fresh = new_pool();
        M->pool.release();  // the parent's pool is never closed here: its threads are not ours
        M->pool = fresh;
        M->pool_pid = getpid();
        py::setattr(M->m.attr("ThreadingMirkalo"), "pool", fresh);
        pool = fresh;
    }
    return pool.attr("apply_async")(func, py::arg("args") = args);
}

// korvane's read `reader` while the rows of `road` hold and the store's public function it stands
// in for, on the client the engine asks, is still the store's own (bind/store.hpp); None
// otherwise, so a replaced client or function is asked through its public function.
py::object own_store_read(const char* road, const char* reader) {
    // our own names first, so korvane counts its read only when the road is taken
    if (!zv::guards::still(guarded, road)) return py::none();
    py::object read = zv::store::read(reader, M->korvane());
    if (read.is_none()) return read;
    zv::guards::taken(guarded, road);
    return read;
}

// The store's own dates-by-instruments read, used while `korvane.get_price` is still the store's
// own function (a replaced client or function is asked through get_price). Fills `frames` with
// one frame per distinct field and returns true; false when the read does not apply.
bool load_prices_wide(py::handle self, py::list distinct, const char* adjust_type, py::object ids, py::object start,
                      py::object end, py::dict& frames) {
    py::object read = own_store_read(kWidePrices, zv::store::kDailyWide);
    if (read.is_none()) return false;
    py::object answer = read(ids, start, end, distinct, adjust_type, 0.0);
    if (answer.is_none()) return false;
    py::object index = self.attr("index");
    py::tuple t = answer;
    if (!M->np.attr("array_equal")(t[0], index.attr("values")).cast<bool>()) return false;
    py::object columns = M->pd.attr("Index")(t[1], py::arg("dtype") = "object", py::arg("name") = "order_book_id");
    if (py::len(columns) == 0) {  // no bar at all: as an empty answer
        frames = py::dict();
        return true;
    }
    py::dict arrays = t[2];
    for (py::handle f : distinct)
        frames[f] = M->DataFrame(arrays[f], py::arg("index") = index, py::arg("columns") = columns,
                                 py::arg("copy") = false);
    return true;
}

// One price request: each of `leaves` receives the column named by its entry of `fields`.
void load_prices(py::handle self, py::dict context, py::list leaves, py::list fields, const char* adjust_type,
                 py::object ids, py::object start, py::object end) {
    py::list distinct;
    for (py::handle f : fields)
        if (!contains(distinct, f)) distinct.append(f);
    py::dict frames;
    if (load_prices_wide(self, distinct, adjust_type, ids, start, end, frames)) {
        if (frames.size() == 0)
            zv::raise(M->DataUnavailable, zv::format("price fields {} not available from {} to {}", fields, date_text(start),
                                         date_text(end)));
        for (size_t k = 0; k < leaves.size(); ++k) context[leaves[k]] = frames[fields[k]];
        return;
    }
    py::object ans = M->korvane().attr("get_price")(ids, start, end, py::arg("frequency") = "1d",
                                                     py::arg("adjust_type") = adjust_type,
                                                     py::arg("fields") = fields, py::arg("expect_df") = true);
    py::list missing;
    if (ans.is_none()) {
        missing = fields;
    } else {
        py::object have = ans.attr("columns");
        for (py::handle f : fields)
            if (!contains(have, f) && !contains(missing, f)) missing.append(f);
    }
    if (missing.size())
        zv::raise(M->DataUnavailable, zv::format("price fields {} not available from {} to {}", missing, date_text(start),
                                     date_text(end)));
    py::object index = self.attr("index");
    const Layout lay = layout_of(ans, index);
    std::vector<Unstack> jobs;
    for (py::handle f : distinct) jobs.push_back(prepare_unstack(ans[f], lay, true, index));
    scatter_all(jobs, lay);
    for (size_t k = 0; k < distinct.size(); ++k) frames[distinct[k]] = jobs[k].frame(lay);
    for (size_t k = 0; k < leaves.size(); ++k) context[leaves[k]] = frames[fields[k]];
}

// The store's own dates-by-instruments read of a non-pricing field, used while the loader the
// context submits and the `korvane.get_factor` it calls are still the package's and the store's
// own: the frame that loader would give, without the long table in between. None when the read
// does not apply (the loader then runs on the pool as usual).
py::object load_factor_wide(py::handle leaf, py::object ids, py::object start, py::object end, py::object universe) {
    py::object read = own_store_read(kWideFactor, zv::store::kFactorWide);
    if (read.is_none()) return py::none();
    py::object answer;
    try {
        answer = read(ids, leaf.attr("name"), start, end, universe);
    } catch (py::error_already_set& e) {
        // a mistake in the arguments is reported by get_factor itself, on the usual road
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        return py::none();
    }
    if (answer.is_none()) return py::none();
    py::tuple t = answer;
    py::object index = M->pd.attr("DatetimeIndex")(t[0], py::arg("name") = "date");
    py::object columns = M->pd.attr("Index")(t[1], py::arg("name") = "order_book_id");
    return M->DataFrame(t[2], py::arg("index") = index, py::arg("columns") = columns, py::arg("copy") = false);
}

// The span's trading dates as the index `to_datetime` makes of `korvane.get_trading_dates`'
// Timestamps, read from the store's calendar while both are the store's and pandas' own. None when
// that read does not apply.
py::object trading_dates_wide(py::handle start, py::handle end) {
    py::object read = own_store_read(kTradingDates, zv::store::kTradingDatesIndex);
    return read.is_none() ? read : read(start, end);
}

py::object mirkalo_init(Args& a) {
    py::object self = a[0], leaves_arg = a[1], ids = a[2], start = a[3], end = a[4], universe = a[5];
    py::object pricing = M->m.attr("PRICING_FACTORS");
    py::list leaves(leaves_arg);

    // The span's trading dates index every frame the context builds: the store's calendar read
    // directly while the client is the store itself, the client's answer otherwise.
    py::object dates = trading_dates_wide(start, end);
    if (dates.is_none()) {
        dates = M->pd.attr("to_datetime")(M->korvane().attr("get_trading_dates")(start, end));
        if (!zv::is_instance(dates, M->pd.attr("Index"))) dates = M->pd.attr("DatetimeIndex")(dates);
    }
    self.attr("index") = dates;

    // Leaves other than prices load as tasks of the pool, so their requests overlap; a wide read of
    // the store comes back whole and needs no task.
    py::dict context;
    py::object get_factor = M->m.attr("_ensure_data_frame_get_factor");
    for (py::handle leaf : leaves) {
        if (set_contains(pricing, leaf) || zv::is_instance(leaf, M->UserLeaf)) continue;
        py::object wide = load_factor_wide(leaf, ids, start, end, universe);
        if (!wide.is_none()) {
            context[leaf] = wide;
            continue;
        }
        context[leaf] = submit(self, get_factor, py::make_tuple(ids, leaf.attr("name"), start, end, universe));
    }
    self.attr(keys::kContext) = context;
    // A user-defined leaf computes its own values on the pool as well, through its `execute`, which
    // takes no universe.
    py::dict user;
    for (py::handle leaf : leaves)
        if (zv::is_instance(leaf, M->UserLeaf)) user[leaf] = submit(self, leaf.attr("execute"), py::make_tuple(ids, start, end));
    context.attr("update")(user);

    // Prices come in at most two requests (adjusted fields and unadjusted ones), asked on this
    // thread while the pool loads the rest: one request per field would read the same rows again.
    py::list priced;
    for (py::handle leaf : leaves)
        if (set_contains(pricing, leaf)) priced.append(leaf);
    py::tuple alloc = M->m.attr("_allocate_price_call")(priced);
    self.attr(keys::kVolumeFactor) = alloc[0];
    py::list adjusted = alloc[1], unadjusted = alloc[2];
    if (adjusted.size()) {
        py::list fields;
        for (py::handle leaf : adjusted) fields.append(leaf.attr("name"));
        load_prices(self, context, adjusted, fields, "post_volume", ids, start, end);
    }
    if (unadjusted.size()) {
        py::object mapping = M->m.attr("UNADJUSTED_FIELD_MAPPING");
        py::list fields;
        for (py::handle leaf : unadjusted) fields.append(mapping[leaf.attr("name")]);
        load_prices(self, context, unadjusted, fields, "none", ids, start, end);
    }
    // No mask is cached yet: get_mask_for keeps the last instrument's here.
    self.attr(keys::kMaskOb) = py::none();
    self.attr(keys::kMask) = py::none();
    return py::none();
}

py::object get_mask_for(py::object self, py::object ob) {
    py::object cached = self.attr(keys::kMaskOb);
    if (PyObject_RichCompareBool(cached.ptr(), ob.ptr(), Py_EQ) == 1) return self.attr(keys::kMask);
    if (PyErr_Occurred()) throw py::error_already_set();
    self.attr(keys::kMaskOb) = ob;
    py::object key = self.attr(keys::kVolumeFactor);
    py::object volume = self.attr(keys::kContext)[key];
    py::object mask;
    if (zv::is_instance(volume, M->DataFrame)) {
        Arrays arr = arrays_for(self, volume);
        PyObject* col = PyDict_GetItemWithError(arr.columns.ptr(), ob.ptr());
        if (!col && PyErr_Occurred()) throw py::error_already_set();
        if (!col) {
            mask = M->np.attr("repeat")(false, self.attr("ndays"));
        } else if (arr.values.dtype().is(py::dtype::of<double>()) && arr.values.ndim() == 2 &&
                   arr.values.strides(0) == static_cast<py::ssize_t>(sizeof(double))) {
            const py::ssize_t nrows = arr.values.shape(0);
            const double* src = static_cast<const double*>(arr.values.data()) +
                                py::reinterpret_borrow<py::int_>(col).cast<py::ssize_t>() * (arr.values.strides(1) / 8);
            py::array_t<bool> out(nrows);
            bool* o = out.mutable_data();
            for (py::ssize_t k = 0; k < nrows; ++k) o[k] = src[k] > 0;  // NaN is not tradable
            mask = out;
        } else {
            mask = py::reinterpret_borrow<py::object>(PyObject_GetItem(arr.values.ptr(),
                py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::handle(col)).ptr()));
            if (!mask) throw py::error_already_set();
            mask = mask.attr("__gt__")(0);
        }
    } else {
        try {
            mask = volume[ob].attr("values").attr("__gt__")(0);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            mask = M->np.attr("repeat")(false, self.attr("ndays"));
        }
    }
    self.attr(keys::kMask) = mask;
    return mask;
}

// Tradable positions of a mask (and the mask's length), cached beside the mask object that
// produced them.
struct Positions {
    py::array_t<int64_t> pos;
    py::ssize_t length;
};

Positions positions_of(py::handle self, py::object mask) {
    py::dict d = instance_dict(self);
    PyObject* hit = PyDict_GetItemString(d.ptr(), keys::kMaskPos);
    if (hit) {
        py::tuple t = py::reinterpret_borrow<py::tuple>(hit);
        if (t[0].ptr() == mask.ptr())
            return {py::reinterpret_borrow<py::array_t<int64_t>>(t[1]), t[2].cast<py::ssize_t>()};
    }
    py::array_t<uint8_t, py::array::c_style | py::array::forcecast> m =
        M->np.attr("asarray")(mask, py::arg("dtype") = "bool").attr("view")("uint8");
    if (m.ndim() != 1) zv::raise(PyExc_ValueError, "a tradable-day mask must be one-dimensional");
    std::vector<int64_t> pos;
    zv::walk::true_positions(m.data(), static_cast<size_t>(m.size()), pos);
    py::array_t<int64_t> out(static_cast<py::ssize_t>(pos.size()));
    std::copy(pos.begin(), pos.end(), out.mutable_data());
    d[keys::kMaskPos] = py::make_tuple(mask, out, py::int_(m.size()));
    return {out, m.size()};
}

// values[pos[shift:]] for a plain numeric 1-d or column array; None when the fast path does not apply.
py::object gather_column(const py::array& values, py::ssize_t col, const py::array_t<int64_t>& pos,
                         py::ssize_t shift) {
    const py::ssize_t nrows = values.shape(0);
    const py::ssize_t npos = pos.size();
    const int64_t* p = pos.data();
    if (npos > 0 && (p[npos - 1] >= nrows || p[0] < 0)) return py::none();
    const size_t itemsize = static_cast<size_t>(values.itemsize());
    if (values.strides(0) != static_cast<py::ssize_t>(itemsize)) return py::none();
    const py::ssize_t skip = std::min(shift, npos);
    py::array out(values.dtype(), std::vector<py::ssize_t>{npos - skip});
    const char* column = static_cast<const char*>(values.data()) + (values.ndim() == 2 ? col * values.strides(1) : 0);
    zv::walk::gather(column, p, static_cast<size_t>(npos), static_cast<size_t>(skip), itemsize,
                     static_cast<char*>(out.mutable_data()));
    return out;
}

py::object get_factor_value(py::object self, py::object factor, py::object ob) {
    py::object context = self.attr(keys::kContext);
    py::object entry = context[factor];
    if (zv::is_instance(entry, M->ApplyResult) || zv::is_instance(entry, M->InlineType)) {
        entry = entry.attr("get")();
        context[factor] = entry;
    }
    // Availability: a loaded frame must reach the context's last date (a frame already turned
    // into arrays has passed).
    const bool is_frame = zv::is_instance(entry, M->DataFrame);
    std::optional<Arrays> ready = is_frame ? cached_arrays(self, entry) : std::nullopt;
    bool missing = entry.is_none();
    py::object index;
    if (missing || (is_frame && !ready) || !is_frame) index = self.attr("index");
    if (!missing && is_frame && !ready) {
        missing = entry.attr("empty").cast<bool>();
        if (!missing) {
            if (py::len(index) == 0) {
                missing = true;
            } else {
                py::object last = entry.attr("index")[py::int_(-1)];
                int ne = PyObject_RichCompareBool(last.ptr(), py::object(index[py::int_(-1)]).ptr(), Py_NE);
                if (ne < 0) throw py::error_already_set();
                missing = ne == 1;
            }
        }
    }
    if (missing) {
        py::object last = py::len(index) ? index[py::int_(-1)].attr("date")() : py::object(py::none());
        zv::raise(M->DataUnavailable, zv::format("factor {}@{} not available", node_name(factor), last));
    }

    // The class's own get_mask_for is called directly; an override (a subclass's, or one set on
    // the instance) goes through Python.
    py::object own = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(self.ptr())).attr("get_mask_for");
    py::object mask = own.ptr() == M->get_mask_for.ptr() && zv::guards::holds(guarded, kOwnMask, self)
                          ? get_mask_for(self, ob)
                          : self.attr("get_mask_for")(ob);
    py::object shift_obj = factor.attr("shift");
    // A shift too large for a machine integer is cut by Python's slice, like any other.
    int overflow = 0;
    const long long n = PyLong_Check(shift_obj.ptr()) ? PyLong_AsLongLongAndOverflow(shift_obj.ptr(), &overflow) : -1;
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    const bool plain_shift = PyLong_Check(shift_obj.ptr()) && overflow == 0 && n >= 0;
    const py::ssize_t shift = plain_shift ? static_cast<py::ssize_t>(n) : 0;
    auto cut = [&](py::object selected) -> py::object {
        if (plain_shift && shift == 0) return selected;
        return selected[py::slice(shift_obj, py::none(), py::none())];
    };

    if (zv::is_instance(factor, M->FixedFactor)) {
        // The fixed instrument's per-date sequence, on the asking instrument's tradable days.
        py::object seq = entry;
        if (zv::is_instance(seq, M->Series)) {
            if (!seq.attr("index").attr("equals")(index).cast<bool>()) seq = seq.attr("reindex")(index);
            seq = seq.attr("to_numpy")();
        }
        py::array arr = M->np.attr("asarray")(seq);
        if (plain_shift && arr.ndim() == 1 && arr.shape(0) == static_cast<py::ssize_t>(py::len(index))) {
            char k = arr.dtype().kind();
            if (k == 'f' || k == 'i' || k == 'u' || k == 'b') {
                py::object r = gather_column(arr, 0, positions_of(self, mask).pos, shift);
                if (!r.is_none()) return r;
            }
        }
        return cut(arr[M->np.attr("asarray")(mask, py::arg("dtype") = "bool")]);
    }
    if (!is_frame) {  // not a frame: the lookup fails as a frame's would not
        if (!contains(entry.attr("columns"), ob)) return cut(M->np.attr("full")(M->np.attr("count_nonzero")(mask), M->nan));
        return cut(entry[ob].attr("values")[mask]);
    }

    Arrays arr = ready ? *ready : arrays_for(self, entry);
    PyObject* col = PyDict_GetItemWithError(arr.columns.ptr(), ob.ptr());
    if (!col && PyErr_Occurred()) throw py::error_already_set();
    Positions pos = positions_of(self, mask);
    if (!col) return cut(M->np.attr("full")(pos.pos.size(), M->nan));
    const py::ssize_t c = py::reinterpret_borrow<py::int_>(col).cast<py::ssize_t>();
    if (plain_shift && plain_numeric(arr.values) && pos.length == static_cast<py::ssize_t>(arr.values.shape(0))) {
        py::object r = gather_column(arr.values, c, pos.pos, shift);
        if (!r.is_none()) return r;
    }
    // Other dtypes and odd masks: numpy indexing, with its own errors.
    py::object column = arr.values[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(c))];
    return cut(column[M->np.attr("asarray")(mask, py::arg("dtype") = "bool")]);
}

}  // namespace

ZV_MODULE(mirkalo, m) {
    py::options options;
    options.disable_function_signatures();

    // Never freed: the module's objects live as long as the process, like its other state.
    M = new Module();
    Module& mod = *M;
    mod.m = m;

    // Imports, in load order.
    m.attr("ThreadPool") = zv::import_from("multiprocessing.pool", "ThreadPool");
    m.attr("ApplyResult") = zv::import_from("multiprocessing.pool", "ApplyResult");
    m.attr("pd") = zv::import("pandas");
    m.attr("np") = zv::import("numpy");
    m.attr("korvane") = zv::import("korvane");
    m.attr("Factor") = zv::import_from("zelvanto.leaf", "Factor");
    m.attr("AbstractUserDefinedLeafFactor") = zv::import_from("zelvanto.interface", "AbstractUserDefinedLeafFactor");
    m.attr("FixedFactor") = zv::import_from("zelvanto.fix", "FixedFactor");
    m.attr("ZelvantoDataUnavailable") = zv::import_from("zelvanto.exception", "ZelvantoDataUnavailable");

    mod.pd = m.attr("pd");
    mod.np = m.attr("np");
    mod.DataFrame = mod.pd.attr("DataFrame");
    mod.Series = mod.pd.attr("Series");
    mod.MultiIndex = mod.pd.attr("MultiIndex");
    mod.ApplyResult = m.attr("ApplyResult");
    mod.UserLeaf = m.attr("AbstractUserDefinedLeafFactor");
    mod.FixedFactor = m.attr("FixedFactor");
    mod.DataUnavailable = m.attr("ZelvantoDataUnavailable");
    mod.nan = py::float_(zv::walk::kNaN);

    auto inline_cls = py::class_<InlineResult>(m, "_InlineResult", py::module_local());
    inline_cls.def("get", &InlineResult::get);
    mod.InlineType = inline_cls;
    py::delattr(m, "_InlineResult");  // internal: not a name of the module

    // Pricing tables.
    py::object Factor = m.attr("Factor");
    auto leaf_set = [&](std::initializer_list<const char*> names) {
        py::set s;
        for (const char* n : names) s.add(Factor(n));
        return s;
    };
    m.attr("VOLUME_FACTOR") = Factor("volume");
    m.attr("ADJUSTED_PRICING_FACTORS") = leaf_set({"open", "close", "high", "low", "volume"});
    m.attr("TURNOVER_NUM_TRADES") = leaf_set({"total_turnover", "num_trades"});
    m.attr("VOLUME_UNADJUSTED_FACTOR") = Factor("volume_unadjusted");
    m.attr("UNADJUSTED_PRICING_FACTORS") =
        leaf_set({"open_unadjusted", "close_unadjusted", "high_unadjusted", "low_unadjusted", "volume_unadjusted"});
    {
        py::set all;
        for (const char* t : {"ADJUSTED_PRICING_FACTORS", "UNADJUSTED_PRICING_FACTORS", "TURNOVER_NUM_TRADES"})
            for (py::handle f : m.attr(t)) all.add(f);
        m.attr("PRICING_FACTORS") = all;
    }

    zv::make_function(m, {"_allocate_price_call", {zv::arg("factors")},
        [](Args& a) { return allocate_price_call(a[0]); }});

    py::dict mapping;
    for (auto [k, v] : std::initializer_list<std::pair<const char*, const char*>>{
             {"open_unadjusted", "open"}, {"close_unadjusted", "close"}, {"high_unadjusted", "high"},
             {"low_unadjusted", "low"}, {"volume_unadjusted", "volume"}, {"total_turnover", "total_turnover"},
             {"num_trades", "num_trades"}})
        mapping[k] = v;
    m.attr("UNADJUSTED_FIELD_MAPPING") = mapping;

    zv::make_function(m, {"get_universe_mask",
        {zv::arg("order_book_ids"), zv::arg("start_date"), zv::arg("end_date"), zv::arg("universe")},
        [](Args& a) { return get_universe_mask(a[0], a[1], a[2], a[3]); }});

    zv::make_function(m, {"_ensure_data_frame_get_factor",
        {zv::arg("order_book_ids"), zv::arg("factor"), zv::arg("start_date"), zv::arg("end_date"),
         zv::arg("universe", py::none())},
        [](Args& a) { return ensure_data_frame_get_factor(a[0], a[1], a[2], a[3], a[4]); }});

    // The pool is part of the class body: shared by every context, never closed (a forked child
    // makes its own on first use).
    mod.mark_worker = py::cpp_function([]() { t_on_pool_worker = true; });
    mod.pool = new_pool();
    mod.pool_pid = getpid();
    zv::ClassBody body;
    body("pool", mod.pool);
    body("__init__", zv::make_function(m, {"__init__",
        {zv::arg("self"), zv::arg("leaves"), zv::arg("order_book_ids"), zv::arg("start_date"), zv::arg("end_date"),
         zv::arg("universe", py::none())},
        mirkalo_init, std::nullopt, zv::ArgStyle::Python, "ThreadingMirkalo.__init__", {}, false}));
    body("ndays", zv::property([](py::object self) { return py::len(self.attr("index")); }));
    body("update", zv::make_function(m, {"update", {zv::arg("self"), zv::arg("factor"), zv::arg("value")},
        [](Args& a) {
            a[0].attr(keys::kContext)[a[1]] = a[2];
            return py::object(py::none());
        }, std::nullopt, zv::ArgStyle::Python, "ThreadingMirkalo.update", {}, false}));
    mod.get_mask_for = zv::make_function(m, {"get_mask_for", {zv::arg("self"), zv::arg("order_book_id")},
        [](Args& a) { return get_mask_for(a[0], a[1]); },
        std::nullopt, zv::ArgStyle::Python, "ThreadingMirkalo.get_mask_for", {}, false});
    body("get_mask_for", mod.get_mask_for);
    body("get_factor_value", zv::make_function(m, {"get_factor_value",
        {zv::arg("self"), zv::arg("factor"), zv::arg("order_book_id")},
        [](Args& a) { return get_factor_value(a[0], a[1], a[2]); },
        std::nullopt, zv::ArgStyle::Python, "ThreadingMirkalo.get_factor_value", {}, false}));
    zv::make_class(m, "ThreadingMirkalo", py::tuple(), body);
    // what the shortcuts here and the engine's walk (narveth) stand in for, kept for their guards
    zv::guards::keep(m, {"ThreadingMirkalo", "ThreadingMirkalo.get_mask_for", "ThreadingMirkalo.get_factor_value",
                         "_ensure_data_frame_get_factor"});
    declare_guarded(m);
}
