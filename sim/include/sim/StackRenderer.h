#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "settings/CalibrationDataImpl.h"
#include "sim/Scene.h"

namespace sim {

// Pixel data of the rendered frames as the camera delivers them.
enum class PixelFormat {
    Mono8,        // CV_8U, width x height
    Mono12Packed, // CV_8U, width * 3 / 2 bytes per row: two 12-bit pixels in three bytes
    Mono16,       // CV_16U, width x height
};

struct RenderOptions {
    int width = 320;
    int height = 256;
    int frameCount = 16; // 16 (four fringe frames) or 28 (sixteen fringe frames)
    PixelFormat format = PixelFormat::Mono16;
    int patternMode = 2;    // 2: eight gray-code frames, 3: nine
    int codeVariant = 1;    // 0, 1 or 2: how the sensor numbers its stripes
    int gcOffset = 0;       // gray-code offset the sensor's reconstruction adds (an even number)
    double ambient = 0.02;  // light in every frame, as a fraction of full scale
    double amplitude = 0.8; // projector light on a lit surface, as a fraction of full scale
    double noise = 0.0;     // standard deviation of the added noise, as a fraction of full scale
    unsigned int seed = 1;  // seed of the noise
    double fading = 0.0;    // fraction of the projector light lost from one frame to the next
    bool shading = false;   // projector light falls with the cosine between surface normal and projector
};

// How one frame is exposed, relative to the light the options describe.
struct FrameLight {
    double brightness = 1.0; // the camera's response: exposure time and gain against the reference
    double projector = 1.0;  // the projector's light: LED power against the reference, 0 with the LED off
};

// The noise of a run of frames, from its seed.
struct NoiseSource {
    explicit NoiseSource(unsigned int seed) : generator(seed) {}
    std::mt19937 generator;
    std::normal_distribution<double> normal; // mean 0, deviation 1
};

// One recorded stack and what the sensor should measure in it.
struct RenderedStack {
    std::vector<cv::Mat> frames; // bright, dark, gray-code frames, unused positions, fringe frames
    cv::Mat points;              // CV_32FC3: surface point seen by each pixel (camera frame, mm), NaN for none
    cv::Mat lit;                 // CV_8U: 1 where the projector lights the pixel's surface point
    cv::Mat projectorColumn;     // CV_64F: projector coordinate (stripe units) of lit pixels, NaN elsewhere
    cv::Mat codes;               // CV_16U: gray code of lit pixels after code variant and offset, 0 elsewhere
    cv::Mat phase;               // CV_32F: wrapped fringe phase of lit pixels in (-pi, pi], 0 elsewhere
    cv::Mat gray;                // CV_32S: gray code the projector shows on lit pixels, 0 elsewhere
    cv::Mat albedo;              // CV_32F: albedo of the pixel's surface, 1 where the pixel sees none
    cv::Mat shading;             // CV_32F: share of the projector light a lit surface sends back (1 unshaded)
};

// Renders the exact image stack a sensor with the given calibration records of a scene: the
// projector shows the bright and dark images, the gray-code stripes and the phase-shifted
// fringes, coded so that the sensor's decoding gives back each lit point's projector coordinate.
// Pure computation: no files, no global state.
class StackRenderer {
public:
    // Throws std::invalid_argument for options the sensor cannot record.
    StackRenderer(const qor::CalibrationDataImpl& calibration, const RenderOptions& options);

    // The whole stack at the options' light, with what the sensor should measure.
    RenderedStack Render(const Scene& scene) const;
    // What the sensor should measure, and what frames are rendered from: a stack without frames.
    RenderedStack Geometry(const Scene& scene) const;
    // Frame `index` of the stack of a scene's geometry, in a pixel format, clipped at its full
    // scale; the noise (when the options ask for it) comes from the source.
    cv::Mat RenderFrame(const RenderedStack& geometry, int index, const FrameLight& light, PixelFormat format,
                        NoiseSource& noise) const;

    // Range of projector coordinates the pattern codes without ambiguity.
    double FirstColumn() const { return firstColumn_; }
    double LastColumn() const { return lastColumn_; }

    // Camera pixel (0-based column and row) to its viewing ray (Z component 1).
    cv::Vec3d ViewingRay(double column, double row) const;

private:
    struct Stripe {
        std::uint32_t gray = 0; // gray code the projector shows for the stripe
        std::uint16_t code = 0; // code the sensor decodes (variant and offset applied)
        bool usable = false;    // the decoded code is not clamped
        double windowLow = 0.0; // projector coordinates the phase unwrapping maps onto this code
        double windowHigh = 0.0;
    };

    void BuildStripes();
    // Index of the stripe that covers a projector coordinate, -1 outside the coded range.
    int StripeAt(double column) const;
    // Fringe phase (wrapped) at a projector coordinate.
    double PhaseAt(double column) const;
    // Share of the projector's light that frame `index` puts on a lit pixel.
    double PatternShare(const RenderedStack& geometry, int index, int row, int column) const;

    qor::CalibrationDataImpl calibration_;
    RenderOptions options_;
    int planes_ = 8;
    std::vector<Stripe> stripes_;
    int direction_ = 1;        // +1: stripe numbers grow with the projector coordinate, -1: they fall
    double firstEdge_ = 0.0;   // projector coordinate of stripe 0's edge
    double phaseOrigin_ = 0.0; // projector coordinate where the unwrapped fringe phase is 0
    double firstColumn_ = 0.0, lastColumn_ = 0.0;
};

} // namespace sim
