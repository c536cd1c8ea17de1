/*
 * Merges several image stacks, taken with different exposures and gains, into one stack of 16-bit
 * frames by a weighted mean per pixel. The number of stacks is set first, then the exposure and
 * gain lists, then the stacks are pushed in the order of those lists. Each push adds to float
 * sums, and the last one divides them, marks the result ready and wakes the readers waiting in
 * GetReadyMat. Loading a file replaces the stacks and merged frames and makes them ready at once.
 * mutex_ guards the merged frames and the ready flag while they are accumulated, finished or read.
 */
#include "core/HdrImageStackImpl.h"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "core/ExceptionImpl.h"
#include "core/ImageStackImpl.h"
#include "core/RegularFile.h"
#include "core/system_logger.h"

namespace qor {

namespace {

// Below this many pixels a team of threads costs more than it saves.
constexpr std::int64_t PARALLEL_MIN_PIXELS = 1 << 16;

ExceptionImpl InvalidHdrStack(const std::string& source, const std::string& reason)
{
    return ExceptionImpl("Invalid multi-exposure image stack " + source + ": " + reason);
}

} // namespace

// Builds the weight of each 12-bit value. Below 2048 it rises along a parabola, as 2048 squared is
// 2 to the 22nd: value 0 weighs 0, value 1024 weighs 1 - 0.25 = 0.75. Values from 2048 to 4094
// weigh 1. The top value 4095 gets the tiny weight of value 1, about 0.001, so a saturated pixel
// hardly counts beside a usable one, yet still yields a result when it is saturated in every
// stack.
HdrImageStackImpl::HdrImageStackImpl()
{
    for (int v = 0; v < 2048; ++v)
        weights_[v] = static_cast<float>(1.0 - double(v - 2048) * double(v - 2048) * std::ldexp(1.0, -22));
    for (int v = 2048; v < 4095; ++v)
        weights_[v] = 1.0f;
    weights_[4095] = weights_[1];
}

// Returns to the state before the first push, but stacksRequired_ survives, so
// setAcquisitionParams alone is enough to start the next merge.
void HdrImageStackImpl::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    stacks_.clear();
    exposureTimes_.clear();
    gains_.clear();
    exposureFactors_.clear();
    mergedFrames_.clear();
    weightSum_.release();
    stacksPushed_ = 0;
    stacksMerged_ = 0;
    maxFactor_ = 0.0f;
    ready_ = false;
    paramsSet_ = false; // the exposure lists are gone: no push may merge before new parameters
}

void HdrImageStackImpl::SetStacksRequired(std::uint8_t n)
{
    stacksRequired_ = n;
    // Raising the count from 3 to 4 with lists of 3 would let the fourth push read past the
    // exposure factors, so new parameters are needed first.
    if (n > exposureTimes_.size() || n > gains_.size())
        paramsSet_ = false;
}

void HdrImageStackImpl::setAcquisitionParams(const std::vector<std::string>& exposures,
                                             const std::vector<std::string>& gains)
{
    maxFactor_ = 0.0f;
    paramsSet_ = false; // stays invalid should a text fail to convert
    const std::size_t n = stacksRequired_;
    // Lists longer than the required count are accepted and their tail is ignored. Lists that are
    // too short leave the parameters unset, and later pushes then do nothing.
    if (n > exposures.size() || n > gains.size()) {
        SystemLogger::getInstance().writeLogFormat(LOG_DEBUG, "Entered exp Params Set false");
        return;
    }
    exposureTimes_.resize(n);
    gains_.resize(n);
    exposureFactors_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        exposureTimes_[k] = static_cast<std::uint32_t>(std::stoi(exposures[k]));
        gains_[k] = std::stof(gains[k]);
        // The gain counts as decibels of amplitude: an exposure of 1000 with gain 20 gives 1000 *
        // 10 = 10000, with gain 0 it stays 1000.
        const float factor =
            static_cast<float>(double(float(exposureTimes_[k])) * std::pow(10.0, double(gains_[k] / 20.0f)));
        exposureFactors_[k] = factor;
        // Accumulate divides the greatest factor by each stack's own, so all of them must be known
        // before the first push.
        if (k == 0 || factor > maxFactor_)
            maxFactor_ = factor;
    }
    paramsSet_ = true;
}

void HdrImageStackImpl::CheckPushedStack(const IImageStack& stack) const
{
    // Once the result is ready, by merging or loading, further stacks are refused until Clear.
    if (ready_ || stacksPushed_ >= stacksRequired_)
        throw ExceptionImpl("Cannot push more stacks than the multi-exposure stack expects (" +
                            std::to_string(stacksRequired_) + ")");
    // The frame count is kept in one byte, in memory and in the file, hence the limit of 255.
    if (stack.Size() == 0 || stack.Size() > 255)
        throw ExceptionImpl("Cannot merge an image stack of " + std::to_string(stack.Size()) + " frames");
    // The first stack sets the layout, so there is nothing to compare it with.
    if (stacksPushed_ > 0 &&
        (stack.Size() != framesPerStack_ || stack.Width() != header_.width || stack.Height() != header_.height))
        throw ExceptionImpl("Cannot merge an image stack of another frame count or size than the first");
}

void HdrImageStackImpl::PushStack(IImageStackPtr stack)
{
    // Without valid parameters a push is ignored silently; no exception tells the caller.
    if (!paramsSet_)
        return;
    if (!stack)
        throw ExceptionImpl("Cannot merge an empty image stack");
    CheckPushedStack(*stack);

    // The matrices are read in place; GetReadyMat waits until the stack is converted.
    std::vector<cv::Mat> mats;
    for (std::uint32_t i = 0; i < stack->Size(); ++i) {
        mats.push_back(stack->GetReadyMat(i));
        const cv::Mat& mat = mats.back();
        // Accumulate walks each matrix as one flat array of 16-bit values, so type, size and
        // continuity are checked here. All checks come before the first change of state, so a
        // refused stack leaves the merge as it was.
        if (mat.type() != CV_16UC1 || std::uint32_t(mat.cols) != stack->Width() ||
            std::uint32_t(mat.rows) != stack->Height() || !mat.isContinuous())
            throw ExceptionImpl("Cannot merge an image stack without 16-bit matrices of its size");
    }

    // The index before counting up selects this stack's exposure factor.
    const std::size_t k = stacksPushed_;
    // The source stack is kept because Save writes it along with the merged frames.
    stacks_.push_back(stack);
    ++stacksPushed_;
    if (stacksPushed_ == 1) {
        header_.width = stack->Width();
        header_.height = stack->Height();
        header_.bpp = stack->BPP();
        framesPerStack_ = static_cast<std::uint8_t>(stack->Size());
        // This lock ends with the block; Accumulate locks the same mutex, which is not recursive,
        // so holding it across that call would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        mergedFrames_.clear();
        for (std::uint8_t i = 0; i < framesPerStack_; ++i)
            mergedFrames_.push_back(cv::Mat::zeros(int(header_.height), int(header_.width), CV_32F));
        weightSum_ = cv::Mat::zeros(int(header_.height), int(header_.width), CV_32F);
    }
    Accumulate(k, mats);
}

void HdrImageStackImpl::Accumulate(std::size_t k, const std::vector<cv::Mat>& mats)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The stack with the greatest factor gets 1 and the others count more: with factors 1000 and
    // 4000 the first stack is multiplied by 4.
    const float stackFactor = maxFactor_ / exposureFactors_[k];
    const std::int64_t pixels = std::int64_t(header_.width) * header_.height;
    // The weight comes from frame 0 of the stack and applies to all its frames. Each frame is thus
    // merged in the same proportions at a given pixel, and one weight sum serves them all.
    const auto* first = mats[0].ptr<std::uint16_t>();
    auto* weightSum = weightSum_.ptr<float>();
#pragma omp parallel for schedule(static) if (pixels >= PARALLEL_MIN_PIXELS)
    // Each step touches only the sums of its own pixel, so the threads need no locking among
    // themselves.
    for (std::int64_t p = 0; p < pixels; ++p) {
        // Values beyond the 12-bit range (stacks pushed scaled, 16-bit stacks) take the weight of 4095.
        const float w = stackFactor * Weight(first[p]);
        weightSum[p] += w;
        for (std::size_t i = 0; i < mats.size(); ++i)
            mergedFrames_[i].ptr<float>()[p] += float(mats[i].ptr<std::uint16_t>()[p]) * w;
    }
    // The lock is still held here, and Finalise relies on that instead of locking again.
    if (++stacksMerged_ == stacksRequired_)
        Finalise();
}

void HdrImageStackImpl::Finalise()
{
    const int frames = int(mergedFrames_.size());
    const std::int64_t pixels = std::int64_t(header_.width) * header_.height;
    const auto* weightSum = weightSum_.ptr<float>();
#pragma omp parallel for schedule(static) if (frames * pixels >= PARALLEL_MIN_PIXELS)
    for (int i = 0; i < frames; ++i) {
        cv::Mat merged(mergedFrames_[i].size(), CV_16U);
        const auto* sum = mergedFrames_[i].ptr<float>();
        auto* out = merged.ptr<std::uint16_t>();
        // Two stacks with values 800 and 2400 and weights 3 and 1 sum to 4800 over 4, a mean of
        // 1200, written as 19200. The factor 16 spreads 12-bit values over 16 bits, and the cast
        // rounds and clamps at 65535. A pixel whose weights are all zero becomes 0 instead of
        // dividing by zero.
        for (std::int64_t p = 0; p < pixels; ++p)
            out[p] = weightSum[p] == 0.0f ? 0 : cv::saturate_cast<std::uint16_t>(16.0f * sum[p] / weightSum[p]);
        mergedFrames_[i] = merged;
    }
    // Set only after every frame has changed from float sums to 16-bit values. Waiting readers can
    // go on once the caller releases the lock.
    ready_ = true;
    merged_.notify_all();
}

bool HdrImageStackImpl::IsReady() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
}

cv::Mat HdrImageStackImpl::GetReadyMat(std::uint32_t i) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Before the first push there are no frames, so any index throws at once instead of waiting.
    if (i >= mergedFrames_.size())
        throw std::out_of_range("Multi-exposure image stack has no frame " + std::to_string(i));
    // Waiting releases the mutex, which lets the remaining pushes finish the merge.
    merged_.wait_for(lock, readyTimeout_, [this] { return ready_; });
    return mergedFrames_[i];
}

void HdrImageStackImpl::CheckSaveable() const
{
    if (!IsReady())
        throw ExceptionImpl("Cannot save a multi-exposure image stack before its merge is complete");
}

void HdrImageStackImpl::Save(const std::string& path) const
{
    // An unfinished merge is refused before any file is opened for it.
    CheckSaveable();
    SaveStackFile(path + ".hdrstack", [this](std::ofstream& out) { Save(out); });
}

// Writes two count bytes, the header, the source stacks and then the merged frames as bare rows of
// two bytes per pixel. LoadFrom reads in the same order, so the two must change together.
void HdrImageStackImpl::Save(std::ofstream& out) const
{
    CheckSaveable();
    WriteU8(out, stacksPushed_);
    WriteU8(out, framesPerStack_);
    header_.Write(out);
    for (const IImageStackPtr& stack : stacks_)
        stack->Save(out);
    for (const cv::Mat& frame : mergedFrames_) {
        for (int row = 0; row < frame.rows; ++row)
            out.write(frame.ptr<char>(row), std::streamsize(frame.cols) * 2);
    }
    // A failed write leaves the stream in a failed state, so one check at the end covers all of
    // them.
    if (!out)
        throw ExceptionImpl("Failed to write data to the file");
}

void HdrImageStackImpl::Load(const std::string& path)
{
    std::ifstream in = OpenStackFile(path);
    LoadFrom(in, "file " + path);
}

// Recognises the format without reading pixels: the header of the first inner stack must follow
// directly and agree with the outer one in width, height and frame count. A header with an invalid
// layout means false, not an error.
bool HdrImageStackImpl::IsMultiExposureFile(const std::string& path)
{
    std::ifstream in = OpenRegularFile(path);
    std::uint8_t stackCount = 0, frameCount = 0;
    StackFileHeader header, first;
    std::uint32_t firstCount = 0;
    if (!ReadU8(in, stackCount) || !ReadU8(in, frameCount) || !header.Read(in) || !first.Read(in) ||
        !ReadU32(in, firstCount))
        return false;
    try {
        header.CheckFrameLayout();
        first.CheckFrameLayout();
    } catch (const std::invalid_argument&) {
        return false;
    }
    return stackCount > 0 && first.width == header.width && first.height == header.height && firstCount == frameCount;
}

void HdrImageStackImpl::Load(std::ifstream& in)
{
    LoadFrom(in, "stream");
}

// Reads everything into locals and swaps it in under the lock at the end, so a file that fails
// half way leaves this object unchanged.
void HdrImageStackImpl::LoadFrom(std::ifstream& in, const std::string& source)
{
    std::uint8_t stackCount = 0, frameCount = 0;
    StackFileHeader header;
    std::vector<IImageStackPtr> stacks;
    std::vector<cv::Mat> frames;
    try {
        if (!ReadU8(in, stackCount) || !ReadU8(in, frameCount) || !header.Read(in))
            throw std::invalid_argument("it ends inside the header");
        // With no merged frames the header's size is not used for any allocation below, so its
        // layout is not checked.
        if (frameCount > 0)
            header.CheckFrameLayout();
        for (std::uint8_t s = 0; s < stackCount; ++s) {
            auto stack = std::make_shared<ImageStackImpl>();
            stack->Load(in);
            stacks.push_back(stack);
        }
        const std::uint64_t frameBytes = std::uint64_t(header.width) * header.height * 2;
        // Three frames of 1280 x 1024 need 3 * 2621440 bytes; a file that promises more than it
        // holds fails here, before memory is taken for the frames. The count is tested first, so a
        // zero size without frames is never divided by.
        if (frameCount > 0 && RemainingBytes(in) / frameBytes < frameCount)
            throw std::invalid_argument(std::to_string(frameCount) + " merged frames do not fit the rest");
        for (std::uint8_t i = 0; i < frameCount; ++i) {
            frames.emplace_back(int(header.height), int(header.width), CV_16U);
            if (!ReadBytes(in, frames.back().data, frameBytes))
                throw std::invalid_argument("merged frame " + std::to_string(i) + " ends early");
        }
    } catch (const std::invalid_argument& e) {
        // Both kinds of error leave as one exception type that names the source.
        throw InvalidHdrStack(source, e.what());
    } catch (const ExceptionImpl& e) {
        throw InvalidHdrStack(source, e.description());
    }

    std::lock_guard<std::mutex> lock(mutex_);
    stacks_ = std::move(stacks);
    stacksPushed_ = stackCount;
    framesPerStack_ = frameCount;
    header_ = header;
    mergedFrames_ = std::move(frames);
    // A loaded stack counts as merged, so it can be read and saved straight away.
    ready_ = true;
    merged_.notify_all();
}

} // namespace qor
