// Camera rays and projector planes intersected into points, with the lens models of camera and
// projector. The per-pixel arithmetic runs in kernels compiled for each instruction set Highway
// knows (SSE4, AVX2, AVX-512, ...); the widest one the processor has is chosen at run time. The
// kernels work lane by lane, so a pixel's result does not depend on which pixels share its vector,
// and the pixels are split into fixed runs, so it does not depend on the thread count either.
#ifndef QOR_TRIANGULATION_SHARED
#define QOR_TRIANGULATION_SHARED

#include "reconstruction/Triangulation.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include "reconstruction/PointCloudImpl.h"

namespace qor {
namespace triangulation {

using Pixel = cv::Point3_<double>;
constexpr int UNDISTORT_ITERATIONS = 5;
constexpr long long BLOCK_PIXELS = 16384; // pixels a triangulation thread takes at a time
constexpr int NORMALISE_RUN = 4096;       // pixels of a normalisation run (a multiple of every kernel step)

struct Coefficients {
    double k[5]; // k1, k2, p1, p2, k3
    explicit Coefficients(const SCalibrationParameterBlock& b) : k{b.k1, b.k2, b.p1, b.p2, b.k3} {}
    int NonZero() const
    {
        int count = 0;
        for (double c : k)
            count += c != 0.0; // a NaN counts as non-zero
        return count;
    }
};

// Pixel and projector coordinates to normalised ones.
struct Normaliser {
    double cx, cy, ifx, ify, skew, qcx, iqfx;
    Normaliser(const SCalibrationParameterBlock& c, const SCalibrationParameterBlock& q)
        : cx(c.cx), cy(c.cy), ifx(1.0 / c.fx), ify(1.0 / c.fy), skew(c.skew), qcx(q.cx), iqfx(1.0 / q.fx)
    {
    }
    void operator()(Pixel& p) const
    {
        p.x = (p.x - cx) * ifx;
        p.y = (p.y - cy) * ify;
        if (skew != 0.0)
            p.x = p.x - skew * p.y;
        p.z = (p.z - qcx) * iqfx;
    }
};

// What the intersection kernel needs of the calibration and the options.
struct Intersection {
    const double* R;
    const double* t;
    const double* k; // projector lens
    unsigned int repetitions;
    bool projectorDistortion;
    // When set, the XPP pixels are normalised on the way in with the five-coefficient camera lens.
    const Normaliser* normaliser;
    const double* cameraK;
};

} // namespace triangulation
} // namespace qor

#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "reconstruction/Triangulation.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qor {
namespace triangulation {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D = hn::ScalableTag<double>;
using V = hn::Vec<D>;
using DF = hn::Rebind<float, D>; // as many floats as D has doubles
using VF = hn::Vec<DF>;
using MD = hn::Mask<D>;
using MF = hn::Mask<DF>;

// Vectors a kernel works on side by side: their long chains of dependent operations (divisions
// most of all) overlap.
constexpr int GROUP = 4;

// The pixels of a vector whose mask byte is set, as masks for doubles and for floats.
struct Measured {
    MD d;
    MF f;
};

HWY_INLINE Measured LoadMeasured(const unsigned char* mask)
{
    const hn::Rebind<std::uint8_t, D> d8;
    const hn::Rebind<std::uint32_t, D> d32;
    const hn::RebindToUnsigned<D> d64;
    const auto bytes = hn::PromoteTo(d32, hn::LoadU(d8, mask));
    const auto wide = hn::PromoteTo(d64, bytes);
    return {hn::RebindMask(D(), hn::Ne(wide, hn::Zero(d64))), hn::RebindMask(DF(), hn::Ne(bytes, hn::Zero(d32)))};
}

// The masks of a group's vectors; false when no pixel of the group is measured.
HWY_INLINE bool LoadGroupMask(const unsigned char* mask, Measured (&measured)[GROUP])
{
    const D d;
    bool any = false;
    for (int g = 0; g < GROUP; ++g) {
        measured[g] = LoadMeasured(mask + g * hn::Lanes(d));
        any = any || !hn::AllFalse(d, measured[g].d);
    }
    return any;
}

// Rounded to float and widened back, as a float variable read in double arithmetic.
HWY_INLINE V ThroughFloat(V a)
{
    return hn::PromoteTo(D(), hn::DemoteTo(DF(), a));
}

struct Lens {
    V k0, k1, k2, k3, k4, twoK2, twoK3;
    explicit Lens(const double* k)
        : k0(hn::Set(D(), k[0])), k1(hn::Set(D(), k[1])), k2(hn::Set(D(), k[2])), k3(hn::Set(D(), k[3])),
          k4(hn::Set(D(), k[4])), twoK2(hn::Set(D(), 2.0 * k[2])), twoK3(hn::Set(D(), 2.0 * k[3]))
    {
    }
};

// 2 k3 x + 2 k2 y, the factor both tangential terms share.
HWY_INLINE V Tangential(V x, V y, const Lens& k)
{
    return hn::MulAdd(k.twoK3, x, hn::Mul(k.twoK2, y));
}

// Undoes the five-coefficient distortion of (x, y) by fixed-point iteration, one division a step.
HWY_INLINE void UndoDistortion(V (&x)[GROUP], V (&y)[GROUP], const Lens& k)
{
    const D d;
    const V one = hn::Set(d, 1.0);
    V xd[GROUP], yd[GROUP];
    for (int g = 0; g < GROUP; ++g) {
        xd[g] = x[g];
        yd[g] = y[g];
    }
    for (int i = 0; i < UNDISTORT_ITERATIONS; ++i)
        for (int g = 0; g < GROUP; ++g) {
            const V r2 = hn::MulAdd(x[g], x[g], hn::Mul(y[g], y[g]));
            const V radial = hn::MulAdd(hn::MulAdd(hn::MulAdd(k.k4, r2, k.k1), r2, k.k0), r2, one);
            const V inverse = hn::Div(one, radial);
            // The tangential terms k3 (r2 + 2 x^2) + 2 k2 x y and k2 (r2 + 2 y^2) + 2 k3 x y are
            // k3 r2 + x t and k2 r2 + y t with one shared t = 2 k3 x + 2 k2 y.
            const V t = Tangential(x[g], y[g], k);
            x[g] = hn::Mul(hn::NegMulAdd(x[g], t, hn::NegMulAdd(k.k3, r2, xd[g])), inverse);
            y[g] = hn::Mul(hn::NegMulAdd(y[g], t, hn::NegMulAdd(k.k2, r2, yd[g])), inverse);
        }
}

// Triangulation::ApplyDistortion, y only.
HWY_INLINE V DistortedY(V x, V y, const Lens& k)
{
    const V r2 = hn::MulAdd(x, x, hn::Mul(y, y));
    const V radial = hn::MulAdd(hn::MulAdd(hn::MulAdd(k.k4, r2, k.k1), r2, k.k0), r2, hn::Set(D(), 1.0));
    return hn::MulAdd(y, hn::Add(radial, Tangential(x, y, k)), hn::Mul(k.k2, r2));
}

// R[3r] X + R[3r + 1] Y + R[3r + 2] Z + t[r]: row r of the camera-to-projector transform.
HWY_INLINE V ProjectorRow(const double* R, const double* t, int r, V X, V Y, V Z)
{
    const D d;
    return hn::MulAdd(
        hn::Set(d, R[3 * r]), X,
        hn::MulAdd(hn::Set(d, R[3 * r + 1]), Y, hn::MulAdd(hn::Set(d, R[3 * r + 2]), Z, hn::Set(d, t[r]))));
}

// float(a) / float(b), widened back to double.
HWY_INLINE V FloatQuotient(V a, V b)
{
    const DF df;
    return hn::PromoteTo(D(), hn::Div(hn::DemoteTo(df, a), hn::DemoteTo(df, b)));
}

// Normalises a group's loaded pixel coordinates (x, y) with the five-coefficient camera lens, and
// its projector coordinates z; unmeasured pixels start from x = y = 0.
HWY_INLINE void Normalise(const Normaliser& n, const Lens& lens, const Measured (&measured)[GROUP], V (&x)[GROUP],
                          V (&y)[GROUP], V (&z)[GROUP])
{
    const D d;
    for (int g = 0; g < GROUP; ++g) {
        x[g] = hn::Mul(hn::Sub(hn::IfThenElseZero(measured[g].d, x[g]), hn::Set(d, n.cx)), hn::Set(d, n.ifx));
        y[g] = hn::Mul(hn::Sub(hn::IfThenElseZero(measured[g].d, y[g]), hn::Set(d, n.cy)), hn::Set(d, n.ify));
        if (n.skew != 0.0)
            x[g] = hn::NegMulAdd(hn::Set(d, n.skew), y[g], x[g]);
        z[g] = hn::Mul(hn::Sub(z[g], hn::Set(d, n.qcx)), hn::Set(d, n.iqfx));
    }
    UndoDistortion(x, y, lens);
}

// The normalisation with the five-coefficient camera lens over the whole groups of a run;
// returns how many pixels it did. Only measured pixels are written.
unsigned int NormaliseVectors(const Normaliser& n, const double* k, Pixel* pixels, const unsigned char* mask,
                              unsigned int count)
{
    const D d;
    const unsigned int lanes = static_cast<unsigned int>(hn::Lanes(d)), step = GROUP * lanes;
    const Lens lens(k);
    unsigned int i = 0;
    for (; i + step <= count; i += step) {
        Measured measured[GROUP];
        if (!LoadGroupMask(mask + i, measured))
            continue;
        V x0[GROUP], y0[GROUP], z0[GROUP], x[GROUP], y[GROUP], z[GROUP];
        for (int g = 0; g < GROUP; ++g) {
            hn::LoadInterleaved3(d, &pixels[i + g * lanes].x, x0[g], y0[g], z0[g]);
            x[g] = x0[g];
            y[g] = y0[g];
            z[g] = z0[g];
        }
        Normalise(n, lens, measured, x, y, z);
        for (int g = 0; g < GROUP; ++g) {
            const MD m = measured[g].d;
            hn::StoreInterleaved3(hn::IfThenElse(m, x[g], x0[g]), hn::IfThenElse(m, y[g], y0[g]),
                                  hn::IfThenElse(m, z[g], z0[g]), d, &pixels[i + g * lanes].x);
        }
    }
    return i;
}

// Writes the invalid point to a vector of points.
HWY_INLINE void StoreUnmeasured(float* out)
{
    const DF df;
    const Point3d& invalid = PointCloudImpl::InvalidPoint;
    hn::StoreInterleaved4(hn::Set(df, invalid.x), hn::Set(df, invalid.y), hn::Set(df, invalid.z),
                          hn::Set(df, invalid.w), df, out);
}

// The intersections of Compute3d_N_Range over the whole groups of a run: writes every pixel's
// point, the invalid one where the mask is not set, and returns how many pixels it did; `valid`
// grows by the points with z > 0.
long long IntersectVectors(const Intersection& s, Pixel* xpp, const unsigned char* mask, Point3d* points,
                           long long count, unsigned int& valid)
{
    const D d;
    const DF df;
    const long long lanes = static_cast<long long>(hn::Lanes(d)), step = GROUP * lanes;
    const Lens lens(s.k), cameraLens(s.cameraK != nullptr ? s.cameraK : s.k);
    const double* R = s.R;
    const double* t = s.t;
    unsigned int counted = 0; // in a register, not through the reference
    long long i = 0;
    for (; i + step <= count; i += step) {
        Measured measured[GROUP];
        if (!LoadGroupMask(mask + i, measured)) {
            for (int g = 0; g < GROUP; ++g)
                StoreUnmeasured(&points[i + g * lanes].x);
            continue;
        }
        V xc[GROUP], yc[GROUP], z0[GROUP], zp[GROUP], plane[GROUP], offset[GROUP], X[GROUP], Y[GROUP], Zf[GROUP];
        for (int g = 0; g < GROUP; ++g)
            hn::LoadInterleaved3(d, &xpp[i + g * lanes].x, xc[g], yc[g], z0[g]);
        if (s.normaliser != nullptr)
            Normalise(*s.normaliser, cameraLens, measured, xc, yc, z0);
        for (int g = 0; g < GROUP; ++g) {
            xc[g] = hn::IfThenElseZero(measured[g].d, xc[g]);
            yc[g] = hn::IfThenElseZero(measured[g].d, yc[g]);
            z0[g] = hn::IfThenElseZero(measured[g].d, z0[g]);
            zp[g] = z0[g];
            plane[g] = hn::MulAdd(hn::Set(d, R[6]), xc[g], hn::MulAdd(hn::Set(d, R[7]), yc[g], hn::Set(d, R[8])));
            offset[g] = hn::MulAdd(hn::Set(d, R[0]), xc[g], hn::MulAdd(hn::Set(d, R[1]), yc[g], hn::Set(d, R[2])));
        }
        for (unsigned int rep = 0; rep < s.repetitions; ++rep) {
            for (int g = 0; g < GROUP; ++g) {
                const V numerator = hn::NegMulAdd(zp[g], hn::Set(d, t[2]), hn::Set(d, t[0]));
                const V Z = hn::Div(numerator, hn::MulSub(zp[g], plane[g], offset[g]));
                X[g] = ThroughFloat(hn::Mul(xc[g], Z));
                Y[g] = ThroughFloat(hn::Mul(yc[g], Z));
                Zf[g] = ThroughFloat(Z);
            }
            // The refined projector coordinate only feeds the next intersection.
            if (!s.projectorDistortion || rep + 1 == s.repetitions)
                break;
            V x[GROUP], y[GROUP];
            for (int g = 0; g < GROUP; ++g) {
                const V w = ThroughFloat(ProjectorRow(R, t, 2, X[g], Y[g], Zf[g]));
                const V u = FloatQuotient(ProjectorRow(R, t, 0, X[g], Y[g], Zf[g]), w);
                const V v = FloatQuotient(ProjectorRow(R, t, 1, X[g], Y[g], Zf[g]), w);
                x[g] = z0[g];
                y[g] = DistortedY(u, v, lens);
            }
            UndoDistortion(x, y, lens);
            for (int g = 0; g < GROUP; ++g)
                zp[g] = x[g];
        }
        for (int g = 0; g < GROUP; ++g) {
            const MF m = measured[g].f;
            float* out = &points[i + g * lanes].x;
            const VF x = hn::DemoteTo(df, X[g]), y = hn::DemoteTo(df, Y[g]), z = hn::DemoteTo(df, Zf[g]);
            hn::StoreInterleaved4(hn::IfThenElseZero(m, x), hn::IfThenElseZero(m, y),
                                  hn::IfThenElse(m, z, hn::Set(df, PointCloudImpl::InvalidPoint.z)), hn::Zero(df), df,
                                  out);
            counted += static_cast<unsigned int>(hn::CountTrue(df, hn::And(m, hn::Gt(z, hn::Zero(df)))));
        }
    }
    valid += counted;
    return i;
}

// The name of the instruction set these kernels were compiled for.
const char* KernelTarget()
{
    return hwy::TargetName(HWY_TARGET);
}

} // namespace HWY_NAMESPACE
} // namespace triangulation
} // namespace qor
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qor {
namespace triangulation {

HWY_EXPORT(NormaliseVectors);
HWY_EXPORT(IntersectVectors);
HWY_EXPORT(KernelTarget);

// Undoes the five-coefficient distortion of (x, y) by fixed-point iteration (the pixels after the
// kernels' last whole vector).
void UndoDistortion(double& x, double& y, const double* k)
{
    const double xd = x, yd = y;
    for (int i = 0; i < UNDISTORT_ITERATIONS; ++i) {
        const double r2 = x * x + y * y;
        const double radial = ((k[4] * r2 + k[1]) * r2 + k[0]) * r2 + 1.0;
        const double dx = k[3] * (r2 + 2.0 * x * x) + 2.0 * k[2] * x * y;
        const double dy = k[2] * (r2 + 2.0 * y * y) + 2.0 * k[3] * x * y;
        const double nx = (xd - dx) / radial, ny = (yd - dy) / radial;
        x = nx;
        y = ny;
    }
}

} // namespace triangulation

using triangulation::Pixel;

const char* Triangulation::InstructionSet()
{
    return HWY_DYNAMIC_DISPATCH(triangulation::KernelTarget)();
}

void Triangulation::CompDistortion(Pixel& p, const double* k)
{
    const double r2 = p.x * p.x + p.y * p.y;
    const double f = r2 / (k[0] * r2 + 1.0) * k[0] + 1.0;
    p.x = p.x / f;
    p.y = p.y / f;
}

void Triangulation::ApplyDistortion(Pixel& p, const double* k)
{
    const double x = p.x, y = p.y, r2 = x * x + y * y;
    const double radial = 1.0 + k[0] * r2 + k[1] * r2 * r2 + k[4] * r2 * r2 * r2;
    p.x = x * radial + 2.0 * k[2] * x * y + k[3] * (r2 + 2.0 * x * x);
    p.y = y * radial + k[2] * (r2 + 2.0 * y * y) + 2.0 * k[3] * x * y;
}

namespace triangulation {

// Normalises `count` pixels from p: all of them without a camera lens model or with only k1,
// the measured ones with the full model (whole vectors in the kernel, the rest one by one).
void NormaliseRange(const SCalibrationParameterBlock& camera, const SCalibrationParameterBlock& projector,
                    int noDistortion, Pixel* p, const std::uint8_t* m, int count)
{
    const Normaliser normalise(camera, projector);
    const Coefficients lens(camera);
    const int nonZero = noDistortion != 0 ? 0 : lens.NonZero();
    if (nonZero == 0) {
        for (int i = 0; i < count; ++i)
            normalise(p[i]);
    } else if (nonZero == 1 && lens.k[0] != 0.0) {
        for (int i = 0; i < count; ++i) {
            normalise(p[i]);
            Triangulation::CompDistortion(p[i], lens.k);
        }
    } else {
        // Any other lens, a single coefficient other than k1 included, takes the full model.
        const auto done = HWY_DYNAMIC_DISPATCH(NormaliseVectors)(normalise, lens.k, p, m, unsigned(count));
        for (int i = int(done); i < count; ++i) {
            if (m[i] == 0)
                continue;
            normalise(p[i]);
            UndoDistortion(p[i].x, p[i].y, lens.k);
        }
    }
}

} // namespace triangulation

void Triangulation::NormalizePixelandPorjectorLines(cv::Mat xpp, const cv::Mat& mask,
                                                    const SCalibrationParameterBlock& camera,
                                                    const SCalibrationParameterBlock& projector, int noDistortion)
{
    using triangulation::NORMALISE_RUN;
    Pixel* p = xpp.ptr<Pixel>();
    const std::uint8_t* m = mask.ptr<std::uint8_t>();
    const int pixels = static_cast<int>(xpp.total());
    const int runs = (pixels + NORMALISE_RUN - 1) / NORMALISE_RUN;
#pragma omp parallel for schedule(static)
    for (int run = 0; run < runs; ++run) {
        const int first = run * NORMALISE_RUN;
        triangulation::NormaliseRange(camera, projector, noDistortion, p + first, m + first,
                                      std::min(NORMALISE_RUN, pixels - first));
    }
}

unsigned int Triangulation::Compute3d_N_Range(const ComputeParams& params, Pixel* xpp, const unsigned char* mask,
                                              Point3d* points, long long count, const Options& options)
{
    const double* R = params.R;
    const double* t = params.t;
    const triangulation::Coefficients projectorLens(*params.projector);
    // The full camera lens model is undone on the way in (the XPP image stays as it is); the
    // simpler ones normalise the range in place first.
    std::optional<triangulation::Normaliser> normaliser;
    std::optional<triangulation::Coefficients> cameraLens;
    if (options.camera != nullptr) {
        cameraLens.emplace(*options.camera);
        const int nonZero = cameraLens->NonZero();
        if (nonZero == 0 || (nonZero == 1 && cameraLens->k[0] != 0.0))
            triangulation::NormaliseRange(*options.camera, *params.projector, 0, xpp, mask, static_cast<int>(count));
        else
            normaliser.emplace(*options.camera, *params.projector);
    }
    unsigned int valid = 0;
    // Whole vectors take the kernel, the rest the scalar loop.
    long long i = 0;
    if (options.repetitions > 0) {
        const triangulation::Intersection intersection{R,
                                                       t,
                                                       projectorLens.k,
                                                       options.repetitions,
                                                       options.projectorDistortion,
                                                       normaliser ? &*normaliser : nullptr,
                                                       normaliser ? cameraLens->k : nullptr};
        i = HWY_DYNAMIC_DISPATCH(triangulation::IntersectVectors)(intersection, xpp, mask, points, count, valid);
    }
    for (; i < count; ++i) {
        Point3d& point = points[i];
        point = PointCloudImpl::InvalidPoint;
        if (mask[i] == 0)
            continue;
        Pixel pixel = xpp[i];
        if (normaliser) {
            (*normaliser)(pixel);
            triangulation::UndoDistortion(pixel.x, pixel.y, cameraLens->k);
        }
        const double xc = pixel.x, yc = pixel.y, z0 = pixel.z;
        double zp = z0;
        for (unsigned int rep = 0; rep < options.repetitions; ++rep) {
            const double Z = (t[0] - zp * t[2]) / (zp * (R[6] * xc + R[7] * yc + R[8]) - R[0] * xc - R[1] * yc - R[2]);
            const float X = static_cast<float>(xc * Z), Y = static_cast<float>(yc * Z), Zf = static_cast<float>(Z);
            // The refined projector coordinate only feeds the next intersection, so the last
            // one leaves it out.
            if (options.projectorDistortion && rep + 1 < options.repetitions) {
                const float w = static_cast<float>(R[6] * X + R[7] * Y + R[8] * Zf + t[2]);
                const float u = static_cast<float>(R[0] * X + R[1] * Y + R[2] * Zf + t[0]) / w;
                const float v = static_cast<float>(R[3] * X + R[4] * Y + R[5] * Zf + t[1]) / w;
                Pixel projected(u, v, 0.0);
                ApplyDistortion(projected, projectorLens.k);
                double x = z0, y = projected.y;
                triangulation::UndoDistortion(x, y, projectorLens.k);
                zp = x;
            }
            point = Point3d{X, Y, Zf, 0.0f};
        }
        valid += point.z > 0.0f;
    }
    if (options.correction)
        options.correction(points, mask, count, valid);
    return valid;
}

unsigned int Triangulation::Compute3d_N(const ComputeParams& params, cv::Mat& xpp, const cv::Mat& mask, Point3d* points,
                                        unsigned int threads, const Options& options)
{
    using triangulation::BLOCK_PIXELS;
    if (threads == 0)
        return 0;
    // Blocks of pixels go to the team's threads as they come free: every pixel's point is its own,
    // and the valid count is a sum, so the split does not change the result.
    const long long pixels = static_cast<long long>(xpp.total());
    const long long blocks = (pixels + BLOCK_PIXELS - 1) / BLOCK_PIXELS;
    Pixel* p = xpp.ptr<Pixel>();
    const unsigned char* m = mask.ptr<unsigned char>();
    unsigned int valid = 0;
    std::exception_ptr error;
#pragma omp parallel for schedule(dynamic) num_threads(int(threads)) reduction(+ : valid)
    for (long long block = 0; block < blocks; ++block) {
        const long long first = block * BLOCK_PIXELS, count = std::min(BLOCK_PIXELS, pixels - first);
        try {
            valid += Compute3d_N_Range(params, p + first, m + first, points + first, count, options);
        } catch (...) {
#pragma omp critical(triangulationError)
            if (!error)
                error = std::current_exception();
        }
    }
    if (error)
        std::rethrow_exception(error);
    return valid;
}

} // namespace qor
#endif
