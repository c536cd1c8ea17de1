#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace qor {

// Phase of the shifted fringe frames and its unwrapping with the gray code into one projector
// coordinate per measured pixel.
class Phase {
public:
    static constexpr int FIRST_FRINGE_FRAME = 12;

    // Number of fringe frames of a stack: 4 in a 16-frame stack, 16 in a 28-frame stack, else 0.
    static int FringeCount(std::size_t stackSize);

    // Fills the sine and cosine tables of the 16 phase steps.
    Phase();

    // Box-blurs every fringe frame (positions 12 on) with a kernelSize x kernelSize kernel; each
    // blurred frame is a new image, so frames shared with the caller's stack stay as they are.
    // Kernel sizes below 1 leave the frames unchanged.
    static void PhaseImagePreFilter(std::vector<cv::Mat>& frames, int kernelSize);

    // The wrapped phase (CV_32F, in [-pi, pi]) of every pixel inside the mask, 0 elsewhere.
    cv::Mat AddPhase16(const std::vector<cv::Mat>& frames, const cv::Mat& mask) const;
    // The same into `phase`, whose memory is kept when it already has the size and type.
    void AddPhase16(const std::vector<cv::Mat>& frames, const cv::Mat& mask, cv::Mat& phase) const;

    // Unwraps the phase with the GC image and the last bit plane into the XPP image (CV_64FC3:
    // camera column and row of the source pixel, both counted from 1, and the projector
    // coordinate) for the pixels inside the mask. The phase image then holds pi - phase there.
    // With avoidNegativeSlopes, a pixel leaves the mask when its row-major successor is outside
    // the mask or does not have a larger projector coordinate (the last pixel stays).
    static void AddPhaseSerialC2(const cv::Mat& lastPlane, const cv::Mat& gc, unsigned int resizeFactor,
                                 bool avoidNegativeSlopes, cv::Mat& mask, cv::Mat& phase, cv::Mat& xpp);

    const float* Sine() const { return sin_; }
    const float* Cosine() const { return cos_; }

private:
    float sin_[16];
    float cos_[16];
};

} // namespace qor
