// Least squares on the design matrix itself (never its normal equations), minimum-norm under
// collinearity, and the per-date cross-sectional regression residuals built on it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace zv::kernels {

struct LstsqWorkspace {
    std::vector<size_t> rows;   // the usable rows
    std::vector<double> a;      // m x k, column-major, equilibrated and rotated in place
    std::vector<double> v;      // k x k right singular vectors, column-major
    std::vector<double> scale;  // column norms of the usable part of A
    std::vector<double> scaled_coef;  // the solution in the scaled columns' units
    std::vector<double> yv;     // y at the usable rows
    std::vector<double> r;      // k x k triangle of the QR reduction, column-major
};

// Householder QR of the m x k column-major matrix a (m > k), applied to y as well: r receives
// the k x k upper triangle R (column-major) and y's first k entries become those of Q'y.
inline void householder_reduce(double* a, size_t m, size_t k, double* y, std::vector<double>& r) {
    r.assign(k * k, 0.0);
    for (size_t j = 0; j < k; ++j) {
        double* x = a + j * m;
        double big = 0.0;
        for (size_t i = j; i < m; ++i) big = std::max(big, std::fabs(x[i]));
        double beta = 0.0;
        if (big > 0.0) {
            double ss = 0.0;
            for (size_t i = j; i < m; ++i) ss += (x[i] / big) * (x[i] / big);
            const double norm = big * std::sqrt(ss);
            const double alpha = x[j];
            beta = -std::copysign(norm, alpha);
            // Reflector I - tau w w' mapping x to beta e1: w = (x - beta e1) / (alpha - beta),
            // stored below the diagonal in x, and tau = (beta - alpha) / beta.
            const double v0 = alpha - beta;
            const double tau = (beta - alpha) / beta;
            for (size_t i = j + 1; i < m; ++i) x[i] /= v0;
            auto reflect = [&](double* col) {
                double w = col[j];
                for (size_t i = j + 1; i < m; ++i) w += x[i] * col[i];
                w *= tau;
                col[j] -= w;
                for (size_t i = j + 1; i < m; ++i) col[i] -= w * x[i];
            };
            for (size_t c = j + 1; c < k; ++c) reflect(a + c * m);
            reflect(y);
        }
        r[j * k + j] = beta;
        for (size_t c = j + 1; c < k; ++c) r[c * k + j] = a[c * m + j];
    }
}

// Minimum-norm solution of min ||A x - y|| over the rows with mask[r] != 0 (all rows when mask
// is null). Element (r, c) of A is A[r * rs + c * cs]; y[r] is y[r * ys].
//
// Each column is first scaled to unit norm, so a regressor's units never decide whether it is
// kept; then a one-sided Jacobi SVD (accurate even for tiny singular values) gives the solution,
// with singular values below max(m, k) * eps * the largest treated as zero. Under exact
// collinearity the coefficients have the least norm in those scaled units (copies of one
// column share its coefficient equally); the residuals do not depend on the scaling at all.
//
// coef receives k values (0 for a dropped direction or a zero column). When resid is not null,
// resid[r * res_s] = y - A coef at every usable row; other rows are left untouched.
// Returns the numerical rank.
inline size_t lstsq_min_norm(const double* A, size_t nrows, size_t k, std::ptrdiff_t rs, std::ptrdiff_t cs,
                             const uint8_t* mask, const double* y, std::ptrdiff_t ys, double* coef,
                             double* resid, std::ptrdiff_t res_s, LstsqWorkspace& ws) {
    constexpr double eps = std::numeric_limits<double>::epsilon();
    ws.rows.clear();
    for (size_t r = 0; r < nrows; ++r)
        if (!mask || mask[r]) ws.rows.push_back(r);
    const size_t m = ws.rows.size();
    std::fill(coef, coef + k, 0.0);

    // Gather and equilibrate.
    ws.a.resize(m * k);
    ws.yv.resize(m);
    ws.scale.assign(k, 1.0);
    for (size_t i = 0; i < m; ++i) ws.yv[i] = y[ws.rows[i] * ys];
    for (size_t c = 0; c < k; ++c) {
        double* col = ws.a.data() + c * m;
        double big = 0.0;
        for (size_t i = 0; i < m; ++i) {
            col[i] = A[ws.rows[i] * rs + c * cs];
            big = std::max(big, std::fabs(col[i]));
        }
        if (big > 0.0) {
            double ss = 0.0;
            for (size_t i = 0; i < m; ++i) ss += (col[i] / big) * (col[i] / big);
            ws.scale[c] = big * std::sqrt(ss);
            for (size_t i = 0; i < m; ++i) col[i] /= ws.scale[c];
        }
    }

    // With more rows than columns, reduce to the k x k triangle R of a Householder QR first
    // (same singular values, Q'y in place of y): the rotations below then cost k, not m, per row.
    size_t rows_used = m;
    if (m > k && k > 0) {
        householder_reduce(ws.a.data(), m, k, ws.yv.data(), ws.r);
        ws.a.assign(ws.r.begin(), ws.r.end());
        ws.yv.resize(k);
        rows_used = k;
    }

    // One-sided Jacobi: rotate column pairs until all are orthogonal; V collects the rotations.
    const size_t mr = rows_used;
    ws.v.assign(k * k, 0.0);
    for (size_t c = 0; c < k; ++c) ws.v[c * k + c] = 1.0;
    for (int sweep = 0; sweep < 60 && mr > 0 && k > 1; ++sweep) {
        bool rotated = false;
        for (size_t p = 0; p + 1 < k; ++p) {
            for (size_t q = p + 1; q < k; ++q) {
                double* ap = ws.a.data() + p * mr;
                double* aq = ws.a.data() + q * mr;
                double alpha = 0.0, beta = 0.0, gamma = 0.0;
                for (size_t i = 0; i < mr; ++i) {
                    alpha += ap[i] * ap[i];
                    beta += aq[i] * aq[i];
                    gamma += ap[i] * aq[i];
                }
                if (gamma == 0.0 || std::fabs(gamma) <= eps * std::sqrt(alpha * beta)) continue;
                rotated = true;
                const double zeta = (beta - alpha) / (2.0 * gamma);
                const double t = std::fabs(zeta) > 1e150
                                     ? 1.0 / (2.0 * zeta)
                                     : std::copysign(1.0, zeta) / (std::fabs(zeta) + std::sqrt(1.0 + zeta * zeta));
                const double c = 1.0 / std::sqrt(1.0 + t * t);
                const double s = c * t;
                for (size_t i = 0; i < mr; ++i) {
                    const double x = ap[i], z = aq[i];
                    ap[i] = c * x - s * z;
                    aq[i] = s * x + c * z;
                }
                double* vp = ws.v.data() + p * k;
                double* vq = ws.v.data() + q * k;
                for (size_t i = 0; i < k; ++i) {
                    const double x = vp[i], z = vq[i];
                    vp[i] = c * x - s * z;
                    vq[i] = s * x + c * z;
                }
            }
        }
        if (!rotated) break;
    }

    // Singular values are the rotated columns' norms; solve in the scaled coordinates.
    double smax = 0.0;
    std::vector<double> sigma(k, 0.0);
    for (size_t c = 0; c < k; ++c) {
        const double* col = ws.a.data() + c * mr;
        double ss = 0.0;
        for (size_t i = 0; i < mr; ++i) ss += col[i] * col[i];
        sigma[c] = std::sqrt(ss);
        smax = std::max(smax, sigma[c]);
    }
    const double tol = smax * static_cast<double>(std::max(m, k)) * eps;
    size_t rank = 0;
    for (size_t c = 0; c < k; ++c) {
        if (!(sigma[c] > tol)) continue;
        ++rank;
        const double* col = ws.a.data() + c * mr;
        double uy = 0.0;
        for (size_t i = 0; i < mr; ++i) uy += col[i] * ws.yv[i];
        const double w = uy / (sigma[c] * sigma[c]);
        for (size_t i = 0; i < k; ++i) coef[i] += w * ws.v[c * k + i];
    }
    ws.scaled_coef.assign(coef, coef + k);
    for (size_t c = 0; c < k; ++c) coef[c] /= ws.scale[c];

    if (resid) {
        for (size_t i = 0; i < m; ++i) {
            const size_t r = ws.rows[i];
            double fit = 0.0;
            for (size_t c = 0; c < k; ++c) {
                const double a = A[r * rs + c * cs];
                // A column of subnormal values has a norm whose reciprocal overflows: its
                // coefficient is infinite, its share of the fit is not.
                fit += std::isfinite(coef[c]) ? a * coef[c] : (a / ws.scale[c]) * ws.scaled_coef[c];
            }
            resid[r * res_s] = y[r * ys] - fit;
        }
    }
    return rank;
}

// Residuals of one least-squares fit per row (date) of dates-by-instruments matrices: y on the
// regressors x[0..nx) and, with add_const, a constant column last. An instrument takes part on
// a date only where y and every regressor are finite; out (prefilled with NaN by the caller)
// receives residuals there and nothing elsewhere. Rows [row_begin, row_end) only.
struct CsRegressionWorkspace {
    LstsqWorkspace ls;
    std::vector<double> design;  // n x k column-major
    std::vector<uint8_t> mask;
    std::vector<double> coef;
};

inline void cs_regression_rows(const double* y, const std::vector<const double*>& x, size_t n, bool add_const,
                               size_t row_begin, size_t row_end, double* out, CsRegressionWorkspace& ws) {
    const size_t nx = x.size();
    const size_t k = nx + (add_const ? 1 : 0);
    ws.design.resize(n * k);
    ws.mask.resize(n);
    ws.coef.resize(k);
    for (size_t t = row_begin; t < row_end; ++t) {
        const double* yr = y + t * n;
        for (size_t j = 0; j < n; ++j) ws.mask[j] = std::isfinite(yr[j]);
        for (size_t c = 0; c < nx; ++c) {
            const double* xr = x[c] + t * n;
            double* col = ws.design.data() + c * n;
            for (size_t j = 0; j < n; ++j) {
                col[j] = xr[j];
                if (!std::isfinite(xr[j])) ws.mask[j] = 0;
            }
        }
        if (add_const) std::fill(ws.design.begin() + nx * n, ws.design.begin() + k * n, 1.0);
        lstsq_min_norm(ws.design.data(), n, k, 1, static_cast<std::ptrdiff_t>(n), ws.mask.data(), yr, 1,
                       ws.coef.data(), out + t * n, 1, ws.ls);
    }
}

}  // namespace zv::kernels
