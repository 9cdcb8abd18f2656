// Two series: covariance, correlation and regression slope from the exact numerators
// Na = w sum p^2 - (sum p)^2, Nb likewise and Nab = w sum p q - sum p sum q, p and q the two
// series' values in the window, each series on the window's own grid (grids.hpp: a's
// values on the grid of the window's largest |a|, b's on that of its largest |b|), computed
// exactly in integers and each rounded once. The grids are functions of the window's values
// and the numerators are exact, so a window's result depends on its values alone: not on its
// place in the vector, on what came before it, on how a caller cuts the vector or on the road a
// block takes (every road rounds the same exact numbers once). A series whose stretch spans at
// most 54 - slack bits has every value on every window's grid and converts exactly on its
// lowest bit's grid; otherwise runs of windows sharing a grid convert with rounding. Rounding
// is monotonic and keeps the largest magnitude and every value of the two top binades exact,
// while the others stay below half of it: a window has no spread exactly when its values are
// equal, and the two values of a window of two keep their order (it correlates exactly +-1).
// Short windows whose grids change often take each window's sums from its own values (the
// same numbers). A window holding NaN or an infinity gives NaN.
//
// Roads (each rounds the same exact numerators once):
//   road              data that takes it                        buys                  test rows (test_rolling)
//   sliding runs      runs of windows sharing both grids        the base road         test_two_series_are_exact_on_the_
//                                                                                       windows_own_grids
//   short windows     windows of up to 32 values whose grids    1.3-2.5x on returns   test_window_of_two_correlates_exactly,
//                     change every few windows: each window's   at w <= 4, one core   test_two_series_kernels_match_pandas_
//                     sums from its own values, a vector of                             and_scipy, the ties row of
//                     windows abreast in each copy's width                              test_two_series_are_exact_on_the_
//                                                                                       windows_own_grids
//   grid units        grids where a result could leave the      the ends of the       test_two_series_scale_by_powers_of_two_
//                     normal range (scaled_grids): the runs'    double range            to_the_ends_of_the_range,
//                     sums left in units of the grids                                 test_window_result_is_the_same_at_
//                                                                                       every_offset (tiny_near_flat)
//   exact window      such windows on the short-window road,    -                     the same
//                     each from its own values
//   wide sums         runs of 256 values on whose range passes  the windows' own      test_long_windows_keep_the_
//                     the 64-bit sums' limit (returns from      finest grids (base)     stated_accuracy
//                     about 500 values on): cross_slide_wide
//                                                                                       (cross_runs.hpp has the runs' sums)
// Named in roads.hpp (cross_short, cross_runs, cross_units, cross_exact, cross_wide):
// test_window_roads has a row each.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "kernels/window/scratch.hpp"
#include "kernels/window/cross_runs.hpp"
#include "kernels/window/grids.hpp"

namespace zv::kernels {

// round(w sum p q - sum p sum q) from the window's values, exactly: products split by fma.
inline double exact_cross_numerator(const double* p, const double* q, size_t w, ExactSum& sp, ExactSum& sq,
                                    ExactSum& spq, ExactSum& N) {
    sp.clear();
    sq.clear();
    spq.clear();
    N.clear();
    for (size_t k = 0; k < w; ++k) {
        sp.add(p[k]);
        if (q != p) sq.add(q[k]);
        spq.add_product(p[k], q[k]);
    }
    const double dw = double(w);
    for (double u : spq.parts()) N.add_product(dw, u);
    const auto& b = q != p ? sq.parts() : sp.parts();
    for (double u : sp.parts())
        for (double t : b) N.add_product(-u, t);
    return N.round();
}

// Scratch for the two-series kernels.
struct CrossScratch {
    std::vector<int64_t> A, B;
    std::vector<double> NA, NB, NAB, PA, PB;
    std::vector<int16_t> GA, GB;
    std::vector<uint16_t> F;
    struct Run {
        size_t a, b;
        int g;
        bool round;
    };
    std::vector<Run> ra, rb;
    struct Apart {
        size_t i;
        int ga, gb;
        bool slid = false;  // its numerators in units of the grids already in NA, NB, NAB
    };
    std::vector<Apart> apart;  // windows whose grids the scaled results do not allow
    ExactSum e1, e2, e3, e4;
};

// One window's numerators in units of its grids (the values as integers on 2^ga and 2^gb, so
// that nothing underflows or overflows), from exact expansions, for grids too fine or too
// coarse for the scaled results; NaN for a window holding NaN or an infinity. The finishers
// take them with the grids (fin.exact), which the scale-free correlation does not need.
inline void exact_cross_window(const double* a, const double* b, size_t w, int ga, int gb, double& na, double& nb,
                               double& nab, CrossScratch& t) {
    for (size_t k = 0; k < w; ++k) {
        if (!(finite(a[k]) && finite(b[k]))) {
            na = nb = nab = kNaN;
            return;
        }
    }
    t.PA.resize(w);
    t.PB.resize(w);
    for (size_t k = 0; k < w; ++k) {
        t.PA[k] = std::nearbyint(std::ldexp(a[k], -ga));
        t.PB[k] = std::nearbyint(std::ldexp(b[k], -gb));
    }
    const double* p = t.PA.data();
    const double* q = t.PB.data();
    na = std::max(0.0, exact_cross_numerator(p, p, w, t.e1, t.e2, t.e3, t.e4));
    nb = std::max(0.0, exact_cross_numerator(q, q, w, t.e1, t.e2, t.e3, t.e4));
    nab = exact_cross_numerator(p, q, w, t.e1, t.e2, t.e3, t.e4);
}

// Windows up to this long find their grids directly, and take the direct road where the
// grids change often.
inline constexpr size_t kShortCross = 32;

// Direct road, for short windows whose grids change from one window to the next: each window's
// sums from its own values, a vector of windows side by side in the copy's own width (window j's
// values on its grids 2^GA[j] and 2^GB[j], clamped to [lo, hi]: windows outside are settled
// apart).
//
// A value v scaled to its window's grid (|v| <= 2^54) becomes the integer x = round(v) (ties to
// even) in two parts without a conversion instruction: v + M, M = 1.5 2^80 + 2^54, rounds v to
// a multiple h 2^28 of 2^28 (|h| <= 2^26) and holds h' = h + 2^26 in the low bits of its
// mantissa; the rest r = v - h 2^28 is exact, and r + 1.5 2^52 + 2^27 rounds it (ties to even,
// as v, h 2^28 being even) and holds l' = round(r) + 2^27 likewise. Both parts lie in
// [0, 2^28], so their products are single unsigned 32-bit multiplies, and their sums over up to
// 32 values stay below 2^62 in 64-bit lanes. The parts make u = h' 2^28 + l' = x + 2^54 + 2^27:
// the numerators do not change when every value of a series moves by the same amount, so the
// sums of u, u^2 and u v give the numerators of the values themselves.
template <bool Spreads, bool Units, class C>
[[gnu::always_inline]] inline void cross_direct_body(const double* a, const double* b, size_t w, size_t cnt, int lo,
                                                     int hi, const int16_t* GA, const int16_t* GB, double* NA, double* NB,
                                                     double* NAB) {
    using V = typename C::Vec;
    using B = typename C::Bits;
    using UB = typename LaneTypes<sizeof(B)>::U64;
    constexpr size_t L = lanes_of<V>;
    auto scale = [&](const int16_t* p) ZV_INLINE {  // 2^-g for each window's clamped grid g
        B g = widen16_lanes<C, B>(p);
        g = g < lo ? B{} + lo : g;
        g = g > hi ? B{} + hi : g;
        return pow2_lanes<V>(-g);
    };
    auto sums = [&](size_t j, uint64_t s1a, uint64_t s1b, u128 sxy, u128 s2a, u128 s2b) ZV_INLINE {
        const int ga = std::clamp<int>(GA[j], lo, hi), gb = std::clamp<int>(GB[j], lo, hi);
        cross_numerators<Spreads>(w, s1a, s1b, s2a, s2b, sxy, Units ? 1.0 : pow2(2 * ga), Units ? 1.0 : pow2(2 * gb),
                                  Units ? 1.0 : pow2(ga + gb), NA[j], NB[j], NAB[j]);
    };
    const V hmag = splat<V>(0x1.8p80 + 0x1p54), lmag = splat<V>(0x1.8p52 + 0x1p27);
    const uint64_t lbits = 0x4338000000000000ULL;  // the bits of 1.5 2^52, which l' carries above it
    auto split = [&](V v, UB& h, UB& l) ZV_INLINE {
        const V hm = v + hmag;
        h = (UB)hm;
        l = (UB)((v - (hm - hmag)) + lmag);
    };
    auto mul = [](UB p, UB q) ZV_INLINE { return (UB)mul_low32<C>((B)p, (B)q); };
    auto wide = [](uint64_t hh, uint64_t hl, uint64_t ll, int sh) ZV_INLINE {
        return (u128(hh) << 56) + (u128(hl) << sh) + u128(ll);
    };
    size_t j = 0;
    for (; j + L <= cnt; j += L) {
        const V ca = scale(GA + j), cb = scale(GB + j);
        // windows whose grids were clamped hold garbage here (settled apart); NaN and
        // infinities too (their windows are marked afterwards)
        UB s1a{}, s1b{}, hh{}, hl{}, ll{}, ah{}, am{}, al{}, bh{}, bm{}, bl{};
        for (size_t k = 0; k < w; ++k) {
            UB xh, xl, yh, yl;
            split(load_vec<V>(a + j + k) * ca, xh, xl);
            split(load_vec<V>(b + j + k) * cb, yh, yl);
            // h' 2^28, the bits above it shifted out, and l' with 1.5 2^52 on top (taken off below)
            s1a += (xh << 28) + xl;
            s1b += (yh << 28) + yl;
            hh += mul(xh, yh);
            hl += mul(xh, yl) + mul(xl, yh);
            ll += mul(xl, yl);
            if constexpr (Spreads) {
                ah += mul(xh, xh), am += mul(xh, xl), al += mul(xl, xl);
                bh += mul(yh, yh), bm += mul(yh, yl), bl += mul(yl, yl);
            }
        }
        s1a -= w * lbits;
        s1b -= w * lbits;
        for (size_t l = 0; l < L; ++l) {
            u128 s2a = 0, s2b = 0;
            if constexpr (Spreads) {
                s2a = wide(ah[l], am[l], al[l], 29);
                s2b = wide(bh[l], bm[l], bl[l], 29);
            }
            sums(j + l, s1a[l], s1b[l], wide(hh[l], hl[l], ll[l], 28), s2a, s2b);
        }
    }
    // the last few windows one at a time, each a run of one window on its grids
    for (; j < cnt; ++j) {
        if (GA[j] < lo || GA[j] > hi || GB[j] < lo || GB[j] > hi) continue;  // settled apart
        const double ca = pow2(-GA[j]), cb = pow2(-GB[j]);
        int64_t x[kShortCross], y[kShortCross];
        for (size_t k = 0; k < w; ++k) {
            x[k] = int64_t(round_to_integer(finite_or_zero(a[j + k]) * ca));
            y[k] = int64_t(round_to_integer(finite_or_zero(b[j + k]) * cb));
        }
        cross_slide<Spreads, Units>(x, y, w, 1, GA[j], GB[j], NA + j, NB + j, NAB + j);
    }
}

// fin.block(i0, cnt, na, nb, nab) over blocks of windows: the rounded numerators (na and nb
// only when Fin::spreads), NaN for windows holding NaN or an infinity. Each series' runs of
// windows sharing a grid come from its stretch: one run on the finest grid when every value
// lies on every window's grid (any stretch spanning at most 54 - slack bits; converted
// exactly), otherwise the windows' own grids (grid_runs; converted with rounding).
template <class Fin>
void window_cross(const double* a, const double* b, size_t n, size_t w, const Fin& fin) {
    constexpr bool Spreads = Fin::spreads, Units = Fin::units;
    const size_t m = n - w + 1;
    const size_t block = std::max<size_t>(2048, 8 * w);
    const int slack = window_slack(w);
    const ScaledGrids scaled = scaled_grids(w);
    const int lo = scaled.lo, hi = scaled.hi;
    auto scalable = [&](int g) { return scaled.holds(g); };
    ThreadScratch<CrossScratch> held(n);
    CrossScratch& t = *held;
    auto runs = [&](const double* x, size_t i0, size_t i1, std::vector<CrossScratch::Run>& out) {
        out.clear();
        const FiniteSpan sp = finite_span(x + i0, i1 - i0 + w - 1);
        if (sp.ok && (sp.lsb == INT_MAX || sp.top - sp.lsb <= 54 - slack))
            out.push_back({i0, i1, sp.lsb == INT_MAX ? 0 : sp.lsb, false});  // only zeros: any grid is exact
        else
            grid_runs(
                x, w, i0, i1, t.F, [&](size_t s, size_t e, int g) { out.push_back({s, e, g, true}); }, kGridBits,
                w >= 256 ? wide_range_limit(w) : 0.0);
    };
    for (size_t i0 = 0; i0 < m; i0 += block) {
        const size_t i1 = std::min(m, i0 + block), cnt = i1 - i0, len = cnt + w - 1;
        t.NA.resize(cnt);
        t.NB.resize(cnt);
        t.NAB.resize(cnt);
        double *NA = t.NA.data(), *NB = t.NB.data(), *NAB = t.NAB.data();
        t.apart.clear();
        bool direct = false;
        if (w <= kShortCross) {
            // each window's grids, and the runs of windows sharing both
            t.GA.resize(cnt + 8);  // room for the eight-wide loads
            t.GB.resize(cnt + 8);
            int16_t *GA = t.GA.data(), *GB = t.GB.data();
            t.F.resize(2 * (cnt + w + 31));
            short_window_grids(a + i0, w, cnt, GA, t.F.data());
            short_window_grids(b + i0, w, cnt, GB, t.F.data());
            size_t changes = 1;
            for (size_t j = 1; j < cnt; ++j) changes += (GA[j] != GA[j - 1]) | (GB[j] != GB[j - 1]);
            // the direct road where the grids change so often that starting the sums afresh
            // would cost more (both roads give the same numbers): measured on one core, a run
            // costs about 50 + 6 w ns and a window on the direct road about 8 + 4 w / lanes ns
            // more than on a sliding run
            const size_t lanes = on_copy([](auto c) ZV_INLINE { return lanes_of<typename decltype(c)::Vec>; });
            direct = changes * (50 + 6 * w) * lanes > cnt * (8 * lanes + 4 * w) && take(Road::cross_short);
            if (!direct) {
                t.ra.clear();
                t.rb.clear();
                for (size_t s = 0, j = 1; j <= cnt; ++j) {
                    if (j == cnt || GA[j] != GA[s] || GB[j] != GB[s]) {
                        t.ra.push_back({i0 + s, i0 + j, GA[s], true});
                        t.rb.push_back({i0 + s, i0 + j, GB[s], true});
                        s = j;
                    }
                }
            }
            if (direct) {
                on_copy([&](auto c) ZV_INLINE {
                    cross_direct_body<Spreads, Units, decltype(c)>(a + i0, b + i0, w, cnt, lo, hi, GA, GB, NA, NB, NAB);
                });
                for (size_t j = 0; j < cnt; ++j)
                    if (!scalable(GA[j]) || !scalable(GB[j])) t.apart.push_back({i0 + j, GA[j], GB[j]});
            }
        } else {
            runs(a, i0, i1, t.ra);
            runs(b, i0, i1, t.rb);
        }
        if (!direct) {
            // the pair's runs: where both grids stay the same
            taken(Road::cross_runs);
            size_t ka = 0, kb = 0;
            for (size_t s = i0; s < i1;) {
                const auto &pa = t.ra[ka], &pb = t.rb[kb];
                const size_t e = std::min(pa.b, pb.b), c = e - s;
                t.A.resize(c + w - 1);
                t.B.resize(c + w - 1);
                grid_ints(a + s, c + w - 1, pa.g, pa.round, t.A.data());
                grid_ints(b + s, c + w - 1, pb.g, pb.round, t.B.data());
                // centres: each stretch's first finite value (its integer)
                size_t fa = 0, fb = 0;
                while (fa + 1 < c + w - 1 && !finite(a[s + fa])) ++fa;
                while (fb + 1 < c + w - 1 && !finite(b[s + fb])) ++fb;
                const int64_t centre_a = t.A[fa], centre_b = t.B[fb];
                // from 256 values on, a run's grids keep within the wide range limit only: its
                // ranges tell whether the 64-bit sums hold it
                int64_t mid_a = 0, mid_b = 0;
                const bool wide = w >= 256 && !(within_range(a + s, t.A.data(), c + w - 1, range_limit(w), mid_a) &
                                                 within_range(b + s, t.B.data(), c + w - 1, range_limit(w), mid_b));
                if (wide) {
                    taken(Road::cross_wide);
                    const bool units = !(scalable(pa.g) && scalable(pb.g));
                    if (units && road_off(Road::cross_units)) {
                        for (size_t i = s; i < e; ++i) t.apart.push_back({i, pa.g, pb.g});
                    } else if (units) {
                        taken(Road::cross_units);
                        cross_slide_wide<Spreads, true>(t.A.data(), t.B.data(), w, c, pa.g, pb.g, NA + (s - i0),
                                                        NB + (s - i0), NAB + (s - i0), mid_a, mid_b);
                        for (size_t i = s; i < e; ++i) t.apart.push_back({i, pa.g, pb.g, true});
                    } else {
                        cross_slide_wide<Spreads, Units>(t.A.data(), t.B.data(), w, c, pa.g, pb.g, NA + (s - i0),
                                                         NB + (s - i0), NAB + (s - i0), mid_a, mid_b);
                    }
                } else if (scalable(pa.g) && scalable(pb.g) && bit_width(w) <= 9) {
                    cross_slide<Spreads, Units>(t.A.data(), t.B.data(), w, c, pa.g, pb.g, NA + (s - i0), NB + (s - i0),
                                                NAB + (s - i0));
                } else if (scalable(pa.g) && scalable(pb.g)) {
                    cross_slide<Spreads, Units, true>(t.A.data(), t.B.data(), w, c, pa.g, pb.g, NA + (s - i0),
                                                      NB + (s - i0), NAB + (s - i0), centre_a, centre_b);
                } else if (road_off(Road::cross_units)) {
                    for (size_t i = s; i < e; ++i) t.apart.push_back({i, pa.g, pb.g});
                } else {
                    // the same sums in units of the grids, finished apart with them
                    taken(Road::cross_units);
                    cross_slide<Spreads, true, true>(t.A.data(), t.B.data(), w, c, pa.g, pb.g, NA + (s - i0),
                                                     NB + (s - i0), NAB + (s - i0), centre_a, centre_b);
                    for (size_t i = s; i < e; ++i) t.apart.push_back({i, pa.g, pb.g, true});
                }
                s = e;
                ka += pa.b == e;
                kb += pb.b == e;
            }
        }
        // windows holding NaN or an infinity
        const double* xa = a + i0;
        const double* xb = b + i0;
        if (any_not_finite(xa, len) || any_not_finite(xb, len)) {
            each_bad_window(
                w, cnt, [&](size_t k) { return !(finite(xa[k]) && finite(xb[k])); },
                [&](size_t j) { NA[j] = NB[j] = NAB[j] = kNaN; });
        }
        fin.block(i0, cnt, NA, NB, NAB);
        bool exact_used = false;  // counted once a block, not in the loop
        for (const auto& r : t.apart) {
            double na, nb, nab;
            if (r.slid)
                na = NA[r.i - i0], nb = NB[r.i - i0], nab = NAB[r.i - i0];
            else
                exact_cross_window(a + r.i, b + r.i, w, r.ga, r.gb, na, nb, nab, t), exact_used = true;
            fin.exact(r.i, na, nb, nab, r.ga, r.gb);
        }
        if (exact_used) taken(Road::cross_exact);
    }
}

// Covariance: Nab / w^2.
template <class Put>
struct CrossOut {
    static constexpr bool spreads = Put::spreads, units = Put::units;
    Put put;
    double* out;
    void block(size_t i0, size_t cnt, const double* na, const double* nb, const double* nab) const {
        on_copy([&](auto c) ZV_INLINE { put.template lanes<decltype(c)>(cnt, na, nb, nab, out + i0); });
    }
    void exact(size_t i, double na, double nb, double nab, int ga, int gb) const {
        out[i] = put.exact(na, nb, nab, ga, gb);
    }
};

struct CovPut {
    static constexpr bool spreads = false, units = false;
    double ww;
    double operator()(double, double, double nab) const { return nab / ww; }
    double exact(double, double, double nab, int ga, int gb) const {
        return scaled_quotient(nab, ww, ga + gb);
    }
    template <class C>
    [[gnu::always_inline]] void lanes(size_t cnt, const double*, const double*, const double* nab, double* o) const {
        for (size_t j = 0; j < cnt; ++j) o[j] = nab[j] / ww;
    }
};

// Two points are perfectly (anti)correlated: a window of two gives exactly +-1. A window
// without spread in either series gives NaN. The numerators come in units of the grids (the
// correlation does not depend on them; below 2^124, their product never leaves the range),
// and the denominator is rounded once: a series against itself gives exactly 1.
struct CorrPut {
    static constexpr bool spreads = true, units = true;
    bool two;
    double operator()(double na, double nb, double nab) const {
        if (!(na > 0.0 && nb > 0.0)) return kNaN;
        if (two) return nab > 0.0 ? 1.0 : -1.0;
        return nab / std::sqrt(na * nb);
    }
    double exact(double na, double nb, double nab, int, int) const { return (*this)(na, nb, nab); }
    template <class C>
    [[gnu::always_inline]] void lanes(size_t cnt, const double* na, const double* nb, const double* nab,
                                      double* o) const {
        size_t j = 0;
        using V = typename C::Vec;
        if (!two) {
            for (; j + lanes_of<V> <= cnt; j += lanes_of<V>) {
                const V a = load_vec<V>(na + j), b = load_vec<V>(nb + j), ab = a * b;
                const V den = sqrt_lanes<C>(ab);
                const V r = load_vec<V>(nab + j) / den;
                store_vec(o + j, ((a > 0.0) & (b > 0.0)) ? r : splat<V>(kNaN));  // no spread or NaN: NaN
            }
        }
        for (; j < cnt; ++j) o[j] = (*this)(na[j], nb[j], nab[j]);
    }
};

// Slope of y on x with an intercept: NaN when x has no spread, 0 when y has none.
struct RegPut {
    static constexpr bool spreads = true, units = false;
    double operator()(double nx, double ny, double nxy) const {
        return !(nx > 0.0) ? kNaN : ny == 0.0 ? 0.0 : nxy / nx;
    }
    double exact(double nx, double ny, double nxy, int gx, int gy) const {
        return !(nx > 0.0) ? kNaN : ny == 0.0 ? 0.0 : scaled_quotient(nxy, nx, gy - gx);
    }
    template <class C>
    [[gnu::always_inline]] void lanes(size_t cnt, const double* nx, const double* ny, const double* nxy,
                                      double* o) const {
        using V = typename C::Vec;
        size_t j = 0;
        for (; j + lanes_of<V> <= cnt; j += lanes_of<V>) {
            const V a = load_vec<V>(nx + j), b = load_vec<V>(ny + j);
            const V q = load_vec<V>(nxy + j) / a;
            const V r = b == 0.0 ? V{} : q;
            store_vec(o + j, a > 0.0 ? r : splat<V>(kNaN));
        }
        for (; j < cnt; ++j) o[j] = (*this)(nx[j], ny[j], nxy[j]);
    }
};

// Accuracy: on the windows' grids, covariance within 2 ulps of max(|cov|, sd_a sd_b) (Nab and the
// division each rounded once), correlation within 2.25 ulps of 1 (4.5 roundings relative to it)
// and the regression slope within 3 ulps of max(|slope|, sd_y / sd_x) (three roundings); each
// series' values more than two binades below its window's largest, rounded to its grid, add at
// most 2^(E - 2) sqrt(k / w) / sd of those ulps (grids.hpp). On market data (all.hpp):
// covariance within 2.5 (1.77 seen; 2.29 on three 4-decimal returns), correlation within 2
// (1.59 seen), regression within 3 (2.37 seen; 2.73 on three 4-decimal returns).
inline void rolling_covariance(const double* a, const double* b, size_t n, size_t w, double* out) {
    window_cross(a, b, n, w, CrossOut<CovPut>{{double(w) * double(w)}, out});
}

inline void rolling_correlation(const double* a, const double* b, size_t n, size_t w, double* out) {
    window_cross(a, b, n, w, CrossOut<CorrPut>{{w == 2}, out});
}

inline void rolling_regression(const double* x, const double* y, size_t n, size_t w, double* out) {
    window_cross(x, y, n, w, CrossOut<RegPut>{{}, out});
}

}  // namespace zv::kernels
