#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/StackFileHeader.h"
#include "qor/IImageStack.h"

namespace qor {

class FrameImpl;

// A plain image stack. The producer sets the frame count and serial, then pushes the frames one
// by one; every push converts its frame to a matrix on a thread of its own (the push of the last
// frame on the pushing thread), and the conversion that completes the count orders the matrices
// by time stamp (stable: equal stamps keep their push order) and makes the stack ready. The push
// of the last frame returns once every conversion has finished its work.
class QOR_API ImageStackImpl : public IImageStack {
public:
    // One converted frame: its time stamp and its matrix.
    struct MatFrame {
        std::int64_t timestamp = 0;
        cv::Mat mat;
    };

    ImageStackImpl();
    // A deep copy of the frames and matrices (waiting for conversions in progress).
    ImageStackImpl(const ImageStackImpl& other);
    ImageStackImpl& operator=(const ImageStackImpl&) = delete;
    // Joins conversions still running.
    ~ImageStackImpl() override;

    // Sets the expected frame count; another count than before empties the stack.
    void SetFramesRequired(std::uint32_t n);
    std::uint32_t FramesRequired() const { return framesRequired_; }
    void SetSerial(std::uint32_t serial) { header_.serial = serial; }
    // Appends the frame and starts its conversion (12-bit data scaled by 16). A push beyond the
    // expected count, of an empty pointer or of a frame that is not a library frame kind is
    // refused with ExceptionImpl before anything changes.
    void Push(const IFramePtr& frame);
    // The same, scaling 12-bit data only when scale12To16 is set (off keeps 0..4095).
    void Push(const IFramePtr& frame, bool scale12To16);
    // Empties the stack (joining conversions) and keeps its frame count, header and sorted flag.
    void Clear();
    // A fresh matrix of frame i of the frame list, 12-bit data scaled by 16.
    cv::Mat GetMat(std::uint32_t i) const;
    bool IsReady() const;
    // Bound of the GetReadyMat and Clone waits (10 s by default).
    void SetReadyTimeout(std::chrono::milliseconds timeout) { readyTimeout_ = timeout; }
    // Refuses the headerless stack layout of old versions, recognised by its length alone.
    static void ValidateVersion(std::uint64_t fileLength);

    std::uint32_t Size() const override { return static_cast<std::uint32_t>(frames_.size()); }
    IFramePtr Frame(std::uint32_t i) const override { return frames_.at(i); }
    std::uint32_t BPP() const override { return header_.bpp; }
    std::uint32_t Width() const override { return header_.width; }
    std::uint32_t Height() const override { return header_.height; }
    std::uint32_t Serial() const override { return header_.serial; }
    void Load(const std::string& path) override;
    void Load(std::ifstream& in) override;
    void Save(const std::string& path) const override;
    void Save(std::ofstream& out) const override;
    IImageStackPtr Clone() const override;
    // Waits until the stack is ready (at most the ready time-out, then ExceptionImpl); an index
    // not below the frame count throws std::out_of_range.
    cv::Mat GetReadyMat(std::uint32_t i) const override;
    void SetStackSorted() override { sorted_ = true; }
    void SortStack() override;

private:
    void StartConversion(const IFramePtr& frame, bool scale12To16);
    void Convert(std::size_t k, std::shared_ptr<const FrameImpl> frame, bool scale12To16);
    void JoinConversions();
    // Waits (at most the ready time-out) until the conversions of the pushed frames are counted.
    bool WaitForConversions(std::unique_lock<std::mutex>& lock) const;
    // Replaces the content by frames over the given buffers, which the frames take over.
    void Refill(const StackFileHeader& header, std::vector<std::unique_ptr<unsigned char[]>>& buffers);
    void WriteFrames(std::ostream& out) const;
    static std::vector<std::unique_ptr<unsigned char[]>> ReadFrames(std::istream& in, std::uint64_t count,
                                                                    std::uint64_t frameBytes);

    std::vector<IFramePtr> frames_;
    std::vector<MatFrame> matFrames_;
    StackFileHeader header_; // the frames' height, width and bpp, and the sensor serial
    std::uint32_t framesRequired_ = 0;
    std::uint32_t convertedCount_ = 0;
    bool ready_ = false;
    bool sorted_ = false;
    std::string conversionError_;
    std::vector<std::thread> threads_;
    mutable std::mutex mutex_;
    mutable std::condition_variable converted_;
    std::chrono::milliseconds readyTimeout_{10000};
};

} // namespace qor
