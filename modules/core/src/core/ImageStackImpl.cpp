/*
 * Keeps the pushed frames and, beside them, a matrix converted from each, and reads and writes the
 * raw frames as files or streams. A push goes through StartConversion to Convert, on a worker
 * thread or the caller's own; Convert stores into matFrames_, and GetReadyMat waits for the
 * completed count. mutex_ guards the matrices, the converted count, the ready flag and the error
 * text, while frames_, header_ and the thread list change without it, so pushing, clearing and
 * loading belong on one thread at a time. Loading reads and checks its input first, then replays
 * it as pushes in Refill.
 */
#include "core/ImageStackImpl.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "core/ExceptionImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/system_logger.h"

namespace qor {

namespace {

// The length of the headerless stack files of old versions.
constexpr std::uint64_t kDeprecatedStackLength = 129024000;

FlyCapture2::PixelFormat PixelFormatOfBpp(std::uint32_t bpp)
{
    switch (bpp) {
    case 8:
        return FlyCapture2::PIXEL_FORMAT_RAW8;
    case 16:
        return FlyCapture2::PIXEL_FORMAT_RAW16;
    default:
        return FlyCapture2::PIXEL_FORMAT_RAW12;
    }
}

ExceptionImpl InvalidStack(const std::string& source, const std::string& reason)
{
    return ExceptionImpl("Invalid image stack " + source + ": " + reason);
}

} // namespace

ImageStackImpl::ImageStackImpl() = default;

ImageStackImpl::ImageStackImpl(const ImageStackImpl& other) : IImageStack(other)
{
    std::unique_lock<std::mutex> lock(other.mutex_);
    // Conversions in progress write into the matrices: wait for those of the pushed frames.
    other.WaitForConversions(lock);
    for (const IFramePtr& frame : other.frames_)
        frames_.push_back(frame->Clone());
    // Copies of a cv::Mat share their pixels, so each matrix is cloned to make the new stack
    // independent.
    for (const MatFrame& entry : other.matFrames_)
        matFrames_.push_back({entry.timestamp, entry.mat.clone()});
    header_ = other.header_;
    framesRequired_ = other.framesRequired_;
    convertedCount_ = other.convertedCount_;
    ready_ = other.ready_;
    sorted_ = other.sorted_;
    conversionError_ = other.conversionError_;
    readyTimeout_ = other.readyTimeout_;
}

ImageStackImpl::~ImageStackImpl()
{
    // The threads run on this object, and destroying a std::thread that is still joinable ends the
    // process.
    JoinConversions();
}

void ImageStackImpl::ValidateVersion(std::uint64_t fileLength)
{
    if (fileLength == kDeprecatedStackLength)
        throw ExceptionImpl(DeprecatedImageStack);
}

void ImageStackImpl::SetFramesRequired(std::uint32_t n)
{
    // The same count returns early and keeps the frames; starting over with it takes a Clear.
    if (n == framesRequired_)
        return;
    // Running conversions compare their count with framesRequired_, so they must end before it
    // changes.
    JoinConversions();
    framesRequired_ = n;
    Clear();
    threads_.reserve(n);
}

void ImageStackImpl::Clear()
{
    // Joined before the lock is taken: a conversion needs mutex_ to store its result, so joining
    // under the lock would deadlock.
    JoinConversions();
    frames_.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    matFrames_.assign(framesRequired_, MatFrame());
    convertedCount_ = 0;
    ready_ = false;
    conversionError_.clear();
}

void ImageStackImpl::JoinConversions()
{
    for (std::thread& thread : threads_) {
        if (thread.joinable())
            thread.join();
    }
    threads_.clear();
}

void ImageStackImpl::Push(const IFramePtr& frame)
{
    StartConversion(frame, true);
}

void ImageStackImpl::Push(const IFramePtr& frame, bool scale12To16)
{
    StartConversion(frame, scale12To16);
}

void ImageStackImpl::StartConversion(const IFramePtr& frame, bool scale12To16)
{
    auto libraryFrame = std::dynamic_pointer_cast<const FrameImpl>(frame);
    if (!libraryFrame)
        throw ExceptionImpl(frame ? "Cannot push a frame of an unknown kind into an image stack"
                                  : "Cannot push an empty frame into an image stack");
    if (frames_.size() >= framesRequired_)
        throw ExceptionImpl("Cannot push more frames than the image stack expects (" + std::to_string(framesRequired_) +
                            ")");

    frames_.push_back(frame);
    if (frames_.size() == 1) {
        header_.width = frame->GetWidth();
        header_.height = frame->GetHeight();
        header_.bpp = frame->GetBitsPerPixel();
    }
    const std::size_t k = frames_.size() - 1;
    if (frames_.size() < framesRequired_) {
        threads_.emplace_back(&ImageStackImpl::Convert, this, k, std::move(libraryFrame), scale12To16);
        return;
    }
    // The push of the last frame waits for every conversion anyway: it converts its own frame
    // itself, sparing a thread start and a wake-up, and returns once every conversion has been
    // counted. The threads, whose work is done then, are joined by the next Clear, new frame
    // count or Load, or by the destructor: their exits cost the completion no time.
    Convert(k, std::move(libraryFrame), scale12To16);
    std::unique_lock<std::mutex> lock(mutex_);
    // On a time-out the join waits without a bound; the lock is released first because the
    // conversions still need it.
    if (!WaitForConversions(lock)) {
        lock.unlock();
        JoinConversions();
    }
}

bool ImageStackImpl::WaitForConversions(std::unique_lock<std::mutex>& lock) const
{
    // Counts against the frames pushed, not those expected: with 2 of 28 pushed it waits for 2,
    // where waiting for 28 would run into the time-out.
    return converted_.wait_for(lock, readyTimeout_, [this] { return convertedCount_ >= frames_.size(); });
}

// Converts outside the lock so that conversions run in parallel, then stores the result in slot k
// under it. An exception leaving a thread's function would end the process, so it is caught and
// kept as text. A failed frame is counted as well, with an empty matrix, so waiters are still
// released; GetReadyMat then reports the first error for whichever frame is asked for.
void ImageStackImpl::Convert(std::size_t k, std::shared_ptr<const FrameImpl> frame, bool scale12To16)
{
    cv::Mat mat;
    std::string error;
    try {
        mat = frame->GetMat(scale12To16);
    } catch (const std::exception& e) {
        error = "Cannot convert frame " + std::to_string(k) + " of an image stack: " + e.what();
        SystemLogger::getInstance().writeLogFormat(LOG_ERROR, "%s", error.c_str());
    }

    std::lock_guard<std::mutex> lock(mutex_);
    matFrames_[k] = {static_cast<std::int64_t>(frame->GetTimeStamp()), mat};
    if (!error.empty() && conversionError_.empty())
        conversionError_ = error;
    // Sorting waits for the last count because it moves the slots that k refers to. Stamps 30, 10,
    // 20 become 10, 20, 30, so GetReadyMat(0) is the second frame pushed while Frame(0) is still
    // the first.
    if (++convertedCount_ == framesRequired_) {
        if (!sorted_)
            std::stable_sort(matFrames_.begin(), matFrames_.end(),
                             [](const MatFrame& a, const MatFrame& b) { return a.timestamp < b.timestamp; });
        ready_ = true;
    }
    // Notified on each count, not just the last, since WaitForConversions may be waiting for fewer
    // frames than expected.
    converted_.notify_all();
}

bool ImageStackImpl::IsReady() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
}

cv::Mat ImageStackImpl::GetReadyMat(std::uint32_t i) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The slots exist once the count is set, so an index can be valid before its frame is pushed;
    // the call then waits.
    if (i >= matFrames_.size())
        throw std::out_of_range("Image stack has no frame " + std::to_string(i));
    if (!converted_.wait_for(lock, readyTimeout_, [this] { return ready_; }))
        throw ExceptionImpl("Image stack is not ready: " + std::to_string(convertedCount_) + " of " +
                            std::to_string(framesRequired_) + " frames converted");
    if (!conversionError_.empty())
        throw ExceptionImpl(conversionError_);
    return matFrames_[i].mat;
}

cv::Mat ImageStackImpl::GetMat(std::uint32_t i) const
{
    // Converts anew in frame order, without waiting for the stack to be ready; the cast holds
    // because a push admits just FrameImpl.
    return dynamic_cast<const FrameImpl&>(*frames_.at(i)).GetMat(true);
}

// Orders the frames, and with them what Save writes. The matrices stay as they are, and running
// conversions are not disturbed, as they hold their own frame and slot.
void ImageStackImpl::SortStack()
{
    std::stable_sort(frames_.begin(), frames_.end(),
                     [](const IFramePtr& a, const IFramePtr& b) { return a->GetTimeStamp() < b->GetTimeStamp(); });
}

IImageStackPtr ImageStackImpl::Clone() const
{
    return std::make_shared<ImageStackImpl>(*this);
}

void ImageStackImpl::WriteFrames(std::ostream& out) const
{
    for (const IFramePtr& frame : frames_) {
        const std::uint32_t bytes = frame->GetDataSize();
        if (bytes == 0)
            throw ExceptionImpl("Image stack buffer is empty");
        std::vector<char> buffer(bytes, 0);
        frame->GetDataBufferCopy(buffer.data());
        out.write(buffer.data(), bytes);
        if (!out)
            throw ExceptionImpl("Failed to write data to the file");
    }
}

void ImageStackImpl::Save(const std::string& path) const
{
    // No count is written: Load derives it from the file length.
    SaveStackFile(path, [this](std::ofstream& out) {
        header_.Write(out);
        WriteFrames(out);
    });
}

void ImageStackImpl::Save(std::ofstream& out) const
{
    header_.Write(out);
    // The count lets the stack sit inside a longer stream, whose length cannot tell where the
    // stack ends.
    WriteU32(out, Size());
    WriteFrames(out);
}

std::vector<std::unique_ptr<unsigned char[]>> ImageStackImpl::ReadFrames(std::istream& in, std::uint64_t count,
                                                                         std::uint64_t frameBytes)
{
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    // With the room reserved, emplace_back cannot fail between the allocation and the buffer's
    // ownership.
    buffers.reserve(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        buffers.emplace_back(new unsigned char[frameBytes]);
        if (!ReadBytes(in, buffers.back().get(), frameBytes))
            throw std::invalid_argument("frame " + std::to_string(k) + " ends early");
    }
    return buffers;
}

void ImageStackImpl::Load(const std::string& path)
{
    std::ifstream in = OpenStackFile(path);
    const std::uint64_t length = RemainingBytes(in);
    ValidateVersion(length);

    StackFileHeader header;
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    try {
        if (!header.Read(in))
            throw std::invalid_argument("the file is shorter than its header");
        const std::uint64_t pixelBytes = length - StackFileHeader::kBytes;
        if (pixelBytes > 0) {
            header.CheckFrameLayout();
            // With frames of 1000 bytes, 3000 pixel bytes are three frames and 3500 are refused.
            if (pixelBytes % header.FrameBytes() != 0)
                throw std::invalid_argument("its length does not hold whole frames of " +
                                            std::to_string(header.FrameBytes()) + " bytes");
            if (pixelBytes / header.FrameBytes() > UINT32_MAX)
                throw std::invalid_argument("it holds too many frames");
            buffers = ReadFrames(in, pixelBytes / header.FrameBytes(), header.FrameBytes());
        }
    } catch (const std::invalid_argument& e) {
        throw InvalidStack("file " + path, e.what());
    }
    Refill(header, buffers);
}

void ImageStackImpl::Load(std::ifstream& in)
{
    StackFileHeader header;
    std::uint32_t count = 0;
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    try {
        if (!header.Read(in) || !ReadU32(in, count))
            throw std::invalid_argument("the stream ends inside the header");
        if (count > 0) {
            header.CheckFrameLayout();
            // Dividing avoids an overflow of count times frame size, and an impossible count is
            // refused before any pixel buffer is allocated.
            if (RemainingBytes(in) / header.FrameBytes() < count)
                throw std::invalid_argument(std::to_string(count) + " frames of " +
                                            std::to_string(header.FrameBytes()) + " bytes do not fit the stream");
            buffers = ReadFrames(in, count, header.FrameBytes());
        }
    } catch (const std::invalid_argument& e) {
        throw InvalidStack("stream", e.what());
    }
    Refill(header, buffers);
}

// Sets the count directly because SetFramesRequired would keep the old frames when the count is
// unchanged. The pushes rewrite width, height and bits per pixel but leave the serial from the
// header, and the last one completes the stack.
void ImageStackImpl::Refill(const StackFileHeader& header, std::vector<std::unique_ptr<unsigned char[]>>& buffers)
{
    JoinConversions();
    header_ = header;
    framesRequired_ = static_cast<std::uint32_t>(buffers.size());
    Clear();
    threads_.reserve(buffers.size());
    const FlyCapture2::PixelFormat format = PixelFormatOfBpp(header.bpp);
    for (auto& buffer : buffers) {
        // The frame takes the buffer over as soon as it is constructed.
        unsigned char* data = buffer.release();
        Push(std::make_shared<FrameFlyCapImpl>(header.width, header.height, format, data));
    }
}

} // namespace qor
