#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/StackFileHeader.h"
#include "qor/IImageStack.h"

namespace qor {

// Merges one image stack per exposure (frames pushed unscaled: 12-bit values 0..4095) into one
// stack of 16-bit frames: every pixel is the weighted mean of its values over the exposures,
// weighted by how well exposed the stack's first frame is there and by the inverse exposure
// factor, times 16. Calling order: Clear, SetStacksRequired, setAcquisitionParams, then one
// PushStack per exposure; the push that completes the count makes the stack ready.
class QOR_API HdrImageStackImpl : public IImageStack {
public:
    HdrImageStackImpl();

    // Starts a new merge: drops the stacks, the exposure parameters and the sums. Pushes are
    // ignored until setAcquisitionParams is given again.
    void Clear();
    // The number of exposures to merge; more than the parameters given invalidates them.
    void SetStacksRequired(std::uint8_t n);
    // Exposure times (integers) and gains in decibels (floats) as texts, one per expected stack;
    // lists too short leave the parameters invalid. Conversion errors pass out (std::stoi, stof).
    void setAcquisitionParams(const std::vector<std::string>& exposures, const std::vector<std::string>& gains);
    // Merges one exposure's stack and returns when that merge is done. Ignored while the
    // parameters are invalid; a stack beyond the required count, after the merge is complete, of
    // another geometry than the first, or without 16-bit matrices throws ExceptionImpl.
    void PushStack(IImageStackPtr stack);

    bool IsReady() const;
    std::uint32_t StacksPushed() const { return stacksPushed_; }
    const std::vector<IImageStackPtr>& Stacks() const { return stacks_; }
    const std::vector<float>& ExposureFactors() const { return exposureFactors_; }
    float MaxFactor() const { return maxFactor_; }
    // Weight of a 12-bit value in the merge.
    float Weight(std::uint16_t value) const { return weights_[value < 4096 ? value : 4095]; }
    // Bound of the GetReadyMat wait (1 s by default).
    void SetReadyTimeout(std::chrono::milliseconds timeout) { readyTimeout_ = timeout; }

    std::uint32_t Size() const override { return framesPerStack_; }
    IFramePtr Frame(std::uint32_t) const override { return IFramePtr(); }
    std::uint32_t BPP() const override { return header_.bpp; }
    std::uint32_t Width() const override { return header_.width; }
    std::uint32_t Height() const override { return header_.height; }
    std::uint32_t Serial() const override { return header_.serial; }
    // Reads a ".hdrstack" file by its full name; damaged files are refused with ExceptionImpl.
    void Load(const std::string& path) override;
    // True when the file starts as a ".hdrstack" file does: stack and frame counts, a frame header
    // and a first plain stack of that frame size holding that many frames. A plain stack file
    // starts with its own header and never passes.
    static bool IsMultiExposureFile(const std::string& path);
    void Load(std::ifstream& in) override;
    // Writes path + ".hdrstack"; a stack that is not merged is refused with ExceptionImpl.
    void Save(const std::string& path) const override;
    void Save(std::ofstream& out) const override;
    IImageStackPtr Clone() const override { return IImageStackPtr(); }
    // Merged frame i; before the merge is complete it waits at most the ready time-out and then
    // answers the sums as they are. No frame i throws std::out_of_range.
    cv::Mat GetReadyMat(std::uint32_t i) const override;
    void SetStackSorted() override {}
    void SortStack() override {}

private:
    void CheckPushedStack(const IImageStack& stack) const;
    void Accumulate(std::size_t k, const std::vector<cv::Mat>& mats);
    void Finalise();
    void LoadFrom(std::ifstream& in, const std::string& source);
    void CheckSaveable() const;

    std::vector<IImageStackPtr> stacks_;
    std::vector<std::uint32_t> exposureTimes_;
    std::vector<float> gains_;
    std::vector<float> exposureFactors_;
    std::vector<cv::Mat> mergedFrames_;
    cv::Mat weightSum_;
    float maxFactor_ = 0.0f;
    StackFileHeader header_;
    mutable std::mutex mutex_;
    mutable std::condition_variable merged_;
    std::uint8_t stacksRequired_ = 0;
    std::uint8_t stacksPushed_ = 0;
    std::uint8_t framesPerStack_ = 0;
    std::uint8_t stacksMerged_ = 0;
    bool paramsSet_ = false;
    bool ready_ = false;
    std::array<float, 4096> weights_;
    std::chrono::milliseconds readyTimeout_{1000};
};

} // namespace qor
