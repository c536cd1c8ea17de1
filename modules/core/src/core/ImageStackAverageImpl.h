#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "qor/IImageStackAverage.h"

namespace qor {

class ImageStackImpl;

// Sums the frames of the stacks added in 32-bit integers (12-bit data counted times 16) and
// hands out their rounded means.
class QOR_API ImageStackAverageImpl : public IImageStackAverage {
public:
    // The 32-bit sums hold this many full-scale 16-bit stacks without overflowing.
    static constexpr std::uint32_t kMaxStacks = 32768;

    ImageStackAverageImpl();

    // Needs a plain stack (an empty pointer or a multi-exposure stack throws ExceptionImpl).
    void Add(const IImageStackPtr& stack) override;
    void Clear() override;
    IImageStackPtr Get() const override;

    // Throws ExceptionImpl when the stack's frame count, bits per pixel or size differ from the first.
    void ValidateStack(const ImageStackImpl& stack) const;
    void AddStack(const ImageStackImpl& stack);
    std::uint32_t StacksAdded() const { return stacksAdded_; }

private:
    std::vector<cv::Mat> sums_;
    std::uint32_t stacksAdded_ = 0;
    std::uint32_t bpp_ = 0;
    std::uint32_t serial_ = 0;
};

} // namespace qor
