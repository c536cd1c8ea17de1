/*
 * Renders what a camera sees when a projector throws gray-code and fringe patterns on a scene. The
 * constructor lays out the stripes; Geometry then traces one ray per pixel and stores what stays
 * the same between frames, such as points, shading, stripe and phase; RenderFrame turns that into
 * one frame by asking PatternShare how bright the pattern is at each pixel. Frame 0 is fully lit,
 * the gray-code planes start at frame 2 and the fringes at frame 12. The methods after
 * construction are const, so the noise state is passed in by the caller.
 */
#include "sim/StackRenderer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace sim {
namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double STRIPE_WIDTH = 4.0;   // projector coordinate units per gray-code stripe
constexpr double FRINGE_PERIOD = 16.0; // projector coordinate units per fringe period
constexpr int FIRST_GRAY_FRAME = 2;
constexpr int FIRST_FRINGE_FRAME = 12;

// Each binary bit is the XOR of the gray bits at and above it, which the shifts accumulate: gray
// 110 gives 110 ^ 011 ^ 001 = 100.
std::uint32_t GrayToBinary(std::uint32_t gray)
{
    std::uint32_t binary = 0;
    for (; gray != 0; gray >>= 1)
        binary ^= gray;
    return binary;
}

// The five-coefficient lens model (k1, k2, p1, p2, k3) applied to normalised coordinates.
cv::Vec2d Distort(const qor::SCalibrationParameterBlock& k, const cv::Vec2d& p)
{
    const double x = p[0], y = p[1], r2 = x * x + y * y;
    const double radial = 1.0 + k.k1 * r2 + k.k2 * r2 * r2 + k.k3 * r2 * r2 * r2;
    return {x * radial + 2.0 * k.p1 * x * y + k.p2 * (r2 + 2.0 * x * x),
            y * radial + k.p1 * (r2 + 2.0 * y * y) + 2.0 * k.p2 * x * y};
}

// Undistorted normalised coordinates of distorted ones. A lens with only k1 follows the
// sensor's one-coefficient model, whose correction is closed-form; any other lens follows the
// five-coefficient model, inverted here to full precision.
cv::Vec2d Undistort(const qor::SCalibrationParameterBlock& k, const cv::Vec2d& distorted)
{
    const bool none = k.k1 == 0 && k.k2 == 0 && k.p1 == 0 && k.p2 == 0 && k.k3 == 0;
    if (none)
        return distorted;
    if (k.k2 == 0 && k.p1 == 0 && k.p2 == 0 && k.k3 == 0) {
        const double r2 = distorted.dot(distorted);
        const double f = r2 / (k.k1 * r2 + 1.0) * k.k1 + 1.0;
        return distorted / f;
    }
    cv::Vec2d p = distorted;
    // Fixed-point iteration: the guess is distorted again and its error added back until a step is
    // below 1e-15. After 100 rounds the last guess is returned as it is.
    for (int i = 0; i < 100; ++i) {
        const cv::Vec2d next = p + (distorted - Distort(k, p));
        if (cv::norm(next - p) < 1e-15)
            return next;
        p = next;
    }
    return p;
}

double FullScale(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Mono8:
        return 255.0;
    case PixelFormat::Mono12Packed:
        return 4095.0;
    case PixelFormat::Mono16:
        break;
    }
    return 65535.0;
}

// Two 12-bit pixels p0, p1 in three bytes: p0 >> 4, (p0 & 15) << 4 | (p1 & 15), p1 >> 4.
cv::Mat Pack12Bit(const cv::Mat& values)
{
    // With p0 = 0xABC and p1 = 0x123 the bytes are AB, C3, 12. A last odd column would be left
    // out, so callers ensure an even width.
    cv::Mat packed(values.rows, values.cols / 2 * 3, CV_8U);
    for (int r = 0; r < values.rows; ++r) {
        const std::uint16_t* in = values.ptr<std::uint16_t>(r);
        std::uint8_t* out = packed.ptr<std::uint8_t>(r);
        for (int c = 0; c + 1 < values.cols; c += 2, out += 3) {
            out[0] = static_cast<std::uint8_t>(in[c] >> 4);
            out[1] = static_cast<std::uint8_t>(((in[c] & 15) << 4) | (in[c + 1] & 15));
            out[2] = static_cast<std::uint8_t>(in[c + 1] >> 4);
        }
    }
    return packed;
}

void CheckOptions(const RenderOptions& o)
{
    if (o.width < 2 || o.height < 1)
        throw std::invalid_argument("image size too small");
    if (o.format == PixelFormat::Mono12Packed && o.width % 2 != 0)
        throw std::invalid_argument("12-bit packed frames need an even width");
    if (o.frameCount != 16 && o.frameCount != 28)
        throw std::invalid_argument("a stack has 16 or 28 frames");
    if (o.patternMode != 2 && o.patternMode != 3)
        throw std::invalid_argument("pattern mode must be 2 or 3");
    if (o.codeVariant < 0 || o.codeVariant > 2)
        throw std::invalid_argument("code variant must be 0, 1 or 2");
}

} // namespace

StackRenderer::StackRenderer(const qor::CalibrationDataImpl& calibration, const RenderOptions& options)
    : calibration_(calibration), options_(options)
{
    CheckOptions(options_);
    planes_ = options_.patternMode == 2 ? 8 : 9;
    BuildStripes();
}

// Finds, for every stripe, the code the sensor decodes and the projector coordinates onto which
// its phase unwrapping maps that code; then places the stripes (4 units wide, in stripe order)
// so that each lies as deep inside its own window as possible. The fringe phase follows from
// the unwrapping: z = psi' * 8 / pi + base - 0.5 with base the code rounded up to even.
void StackRenderer::BuildStripes()
{
    static const int SIGNS[] = {1, -1, -1};
    static const int ADDENDS[] = {0, 911, 1919};
    const int sign = SIGNS[options_.codeVariant], addend = ADDENDS[options_.codeVariant];
    direction_ = sign;

    const int count = 1 << planes_;
    stripes_.assign(count, Stripe{});
    int phaseClass = -1;
    double edgeLow = -std::numeric_limits<double>::infinity(), edgeHigh = -edgeLow;
    for (int b = 0; b < count; ++b) {
        Stripe& stripe = stripes_[b];
        stripe.gray = static_cast<std::uint32_t>(b ^ (b >> 1));
        // Appending two zero bits to the gray code repeats the last bit of b, so table is 4b for
        // even b and 4b + 3 for odd b: 0, 7, 8, 15 for the first four stripes.
        const int table = static_cast<int>(GrayToBinary(stripe.gray << 2));
        const int value = sign * table + addend;
        // Falling variants can run out of codes: 911 - table turns negative from stripe 228 on,
        // and StripeAt treats those stripes as unlit.
        stripe.usable = value >= 0;
        stripe.code = static_cast<std::uint16_t>(std::max(value, 0) + options_.gcOffset);
        if (!stripe.usable)
            continue;
        const double base = stripe.code < 65535 ? 2.0 * ((stripe.code + 1) >> 1) : 65536.0;
        const bool lastBit = (stripe.gray & 1) != 0;
        // Example for variant 0 and offset 0: stripe 0 has base 0 and window start 7.5 - 4 / pi =
        // 6.23; stripe 1 has code 7, base 8 and window start 11.5.
        const double low = lastBit ? PI / 2 : PI - 0.5;
        stripe.windowLow = base - 0.5 + low * 8.0 / PI;
        stripe.windowHigh = stripe.windowLow + FRINGE_PERIOD;

        const int stripeClass = (static_cast<int>(base) + (lastBit ? 8 : 0)) % 16;
        // One phaseOrigin_ serves all stripes, so their classes must agree. An offset of 1 gives
        // stripe 0 base 2 and class 2 but stripe 1 base 8 and class 0, which throws.
        if (phaseClass >= 0 && stripeClass != phaseClass)
            throw std::invalid_argument("the gray-code offset must be even");
        phaseClass = stripeClass;

        // Stripe b covers [edge + 4b, edge + 4b + 4) or (edge - 4b - 4, edge - 4b].
        const double lowEdge =
            sign > 0 ? stripe.windowLow - STRIPE_WIDTH * b : stripe.windowLow + STRIPE_WIDTH * (b + 1);
        // Each stripe allows the first edge a range 12 units long, the 16 of its window less its
        // own 4. Intersecting the ranges for variant 0 and offset 0 leaves 10.23 to 15.5, so
        // firstEdge_ becomes 12.86.
        edgeLow = std::max(edgeLow, lowEdge);
        edgeHigh = std::min(edgeHigh, lowEdge + FRINGE_PERIOD - STRIPE_WIDTH);
    }
    if (phaseClass < 0 || edgeLow > edgeHigh)
        throw std::invalid_argument("no stripe placement decodes these codes");
    firstEdge_ = (edgeLow + edgeHigh) / 2;
    phaseOrigin_ = phaseClass - 0.5;

    int usable = 0;
    // Usable stripes form an unbroken run from stripe 0, since table grows with b and the codes
    // steadily rise or fall.
    while (usable < count && stripes_[usable].usable)
        ++usable;
    const double span = STRIPE_WIDTH * usable;
    firstColumn_ = sign > 0 ? firstEdge_ : firstEdge_ - span;
    lastColumn_ = sign > 0 ? firstEdge_ + span : firstEdge_;
}

int StackRenderer::StripeAt(double column) const
{
    // The negated form also rejects a NaN column. With direction -1, stripe 0 lies just below
    // firstEdge_ and the numbers grow towards lower columns.
    if (!(column > firstColumn_ && column < lastColumn_))
        return -1;
    const double offset = direction_ > 0 ? column - firstEdge_ : firstEdge_ - column;
    const int b = static_cast<int>(std::floor(offset / STRIPE_WIDTH));
    if (b < 0 || b >= static_cast<int>(stripes_.size()) || !stripes_[b].usable)
        return -1;
    return b;
}

double StackRenderer::PhaseAt(double column) const
{
    // fmod keeps the sign of its first operand, hence the correction below. The phase falls from
    // pi at phaseOrigin_ towards -pi over one period of 16 units; 4 units into it the phase is pi
    // / 2.
    double psi = std::fmod(column - phaseOrigin_, FRINGE_PERIOD);
    if (psi < 0)
        psi += FRINGE_PERIOD;
    return PI - psi * PI / 8.0;
}

cv::Vec3d StackRenderer::ViewingRay(double column, double row) const
{
    const qor::SCalibrationParameterBlock& c = calibration_.camera;
    // The sensor numbers pixels from 1.
    cv::Vec2d p((column + 1.0 - c.cx) / c.fx, (row + 1.0 - c.cy) / c.fy);
    // Skew is removed before the lens distortion. The ray returned has z = 1, so a hit's distance
    // along it equals its depth.
    p[0] -= c.skew * p[1];
    const cv::Vec2d u = Undistort(c, p);
    return {u[0], u[1], 1.0};
}

RenderedStack StackRenderer::Render(const Scene& scene) const
{
    RenderedStack out = Geometry(scene);
    NoiseSource noise(options_.seed);
    out.frames.reserve(options_.frameCount);
    for (int f = 0; f < options_.frameCount; ++f)
        out.frames.push_back(RenderFrame(out, f, FrameLight{}, options_.format, noise));
    return out;
}

RenderedStack StackRenderer::Geometry(const Scene& scene) const
{
    const int rows = options_.height, cols = options_.width;
    const double* R = calibration_.R;
    const double* t = calibration_.t;
    const qor::SCalibrationParameterBlock& q = calibration_.projector;
    // Projector centre in camera coordinates: -R^T t.
    const cv::Vec3d projectorCentre(-(R[0] * t[0] + R[3] * t[1] + R[6] * t[2]),
                                    -(R[1] * t[0] + R[4] * t[1] + R[7] * t[2]),
                                    -(R[2] * t[0] + R[5] * t[1] + R[8] * t[2]));

    RenderedStack out;
    out.points.create(rows, cols, CV_32FC3);
    // NaN marks pixels whose ray meets nothing; they keep albedo 1 and lit 0, so they show ambient
    // light alone.
    out.points.setTo(cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()));
    out.lit = cv::Mat::zeros(rows, cols, CV_8U);
    out.projectorColumn.create(rows, cols, CV_64F);
    out.projectorColumn.setTo(std::numeric_limits<double>::quiet_NaN());
    out.codes = cv::Mat::zeros(rows, cols, CV_16U);
    out.phase = cv::Mat::zeros(rows, cols, CV_32F);
    out.gray = cv::Mat::zeros(rows, cols, CV_32S);
    out.albedo = cv::Mat::ones(rows, cols, CV_32F);
    out.shading = cv::Mat::ones(rows, cols, CV_32F);

    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const cv::Vec3d ray = ViewingRay(c, r);
            Scene::Hit surface;
            if (!scene.Intersect(cv::Vec3d(0, 0, 0), ray, 0.0, surface))
                continue;
            const cv::Vec3d P = ray * surface.distance;
            out.points.at<cv::Vec3f>(r, c) = cv::Vec3f(P);
            out.albedo.at<float>(r, c) = static_cast<float>(surface.albedo);

            const cv::Vec3d Pp(R[0] * P[0] + R[1] * P[1] + R[2] * P[2] + t[0],
                               R[3] * P[0] + R[4] * P[1] + R[5] * P[2] + t[1],
                               R[6] * P[0] + R[7] * P[1] + R[8] * P[2] + t[2]);
            // Points level with or behind the projector get no pattern; dividing by a negative
            // depth would mirror them into its image.
            if (Pp[2] <= 0)
                continue;
            const cv::Vec2d d = Distort(q, cv::Vec2d(Pp[0] / Pp[2], Pp[1] / Pp[2]));
            const double column = q.fx * d[0] + q.cx, projectorRow = q.fy * d[1] + q.cy;
            const int b = StripeAt(column);
            if (b < 0 || projectorRow < 0 || projectorRow > 2 * q.cy)
                continue;
            double hit = 0;
            // The direction is not normalised, so parameter 1 is P itself and a smaller hit lies
            // between projector and P. The 1e-7 margin keeps the surface from shadowing itself.
            if (scene.Intersect(projectorCentre, P - projectorCentre, 1e-9, hit) && hit < 1.0 - 1e-7)
                continue; // in the shadow of another part of the scene

            out.lit.at<std::uint8_t>(r, c) = 1;
            out.projectorColumn.at<double>(r, c) = column;
            out.codes.at<std::uint16_t>(r, c) = stripes_[b].code;
            out.phase.at<float>(r, c) = static_cast<float>(PhaseAt(column));
            out.gray.at<int>(r, c) = static_cast<int>(stripes_[b].gray);
            if (options_.shading) // Lambert: the cosine of the projector's light on the surface
                out.shading.at<float>(r, c) =
                    static_cast<float>(std::max(0.0, surface.normal.dot(cv::normalize(projectorCentre - P))));
        }
    }
    return out;
}

double StackRenderer::PatternShare(const RenderedStack& geometry, int index, int row, int column) const
{
    if (geometry.lit.at<std::uint8_t>(row, column) == 0)
        return 0.0;
    const int plane = index - FIRST_GRAY_FRAME;
    if (index == 0)
        return 1.0;
    // The highest bit comes first: with 8 planes, frame 2 shows bit 7 and frame 9 shows bit 0.
    // Frame 1 and the frames between the last plane and frame 12 fall through to dark.
    if (plane >= 0 && plane < planes_)
        return (geometry.gray.at<int>(row, column) >> (planes_ - 1 - plane)) & 1;
    if (index >= FIRST_FRINGE_FRAME) {
        // The steps cover one full turn: pi / 2 each with 16 frames, pi / 8 with 28.
        const double shift = 2.0 * PI * (index - FIRST_FRINGE_FRAME) / (options_.frameCount - FIRST_FRINGE_FRAME);
        return 0.5 + 0.5 * std::cos(geometry.phase.at<float>(row, column) - shift);
    }
    return 0.0;
}

cv::Mat StackRenderer::RenderFrame(const RenderedStack& geometry, int index, const FrameLight& light,
                                   PixelFormat format, NoiseSource& noise) const
{
    const int rows = options_.height, cols = options_.width;
    const double fullScale = FullScale(format), scale = fullScale * light.brightness;
    // The pattern loses the fraction fading with every frame, while the ambient light stays
    // constant.
    const double projected = options_.amplitude * std::pow(1.0 - options_.fading, index) * light.projector;
    const double deviation = options_.noise * fullScale;
    cv::Mat values(rows, cols, CV_16U);
    for (int r = 0; r < rows; ++r) {
        const float* albedo = geometry.albedo.ptr<float>(r);
        const float* shading = geometry.shading.ptr<float>(r);
        std::uint16_t* out = values.ptr<std::uint16_t>(r);
        for (int c = 0; c < cols; ++c) {
            const double share = PatternShare(geometry, index, r, c) * shading[c];
            double value = (options_.ambient + projected * share) * albedo[c] * scale;
            // Noise is added after the brightness and scales with the format's range alone. The
            // clamp below then keeps the rounded value within the format.
            if (options_.noise > 0)
                value += noise.normal(noise.generator) * deviation;
            out[c] = static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0, fullScale)));
        }
    }
    if (format == PixelFormat::Mono8)
        values.convertTo(values, CV_8U);
    else if (format == PixelFormat::Mono12Packed)
        values = Pack12Bit(values);
    return values;
}

} // namespace sim
