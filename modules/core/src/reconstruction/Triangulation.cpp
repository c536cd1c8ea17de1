#include "reconstruction/Triangulation.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qor {
namespace {

using Pixel = cv::Point3_<double>;
constexpr int UNDISTORT_ITERATIONS = 5;
constexpr long long BLOCK_PIXELS = 16384; // pixels a triangulation thread takes at a time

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

// Undoes the five-coefficient distortion of (x, y) by fixed-point iteration.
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

#if defined(__x86_64__)
// BLOCK pixels at a time with AVX: the same IEEE operations in the same order as the scalar code
// (no fused multiply-add), so every lane gives exactly the scalar result. A block is held as
// several independent vectors, so that the long chains of divisions of one vector overlap with
// those of the others.
namespace avx {

#define QOR_AVX __attribute__((target("avx")))
constexpr int VECTORS = 4;
constexpr int BLOCK = 4 * VECTORS;

// BLOCK doubles in VECTORS registers; the operations work on all of them.
struct W {
    __m256d v[VECTORS];
};

QOR_AVX inline W Set(double value)
{
    W r;
    for (__m256d& v : r.v)
        v = _mm256_set1_pd(value);
    return r;
}
#define QOR_AVX_OPERATION(name, intrinsic)                                                                             \
    QOR_AVX inline W name(const W& a, const W& b)                                                                      \
    {                                                                                                                  \
        W r;                                                                                                           \
        for (int i = 0; i < VECTORS; ++i)                                                                              \
            r.v[i] = intrinsic(a.v[i], b.v[i]);                                                                        \
        return r;                                                                                                      \
    }
QOR_AVX_OPERATION(Add, _mm256_add_pd)
QOR_AVX_OPERATION(Sub, _mm256_sub_pd)
QOR_AVX_OPERATION(Mul, _mm256_mul_pd)
QOR_AVX_OPERATION(Div, _mm256_div_pd)
#undef QOR_AVX_OPERATION

// Rounded to float and widened back, as a float variable read in double arithmetic.
QOR_AVX inline W ThroughFloat(const W& a)
{
    W r;
    for (int i = 0; i < VECTORS; ++i)
        r.v[i] = _mm256_cvtps_pd(_mm256_cvtpd_ps(a.v[i]));
    return r;
}

// float(a) / float(b), widened back to double.
QOR_AVX inline W FloatQuotient(const W& a, const W& b)
{
    W r;
    for (int i = 0; i < VECTORS; ++i)
        r.v[i] = _mm256_cvtps_pd(_mm_div_ps(_mm256_cvtpd_ps(a.v[i]), _mm256_cvtpd_ps(b.v[i])));
    return r;
}

struct Lens {
    W k0, k1, k2, k3, k4, twoK2, twoK3;
    QOR_AVX explicit Lens(const double* k)
        : k0(Set(k[0])), k1(Set(k[1])), k2(Set(k[2])), k3(Set(k[3])), k4(Set(k[4])), twoK2(Set(2.0 * k[2])),
          twoK3(Set(2.0 * k[3]))
    {
    }
};

// UndoDistortion on a block.
QOR_AVX inline void UndoDistortion(W& x, W& y, const Lens& k)
{
    const W xd = x, yd = y, one = Set(1.0), two = Set(2.0);
    for (int i = 0; i < UNDISTORT_ITERATIONS; ++i) {
        const W r2 = Add(Mul(x, x), Mul(y, y));
        const W radial = Add(Mul(Add(Mul(Add(Mul(k.k4, r2), k.k1), r2), k.k0), r2), one);
        const W dx = Add(Mul(k.k3, Add(r2, Mul(Mul(two, x), x))), Mul(Mul(k.twoK2, x), y));
        const W dy = Add(Mul(k.k2, Add(r2, Mul(Mul(two, y), y))), Mul(Mul(k.twoK3, x), y));
        x = Div(Sub(xd, dx), radial);
        y = Div(Sub(yd, dy), radial);
    }
}

// Triangulation::ApplyDistortion on a block, y only.
QOR_AVX inline W DistortedY(const W& x, const W& y, const Lens& k)
{
    const W r2 = Add(Mul(x, x), Mul(y, y));
    const W radial = Add(Add(Add(Set(1.0), Mul(k.k0, r2)), Mul(Mul(k.k1, r2), r2)), Mul(Mul(Mul(k.k4, r2), r2), r2));
    return Add(Add(Mul(y, radial), Mul(k.k2, Add(r2, Mul(Mul(Set(2.0), y), y)))), Mul(Mul(k.twoK3, x), y));
}

// R[3r] X + R[3r + 1] Y + R[3r + 2] Z + t[r]: row r of the camera-to-projector transform.
QOR_AVX inline W ProjectorRow(const double* R, const double* t, int r, const W& X, const W& Y, const W& Z)
{
    return Add(Add(Add(Mul(Set(R[3 * r]), X), Mul(Set(R[3 * r + 1]), Y)), Mul(Set(R[3 * r + 2]), Z)), Set(t[r]));
}

// The coordinates of a block's pixels as three blocks of doubles; unmeasured pixels may hold
// anything, so they get harmless zeros.
struct Lanes {
    alignas(32) double x[BLOCK], y[BLOCK], z[BLOCK];
};

QOR_AVX inline void Load(const Pixel* p, const unsigned char* mask, W& x, W& y, W& z)
{
    Lanes in;
    for (int lane = 0; lane < BLOCK; ++lane) {
        const bool measured = mask[lane] != 0;
        in.x[lane] = measured ? p[lane].x : 0.0;
        in.y[lane] = measured ? p[lane].y : 0.0;
        in.z[lane] = measured ? p[lane].z : 0.0;
    }
    for (int i = 0; i < VECTORS; ++i) {
        x.v[i] = _mm256_load_pd(in.x + 4 * i);
        y.v[i] = _mm256_load_pd(in.y + 4 * i);
        z.v[i] = _mm256_load_pd(in.z + 4 * i);
    }
}

QOR_AVX inline void Store(const W& w, double* out)
{
    for (int i = 0; i < VECTORS; ++i)
        _mm256_store_pd(out + 4 * i, w.v[i]);
}

// Triangulates the masked pixels of a block like the scalar loop of Compute3d_N_Range, with the
// projector's lens model and at least one intersection.
QOR_AVX void TriangulateBlock(const double* R, const double* t, const double* k, unsigned int repetitions,
                              const Pixel* xpp, const unsigned char* mask, Point3d* points)
{
    const Lens lens(k);
    W xc, yc, z0;
    Load(xpp, mask, xc, yc, z0);
    W zp = z0, X = Set(0.0), Y = X, Zf = X;
    for (unsigned int rep = 0; rep < repetitions; ++rep) {
        const W numerator = Sub(Set(t[0]), Mul(zp, Set(t[2])));
        const W plane = Add(Add(Mul(Set(R[6]), xc), Mul(Set(R[7]), yc)), Set(R[8]));
        const W denominator = Sub(Sub(Sub(Mul(zp, plane), Mul(Set(R[0]), xc)), Mul(Set(R[1]), yc)), Set(R[2]));
        const W Z = Div(numerator, denominator);
        X = ThroughFloat(Mul(xc, Z));
        Y = ThroughFloat(Mul(yc, Z));
        Zf = ThroughFloat(Z);
        if (rep + 1 == repetitions)
            break;
        const W w = ProjectorRow(R, t, 2, X, Y, Zf);
        const W u = FloatQuotient(ProjectorRow(R, t, 0, X, Y, Zf), w);
        const W v = FloatQuotient(ProjectorRow(R, t, 1, X, Y, Zf), w);
        W x = z0, y = DistortedY(u, v, lens);
        UndoDistortion(x, y, lens);
        zp = x;
    }
    Lanes out;
    Store(X, out.x);
    Store(Y, out.y);
    Store(Zf, out.z);
    for (int lane = 0; lane < BLOCK; ++lane)
        if (mask[lane] != 0)
            points[lane] = Point3d{static_cast<float>(out.x[lane]), static_cast<float>(out.y[lane]),
                                   static_cast<float>(out.z[lane]), 0.0f};
}

// The five-coefficient normalisation of NormalizePixelandPorjectorLines on a block; only the
// masked pixels are written.
QOR_AVX void NormaliseBlock(const Normaliser& n, const double* k, Pixel* p, const unsigned char* mask)
{
    const Lens lens(k);
    W x, y, z;
    Load(p, mask, x, y, z);
    x = Mul(Sub(x, Set(n.cx)), Set(n.ifx));
    y = Mul(Sub(y, Set(n.cy)), Set(n.ify));
    if (n.skew != 0.0)
        x = Sub(x, Mul(Set(n.skew), y));
    z = Mul(Sub(z, Set(n.qcx)), Set(n.iqfx));
    UndoDistortion(x, y, lens);
    Lanes out;
    Store(x, out.x);
    Store(y, out.y);
    Store(z, out.z);
    for (int lane = 0; lane < BLOCK; ++lane)
        if (mask[lane] != 0)
            p[lane] = Pixel(out.x[lane], out.y[lane], out.z[lane]);
}

bool Available()
{
    static const bool available = __builtin_cpu_supports("avx");
    return available;
}

} // namespace avx
#endif

// The pixels the block kernels take at a time (0: no block kernels on this processor).
int BlockSize()
{
#if defined(__x86_64__)
    return avx::Available() ? avx::BLOCK : 0;
#else
    return 0;
#endif
}

// No measured pixel among `count`.
bool NoneMeasured(const unsigned char* mask, int count)
{
    for (int i = 0; i < count; ++i)
        if (mask[i] != 0)
            return false;
    return true;
}

void TriangulateBlock(const double* R, const double* t, const double* k, unsigned int repetitions, const Pixel* xpp,
                      const unsigned char* mask, Point3d* points)
{
#if defined(__x86_64__)
    avx::TriangulateBlock(R, t, k, repetitions, xpp, mask, points);
#endif
}

void NormaliseBlock(const Normaliser& normalise, const double* k, Pixel* p, const unsigned char* mask)
{
#if defined(__x86_64__)
    avx::NormaliseBlock(normalise, k, p, mask);
#endif
}

} // namespace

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

void Triangulation::NormalizePixelandPorjectorLines(cv::Mat xpp, const cv::Mat& mask,
                                                    const SCalibrationParameterBlock& camera,
                                                    const SCalibrationParameterBlock& projector, int noDistortion)
{
    const Normaliser normalise(camera, projector);
    const Coefficients lens(camera);
    const int nonZero = noDistortion != 0 ? 0 : lens.NonZero();
    Pixel* p = xpp.ptr<Pixel>();
    const std::uint8_t* m = mask.ptr<std::uint8_t>();
    const int pixels = static_cast<int>(xpp.total());
    if (nonZero == 0) {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < pixels; ++i)
            normalise(p[i]);
    } else if (nonZero == 1 && lens.k[0] != 0.0) {
#pragma omp parallel for schedule(static)
        for (int i = 0; i < pixels; ++i) {
            normalise(p[i]);
            CompDistortion(p[i], lens.k);
        }
    } else {
        // Any other lens, a single coefficient other than k1 included, takes the full model.
        const int block = BlockSize();
        const int blocks = block > 0 ? pixels / block : 0;
#pragma omp parallel for schedule(static)
        for (int b = 0; b < blocks; ++b)
            if (!NoneMeasured(m + block * b, block))
                NormaliseBlock(normalise, lens.k, p + block * b, m + block * b);
#pragma omp parallel for schedule(static)
        for (int i = block * blocks; i < pixels; ++i) {
            if (m[i] == 0)
                continue;
            normalise(p[i]);
            UndoDistortion(p[i].x, p[i].y, lens.k);
        }
    }
}

unsigned int Triangulation::Compute3d_N_Range(const ComputeParams& params, Pixel* xpp, const unsigned char* mask,
                                              Point3d* points, long long count, const Options& options)
{
    const double* R = params.R;
    const double* t = params.t;
    const Coefficients projectorLens(*params.projector);
    unsigned int valid = 0;
    // Counts the run's triangulated points (z > 0), then hands the run to the correction.
    const auto counted = [&](Point3d* run, const unsigned char* runMask, long long length) {
        for (long long lane = 0; lane < length; ++lane)
            if (runMask[lane] != 0 && run[lane].z > 0.0f)
                ++valid;
        if (options.correction)
            options.correction(run, runMask, length, valid);
    };
    // Whole blocks take the block kernel, the rest the scalar loop.
    const int block = options.projectorDistortion && options.repetitions > 0 ? BlockSize() : 0;
    long long i = 0;
    for (; block > 0 && i + block <= count; i += block) {
        if (NoneMeasured(mask + i, block))
            continue;
        TriangulateBlock(R, t, projectorLens.k, options.repetitions, xpp + i, mask + i, points + i);
        counted(points + i, mask + i, block);
    }
    const long long tail = i;
    for (; i < count; ++i) {
        if (mask[i] == 0)
            continue;
        const double z0 = xpp[i].z;
        Point3d& point = points[i];
        for (unsigned int rep = 0; rep < options.repetitions; ++rep) {
            const double xc = xpp[i].x, yc = xpp[i].y, zp = xpp[i].z;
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
                UndoDistortion(x, y, projectorLens.k);
                xpp[i].z = x;
            }
            point = Point3d{X, Y, Zf, 0.0f};
        }
    }
    counted(points + tail, mask + tail, count - tail);
    return valid;
}

unsigned int Triangulation::Compute3d_N(const ComputeParams& params, cv::Mat& xpp, const cv::Mat& mask, Point3d* points,
                                        unsigned int threads, const Options& options)
{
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
