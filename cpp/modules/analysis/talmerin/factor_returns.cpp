// FactorReturnAnalysis: the factor-weighted long-short book per period.
#include "talmerin.hpp"

namespace zv::talmerin {

// Each date's weights come from the row before it (shift(1)), demeaned across instruments with
// `ascending` handed to the kernel. The returns' growth index is taken on the shifted factor's
// grid, so weights and growth share N dates by M instruments.
py::object factor_return_analysis(zv::Args& a) {
    py::object self = a[0], factor_data = a[1], returns = a[2], periods = a[3], ascending = a[4];
    py::object pd = G("pd");
    py::object factor = factor_data.attr("shift")(1);
    F64 fv = values_f64(factor);
    const std::size_t N = fv.shape(0), M = fv.shape(1);
    std::vector<double> w(N * M);
    k::demeaned_weights(fv.data(), N, M, zv::truthy(ascending), w.data());
    F64 cum = growth_on(returns, factor);
    py::object index = factor.attr("index").attr("copy")();
    index.attr("name") = "datetime";
    py::dict cols;
    py::list order;
    for (py::handle p : periods) {
        py::object pint = py::reinterpret_steal<py::object>(PyNumber_Index(p.ptr()));
        if (!pint) throw py::error_already_set();
        const std::int64_t period = pint.cast<std::int64_t>();
        if (period < 1) zv::raise(PyExc_ValueError, "No objects to concatenate");
        std::vector<double> m(N);
        {
            zv::nogil nogil;
            k::factor_period_returns(w.data(), cum.data(), N, M, period, m.data());
        }
        // missing per-date returns count as 0; then cumulative
        F64 col(static_cast<py::ssize_t>(N));
        // Compounds the per-date book returns into a cumulative curve: 0.01, NaN, 0.02 give 0.01,
        // 0.01 and 1.01 * 1.02 - 1 = 0.0302.
        double acc = 1.0;
        for (std::size_t t = 0; t < N; ++t) {
            acc *= 1.0 + (std::isnan(m[t]) ? 0.0 : m[t]);
            col.mutable_data()[t] = acc - 1.0;
        }
        py::object key = py::str("P_{}").attr("format")(p);
        // A repeated period keeps the column position of its first occurrence; the later pass only
        // overwrites the values.
        if (!cols.contains(key)) order.append(key);
        cols[key] = col;
    }
    py::object table = pd.attr("DataFrame")(cols, py::arg("index") = index, py::arg("columns") = order,
                                            py::arg("dtype") = "float64");
    return G("FactorReturnVostrem")(py::arg("factor_returns") = table, py::arg("name") = self.attr("step_name"));
}

}  // namespace zv::talmerin
