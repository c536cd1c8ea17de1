#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "FlyCapture2Image.h"
#include "LinkedDevice.h"
#include "core/ExceptionImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "simcam/PixelPacking.h"

namespace qortest {

// A camera with its board, scripted: a board trigger (software, calibration or external) makes
// it deliver the frames of one stack from its own thread, as a camera SDK does, while capture
// runs. Each frame is 8 x 2 pixels of 12-bit packed data; pixel 0 holds its pattern index + 1,
// pixel 1 the number of the trigger (from 1), and its time stamp orders the patterns of one
// trigger after those of every earlier trigger.
class ScriptedCamera : public LinkedDevice {
public:
    // What the camera does on each trigger.
    struct Script {
        explicit Script(std::uint32_t framesPerTrigger = 28) : frames(framesPerTrigger) {}
        Script& InOrder() { return shuffled = false, *this; }
        Script& Drop(std::uint32_t pattern) { return dropped.insert(pattern), *this; }
        Script& HoldBack(std::uint32_t n) { return heldBack = n, *this; }
        Script& DisconnectAfter(int n) { return disconnectAfter = n, *this; }
        Script& StreamOnAcquisitionStart() { return streamOnAcquisitionStart = true, *this; }

        std::uint32_t frames;                  // frames per trigger
        bool shuffled = true;                  // delivered out of pattern order (odd indices first)
        std::set<std::uint32_t> dropped;       // pattern indices never delivered
        std::uint32_t heldBack = 0;            // the last n delivered only on DeliverHeldBack()
        int disconnectAfter = -1;              // the camera vanishes after so many frames of a trigger
        bool streamOnAcquisitionStart = false; // SetAcquisitionStart delivers one trigger's frames
    };

    static constexpr std::uint32_t kWidth = 8;
    static constexpr std::uint32_t kHeight = 2;
    static constexpr std::uint32_t kSerial = 4711;

    using Kind = qor::SerialPort::DeviceVendor;

    explicit ScriptedCamera(Kind vendor = Kind::Spinnaker, const std::string& model = "Oryx ORX-10G-51S5M")
        : LinkedDevice(vendor)
    {
        SetModelName(model);
        SetSerial(kSerial);
        // Camera-register boards take their commands as bytes through the link.
        link->onSend = [this](const Bytes& bytes) {
            if (Vendor() != Kind::FlyCapture)
                return;
            for (Command command : kWatched)
                if (bytes == qor::SerialPort::GetCommand(Kind::FlyCapture, command))
                    OnBoardCommand(command);
        };
        worker_ = std::thread([this] { DeliveryLoop(); });
    }

    ~ScriptedCamera() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    void SetScript(const Script& script)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = script;
    }

    // Queues the frames held back from earlier triggers.
    void DeliverHeldBack()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.insert(queue_.end(), heldBack_.begin(), heldBack_.end());
            heldBack_.clear();
        }
        wake_.notify_all();
    }

    // Waits (at most 5 s) until every queued frame has been delivered.
    bool WaitDelivered()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return idle_.wait_for(lock, std::chrono::seconds(5), [this] { return queue_.empty() && !delivering_; });
    }

    // No frame queued or being delivered.
    bool Idle()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.empty() && !delivering_;
    }

    bool Connected() const override
    {
        ++connectedQueries;
        return online_;
    }
    void Vanish() { online_ = false; }
    void Reappear() { online_ = true; }
    void StartCapture() override
    {
        ++startCaptures;
        SetCapturing(true);
    }
    void StopCapture() override
    {
        ++stopCaptures;
        SetCapturing(false);
    }
    void UnlockSerialPort() override { ++unlocks; }

    // The frame of a pattern of a trigger, as the camera delivers it.
    static qor::IFramePtr MakeFrame(std::uint32_t pattern, std::uint32_t trigger)
    {
        FlyCapture2::Image image(kHeight, kWidth, FlyCapture2::PIXEL_FORMAT_RAW12);
        std::vector<std::uint16_t> values(kWidth * kHeight, 0);
        values[0] = static_cast<std::uint16_t>(pattern + 1);
        values[1] = static_cast<std::uint16_t>(trigger);
        simcam::Pack12(values.data(), values.size(), image.GetData());
        FlyCapture2::ImageMetadata metadata;
        metadata.embeddedFrameCounter = trigger * 1000 + pattern;
        image.SetMetadata(metadata);
        return std::make_shared<qor::FrameFlyCapImpl>(image, false);
    }

    // Pattern index + 1 and trigger number of a converted frame (its 12-bit values scaled by `scale`).
    static std::uint32_t PatternOf(const cv::Mat& mat, unsigned scale) { return mat.at<std::uint16_t>(0, 0) / scale; }
    static std::uint32_t TriggerOf(const cv::Mat& mat, unsigned scale) { return mat.at<std::uint16_t>(0, 1) / scale; }

    mutable std::atomic<int> connectedQueries{0};
    std::atomic<int> startCaptures{0};
    std::atomic<int> stopCaptures{0};
    std::atomic<int> unlocks{0};
    std::atomic<std::uint32_t> triggers{0};
    std::atomic<std::uint32_t> delivered{0};
    // The acquisition commands the board was sent (either vendor), in order.
    std::vector<Command> boardCommands;
    // Runs on the sender's thread for each of them, before the camera acts on it.
    std::function<void(Command)> onCommand;
    // Runs on the delivery thread after each frame delivered.
    std::function<void()> onDelivered;
    // The network board fails this command as its link does.
    Command failCommand = Command::Reserved42;

protected:
    BoardReply SendNetworkCommand(Command command, const std::string& value) override
    {
        if (command == failCommand)
            throw qor::ExceptionImpl("Error in SerialPortSpin::RunAsyncSocketCommand");
        const BoardReply reply = LinkedDevice::SendNetworkCommand(command, value);
        if (std::find(std::begin(kWatched), std::end(kWatched), command) != std::end(kWatched))
            OnBoardCommand(command);
        return reply;
    }

private:
    struct Delivery {
        qor::IFramePtr frame;
        int disconnectAfter;
        std::uint32_t index; // place within its trigger's delivery
    };

    static constexpr Command kWatched[] = {Command::SetLEDOn,
                                           Command::SetLEDOff,
                                           Command::SetTriggerSoftware,
                                           Command::SetCalibrationStart,
                                           Command::SetTriggerSource,
                                           Command::SetTriggerSourceStop,
                                           Command::SetAcquisitionStart,
                                           Command::SetAcquisitionStop};

    void OnBoardCommand(Command command)
    {
        boardCommands.push_back(command);
        if (onCommand)
            onCommand(command);
        const bool trigger = command == Command::SetTriggerSoftware || command == Command::SetCalibrationStart ||
                             command == Command::SetTriggerSource;
        std::unique_lock<std::mutex> lock(mutex_);
        if (!trigger && !(command == Command::SetAcquisitionStart && script_.streamOnAcquisitionStart))
            return;
        const std::uint32_t number = ++triggers;
        std::vector<std::uint32_t> order;
        for (std::uint32_t i = 0; i < script_.frames; ++i)
            order.push_back(i);
        if (script_.shuffled)
            std::stable_partition(order.begin(), order.end(), [](std::uint32_t i) { return i % 2 == 1; });
        std::vector<Delivery> deliveries;
        for (std::uint32_t pattern : order) {
            if (!script_.dropped.count(pattern))
                deliveries.push_back({MakeFrame(pattern, number), script_.disconnectAfter,
                                      static_cast<std::uint32_t>(deliveries.size())});
        }
        const std::size_t onTime = deliveries.size() - std::min<std::size_t>(script_.heldBack, deliveries.size());
        queue_.insert(queue_.end(), deliveries.begin(), deliveries.begin() + onTime);
        heldBack_.insert(heldBack_.end(), deliveries.begin() + onTime, deliveries.end());
        lock.unlock();
        wake_.notify_all();
    }

    void DeliveryLoop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            const Delivery next = queue_.front();
            queue_.pop_front();
            delivering_ = true;
            lock.unlock();
            if (online_ && next.disconnectAfter >= 0 && next.index >= std::uint32_t(next.disconnectAfter))
                online_ = false;
            if (online_ && Capturing()) {
                DeliverFrame(next.frame);
                ++delivered;
                if (onDelivered)
                    onDelivered();
            }
            lock.lock();
            delivering_ = false;
            if (queue_.empty())
                idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    Script script_;
    std::deque<Delivery> queue_;
    std::vector<Delivery> heldBack_;
    bool delivering_ = false;
    bool stopping_ = false;
    std::atomic<bool> online_{true};
    std::thread worker_;
};

} // namespace qortest
