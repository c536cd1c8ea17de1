#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "qor/Export.h"
#include "qor/IFrame.h"
#include "qor/Instance.h"

namespace qor {

class IImageStack;
using IImageStackPtr = std::shared_ptr<IImageStack>;

// The frames of one acquisition of the pattern sequence, with a ready-to-use matrix per frame.
class QOR_API IImageStack : public Instance {
public:
    // Number of frames.
    virtual std::uint32_t Size() const = 0;
    // The stack's own frame i (no pixel copy); i not below Size() throws std::out_of_range.
    virtual IFramePtr Frame(std::uint32_t i) const = 0;
    // Bits per pixel (8, 12 or 16), width, height and sensor serial, the same for every frame.
    virtual std::uint32_t BPP() const = 0;
    virtual std::uint32_t Width() const = 0;
    virtual std::uint32_t Height() const = 0;
    virtual std::uint32_t Serial() const = 0;
    // Reads a stack file, or the stream form at the stream's position.
    virtual void Load(const std::string& path) = 0;
    virtual void Load(std::ifstream& in) = 0;
    // Writes a stack file (replacing it), or the stream form at the stream's position.
    virtual void Save(const std::string& path) const = 0;
    virtual void Save(std::ofstream& out) const = 0;
    // An independent deep copy.
    virtual IImageStackPtr Clone() const = 0;
    // The matrix of frame i once every frame is converted; it shares its pixels with the stack.
    virtual cv::Mat GetReadyMat(std::uint32_t i) const = 0;
    // The frames arrive in their final order: no time-stamp sort of the matrices.
    virtual void SetStackSorted() = 0;
    // Orders the frame list by time stamp.
    virtual void SortStack() = 0;
};

} // namespace qor
