/*
 * Adds up stacks frame by frame and divides the sums by the number of stacks. The first stack
 * sizes the sums and supplies the bits per pixel that later stacks must match and the serial the
 * result carries. An accepted stack goes on to AddStack; Get builds a new stack and leaves the
 * sums alone, so adding can continue afterwards. Nothing here is locked.
 */
#include "core/ImageStackAverageImpl.h"

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/ImageStackImpl.h"

namespace qor {

ImageStackAverageImpl::ImageStackAverageImpl()
{
    Clear();
}

void ImageStackAverageImpl::Clear()
{
    stacksAdded_ = 0;
    sums_.clear();
}

void ImageStackAverageImpl::Add(const IImageStackPtr& stack)
{
    const auto* plain = dynamic_cast<const ImageStackImpl*>(stack.get());
    if (plain == nullptr)
        throw ExceptionImpl("Failed to add a stack: not a plain image stack");
    if (stacksAdded_ >= kMaxStacks)
        throw ExceptionImpl("Failed to add a stack: at most " + std::to_string(kMaxStacks) + " stacks can be averaged");
    // Empty sums mark the first stack, so after Clear a stack of another geometry is accepted.
    if (sums_.empty()) {
        for (std::uint32_t i = 0; i < plain->Size(); ++i)
            sums_.push_back(cv::Mat::zeros(int(plain->Height()), int(plain->Width()), CV_32S));
        bpp_ = plain->BPP();
        serial_ = plain->Serial();
    } else {
        ValidateStack(*plain);
    }
    AddStack(*plain);
}

void ImageStackAverageImpl::ValidateStack(const ImageStackImpl& stack) const
{
    if (stack.Size() != sums_.size())
        throw ExceptionImpl("Failed to add a stack: frames count mismatch");
    if (stack.BPP() != bpp_)
        throw ExceptionImpl("Failed to add a stack: Bit-per-pixel mismatch");
    if (int(stack.Width()) != sums_[0].cols || int(stack.Height()) != sums_[0].rows)
        throw ExceptionImpl("Failed to add a stack: Dimmensions mismatch");
}

void ImageStackAverageImpl::AddStack(const ImageStackImpl& stack)
{
    // Every frame is converted before any sum changes, so a failing frame leaves the sums as they were.
    std::vector<cv::Mat> frames(sums_.size());
    for (std::size_t i = 0; i < sums_.size(); ++i) {
        stack.GetMat(static_cast<std::uint32_t>(i)).convertTo(frames[i], CV_32S);
        // ValidateStack sees the stack's width and height, which a push takes from the first
        // frame; this catches a later frame of another size.
        if (frames[i].size() != sums_[i].size())
            throw ExceptionImpl("Failed to add a stack: Dimmensions mismatch");
    }
    for (std::size_t i = 0; i < sums_.size(); ++i)
        sums_[i] += frames[i];
    ++stacksAdded_;
}

IImageStackPtr ImageStackAverageImpl::Get() const
{
    if (sums_.empty())
        throw ExceptionImpl("Failed to get an averaged image stack: no frames");
    auto stack = std::make_shared<ImageStackImpl>();
    // The averaged frames all carry the stamp 0: keep GetReadyMat(i) equal to averaged frame i.
    stack->SetStackSorted();
    // A new stack expects no frames and refuses pushes until the count is set.
    stack->SetFramesRequired(static_cast<std::uint32_t>(sums_.size()));
    for (const cv::Mat& sum : sums_) {
        cv::Mat mean, mean16;
        // Rounds to the nearest integer while still in 32 bits: values 100, 101 and 101 sum to
        // 302, and 302 / 3 = 100.67 becomes 101.
        sum.convertTo(mean, CV_32S, 1.0 / double(stacksAdded_));
        mean.convertTo(mean16, CV_16U);
        stack->Push(std::make_shared<FrameCVImpl>(mean16));
    }
    stack->SetSerial(serial_);
    return stack;
}

} // namespace qor
