#include "reconstruction/Triangulation.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "reconstruction/ScopedWorker.h"

namespace qor {
namespace {

using Pixel = cv::Point3_<double>;
constexpr int UNDISTORT_ITERATIONS = 5;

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
// Four pixels at a time with AVX: the same IEEE operations in the same order as the scalar code
// (no fused multiply-add), so every lane gives exactly the scalar result.
namespace avx {

#define QOR_AVX __attribute__((target("avx")))
using V = __m256d;

struct Lens {
    V k0, k1, k2, k3, k4, twoK2, twoK3;
    QOR_AVX explicit Lens(const double* k)
        : k0(_mm256_set1_pd(k[0])), k1(_mm256_set1_pd(k[1])), k2(_mm256_set1_pd(k[2])), k3(_mm256_set1_pd(k[3])),
          k4(_mm256_set1_pd(k[4])), twoK2(_mm256_set1_pd(2.0 * k[2])), twoK3(_mm256_set1_pd(2.0 * k[3]))
    {
    }
};

QOR_AVX inline V Add(V a, V b)
{
    return _mm256_add_pd(a, b);
}
QOR_AVX inline V Sub(V a, V b)
{
    return _mm256_sub_pd(a, b);
}
QOR_AVX inline V Mul(V a, V b)
{
    return _mm256_mul_pd(a, b);
}
QOR_AVX inline V Div(V a, V b)
{
    return _mm256_div_pd(a, b);
}
QOR_AVX inline V Set(double value)
{
    return _mm256_set1_pd(value);
}
// Rounded to float and widened back, as a float variable read in double arithmetic.
QOR_AVX inline V ThroughFloat(V a)
{
    return _mm256_cvtps_pd(_mm256_cvtpd_ps(a));
}

// UndoDistortion on four pixels.
QOR_AVX inline void UndoDistortion(V& x, V& y, const Lens& k)
{
    const V xd = x, yd = y, one = Set(1.0), two = Set(2.0);
    for (int i = 0; i < UNDISTORT_ITERATIONS; ++i) {
        const V r2 = Add(Mul(x, x), Mul(y, y));
        const V radial = Add(Mul(Add(Mul(Add(Mul(k.k4, r2), k.k1), r2), k.k0), r2), one);
        const V dx = Add(Mul(k.k3, Add(r2, Mul(Mul(two, x), x))), Mul(Mul(k.twoK2, x), y));
        const V dy = Add(Mul(k.k2, Add(r2, Mul(Mul(two, y), y))), Mul(Mul(k.twoK3, x), y));
        x = Div(Sub(xd, dx), radial);
        y = Div(Sub(yd, dy), radial);
    }
}

// Triangulation::ApplyDistortion on four pixels, y only.
QOR_AVX inline V DistortedY(V x, V y, const Lens& k)
{
    const V r2 = Add(Mul(x, x), Mul(y, y));
    const V radial = Add(Add(Add(Set(1.0), Mul(k.k0, r2)), Mul(Mul(k.k1, r2), r2)), Mul(Mul(Mul(k.k4, r2), r2), r2));
    return Add(Add(Mul(y, radial), Mul(k.k2, Add(r2, Mul(Mul(Set(2.0), y), y)))), Mul(Mul(k.twoK3, x), y));
}

// R[3r] X + R[3r + 1] Y + R[3r + 2] Z + t[r]: row r of the camera-to-projector transform.
QOR_AVX inline V ProjectorRow(const double* R, const double* t, int r, V X, V Y, V Z)
{
    return Add(Add(Add(Mul(Set(R[3 * r]), X), Mul(Set(R[3 * r + 1]), Y)), Mul(Set(R[3 * r + 2]), Z)), Set(t[r]));
}

struct Lanes {
    alignas(32) double x[4], y[4], z[4];
};

// Triangulates the masked pixels among first .. first + 3 (all four exist) like the scalar loop
// of Compute3d_N_Range, with the projector's lens model and at least one intersection.
QOR_AVX void Triangulate4(const double* R, const double* t, const double* k, unsigned int repetitions, const Pixel* xpp,
                          const unsigned char* mask, Point3d* points)
{
    const Lens lens(k);
    Lanes in;
    for (int lane = 0; lane < 4; ++lane) {
        // Unmeasured pixels may hold anything; they get harmless coordinates.
        const bool measured = mask[lane] != 0;
        in.x[lane] = measured ? xpp[lane].x : 0.0;
        in.y[lane] = measured ? xpp[lane].y : 0.0;
        in.z[lane] = measured ? xpp[lane].z : 0.0;
    }
    const V xc = _mm256_load_pd(in.x), yc = _mm256_load_pd(in.y), z0 = _mm256_load_pd(in.z);
    V zp = z0, X = _mm256_setzero_pd(), Y = X, Zf = X;
    for (unsigned int rep = 0; rep < repetitions; ++rep) {
        const V numerator = Sub(Set(t[0]), Mul(zp, Set(t[2])));
        const V plane = Add(Add(Mul(Set(R[6]), xc), Mul(Set(R[7]), yc)), Set(R[8]));
        const V denominator = Sub(Sub(Sub(Mul(zp, plane), Mul(Set(R[0]), xc)), Mul(Set(R[1]), yc)), Set(R[2]));
        const V Z = Div(numerator, denominator);
        X = ThroughFloat(Mul(xc, Z));
        Y = ThroughFloat(Mul(yc, Z));
        Zf = ThroughFloat(Z);
        if (rep + 1 == repetitions)
            break;
        const __m128 w = _mm256_cvtpd_ps(ProjectorRow(R, t, 2, X, Y, Zf));
        const V v = _mm256_cvtps_pd(_mm_div_ps(_mm256_cvtpd_ps(ProjectorRow(R, t, 1, X, Y, Zf)), w));
        const V u = _mm256_cvtps_pd(_mm_div_ps(_mm256_cvtpd_ps(ProjectorRow(R, t, 0, X, Y, Zf)), w));
        V x = z0, y = DistortedY(u, v, lens);
        UndoDistortion(x, y, lens);
        zp = x;
    }
    alignas(16) float outX[4], outY[4], outZ[4];
    _mm_store_ps(outX, _mm256_cvtpd_ps(X));
    _mm_store_ps(outY, _mm256_cvtpd_ps(Y));
    _mm_store_ps(outZ, _mm256_cvtpd_ps(Zf));
    for (int lane = 0; lane < 4; ++lane)
        if (mask[lane] != 0)
            points[lane] = Point3d{outX[lane], outY[lane], outZ[lane], 0.0f};
}

// The five-coefficient normalisation of NormalizePixelandPorjectorLines on four pixels; only
// the masked ones are written.
QOR_AVX void Normalise4(const Normaliser& n, const double* k, Pixel* p, const unsigned char* mask)
{
    const Lens lens(k);
    Lanes in;
    for (int lane = 0; lane < 4; ++lane) {
        const bool measured = mask[lane] != 0;
        in.x[lane] = measured ? p[lane].x : 0.0;
        in.y[lane] = measured ? p[lane].y : 0.0;
        in.z[lane] = measured ? p[lane].z : 0.0;
    }
    V x = Mul(Sub(_mm256_load_pd(in.x), Set(n.cx)), Set(n.ifx));
    V y = Mul(Sub(_mm256_load_pd(in.y), Set(n.cy)), Set(n.ify));
    if (n.skew != 0.0)
        x = Sub(x, Mul(Set(n.skew), y));
    const V z = Mul(Sub(_mm256_load_pd(in.z), Set(n.qcx)), Set(n.iqfx));
    UndoDistortion(x, y, lens);
    Lanes out;
    _mm256_store_pd(out.x, x);
    _mm256_store_pd(out.y, y);
    _mm256_store_pd(out.z, z);
    for (int lane = 0; lane < 4; ++lane)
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

// All four bytes zero: no measured pixel among four.
bool NoneMeasured(const unsigned char* mask)
{
    std::uint32_t word;
    std::memcpy(&word, mask, sizeof word);
    return word == 0;
}

// Whether the four-pixel kernels run on this processor.
bool Vectorised()
{
#if defined(__x86_64__)
    return avx::Available();
#else
    return false;
#endif
}

void TriangulateBlock(const double* R, const double* t, const double* k, unsigned int repetitions, const Pixel* xpp,
                      const unsigned char* mask, Point3d* points)
{
#if defined(__x86_64__)
    avx::Triangulate4(R, t, k, repetitions, xpp, mask, points);
#endif
}

void NormaliseBlock(const Normaliser& normalise, const double* k, Pixel* p, const unsigned char* mask)
{
#if defined(__x86_64__)
    avx::Normalise4(normalise, k, p, mask);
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
        const int blocks = Vectorised() ? pixels / 4 : 0;
#pragma omp parallel for schedule(static)
        for (int b = 0; b < blocks; ++b)
            if (!NoneMeasured(m + 4 * b))
                NormaliseBlock(normalise, lens.k, p + 4 * b, m + 4 * b);
#pragma omp parallel for schedule(static)
        for (int i = 4 * blocks; i < pixels; ++i) {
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
    const auto counted = [&](Point3d& point) {
        if (point.z > 0.0f) {
            ++valid;
            if (options.correction)
                options.correction(point, valid);
        }
    };
    // Blocks of four pixels take the vector path, the rest the scalar one.
    const bool blocks = Vectorised() && options.projectorDistortion && options.repetitions > 0;
    long long i = 0;
    for (; blocks && i + 4 <= count; i += 4) {
        if (NoneMeasured(mask + i))
            continue;
        TriangulateBlock(R, t, projectorLens.k, options.repetitions, xpp + i, mask + i, points + i);
        for (int lane = 0; lane < 4; ++lane)
            if (mask[i + lane] != 0)
                counted(points[i + lane]);
    }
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
        counted(point);
    }
    return valid;
}

unsigned int Triangulation::Compute3d_N(const ComputeParams& params, cv::Mat& xpp, const cv::Mat& mask, Point3d* points,
                                        unsigned int threads, const Options& options)
{
    if (threads == 0)
        return 0;
    const long long pixels = static_cast<long long>(xpp.total());
    const long long chunk = pixels / threads;
    std::atomic<unsigned int> valid{0};
    Pixel* p = xpp.ptr<Pixel>();
    const unsigned char* m = mask.ptr<unsigned char>();
    std::vector<std::unique_ptr<ScopedWorker>> workers;
    for (unsigned int k = 0; k < threads; ++k) {
        const long long first = k * chunk;
        const long long count = k + 1 == threads ? pixels - first : chunk;
        workers.emplace_back(new ScopedWorker([&, first, count] {
            valid += Compute3d_N_Range(params, p + first, m + first, points + first, count, options);
        }));
    }
    for (auto& worker : workers)
        worker->Join();
    return valid;
}

} // namespace qor
