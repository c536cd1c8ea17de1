#include "reconstruction/Triangulation.h"

#include <atomic>
#include <memory>
#include <vector>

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
#pragma omp parallel for schedule(static)
        for (int i = 0; i < pixels; ++i) {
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
    for (long long i = 0; i < count; ++i) {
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
        if (point.z > 0.0f) {
            ++valid;
            if (options.correction)
                options.correction(point, valid);
        }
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
