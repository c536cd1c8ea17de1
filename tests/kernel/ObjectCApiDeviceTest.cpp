/*
 * Drives the C API for devices, settings, grabbers and frame listeners on a simulated camera bus.
 * Each test starts from a terminated library and a bus with one small camera; a device handle is
 * looked up by serial, connected and captured by a grabber, which passes frames to a C callback on
 * the camera's delivery thread. Callback results reach the test through atomics, which it polls
 * with Eventually. Apart from GetInfo, which answers with a text length, the calls tested here
 * answer -1 for success and a positive code for an error, with its text in LastText.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Qor_c.h"
#include "device/FlyCapDeviceFixture.h"
#include "device/ImageStackGrabberImpl.h"
#include "settings/DeviceModeHelper.h"
#include "simcam/Bus.h"

namespace {

using namespace std::chrono_literals;
using flycaptest::Eventually;

constexpr unsigned SERIAL = 4711;

// Copies the text at once, so a later API call cannot change what a test compares.
std::string LastText()
{
    const char* text = nullptr;
    GetLastErrorDesc(&text);
    return text;
}

// A FlyCapture-type camera with its register board alone on the simulated bus.
class CApiDevices : public testing::Test {
protected:
    void SetUp() override
    {
        // The library is terminated before the bus is cleared, so its devices are given up before
        // their cameras go.
        ASSERT_EQ(::Terminate(), -1);
        simcam::Bus::Instance().Clear();
        camera = Add(SERIAL, "Grasshopper3 GS3-U3-23S6M", simcam::Sdk::FlyCapture2);
    }
    void TearDown() override
    {
        EXPECT_EQ(::Terminate(), -1);
        simcam::Bus::Instance().Clear();
        qor::DeviceModeHelper::SetCamSettingsLoaded(true);
    }

    // The small sensor and the 2 ms frame period keep the tests short: five frames take about 10
    // ms.
    static std::shared_ptr<simcam::Camera> Add(unsigned serial, const char* model, simcam::Sdk sdk)
    {
        simcam::CameraSpec spec;
        spec.serial = serial;
        spec.model = model;
        spec.sdk = sdk;
        spec.sensorWidth = 64;
        spec.sensorHeight = 32;
        auto added = simcam::Bus::Instance().Add(spec);
        added->SetFramePeriod(2ms);
        return added;
    }

    // The current mode's region becomes the whole small sensor, until the test ends.
    static void FitModeToSensor(void* device)
    {
        qor::DeviceModeHelper::SetCamSettingsLoaded(true);
        // The region has to lie inside the 64 by 32 sensor that Add() sets up, so both places must
        // change together.
        static_cast<qor::IDevice*>(device)->SetCamSettings("Regular_28", qor::CamSettings{0, 0, 64, 32, 0});
    }

    static void* Device(unsigned serial = SERIAL)
    {
        void* device = nullptr;
        // A failed lookup is recorded but does not stop the test; the caller then goes on with a
        // null handle.
        EXPECT_EQ(GetDevice(serial, &device), -1);
        return device;
    }

    std::shared_ptr<simcam::Camera> camera;
};

TEST_F(CApiDevices, DeviceHandlesFollowTheEnumeration)
{
    void** ids = nullptr;
    unsigned count = 0;
    ASSERT_EQ(GetDeviceList(&ids, &count), -1);
    ASSERT_EQ(count, 1u);
    void* device = ids[0];
    unsigned serial = 0;
    EXPECT_EQ(DeviceSerial(device, &serial), -1);
    EXPECT_EQ(serial, SERIAL);
    EXPECT_EQ(Device(), device);
    // A device handle cannot be destroyed by the caller; the answer is the code for an unknown
    // object.
    EXPECT_EQ(DestroyObject(device), 102);
    EXPECT_EQ(DeviceSerial(device, nullptr), 101);

    void* none = nullptr;
    EXPECT_EQ(GetDevice(SERIAL + 1, &none), 2);
    EXPECT_EQ(LastText(), "Device with specified serial number not found");
    // The refresh of a missed lookup drops a camera that went away; its handle stays listed.
    simcam::Bus::Instance().Remove(SERIAL);
    EXPECT_EQ(GetDevice(SERIAL, &none), 2);
    // Two stages of a stale handle: here it is still known but its device is gone, which gives 2.
    // After the next, empty listing the handle itself is unknown, and the same call gives 102.
    EXPECT_EQ(DeviceSerial(device, &serial), 2);
    EXPECT_EQ(LastText(), "Device with specified id not found");
    // A marker value: with no devices the call sets the count to 0 and leaves the pointer as it
    // was, so a caller must go by the count.
    void** empty = reinterpret_cast<void**>(0x1);
    ASSERT_EQ(GetDeviceList(&empty, &count), -1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(empty, reinterpret_cast<void**>(0x1));
    EXPECT_EQ(DeviceSerial(device, &serial), 102);
}

TEST_F(CApiDevices, GetInfoCopiesTheTextOnlyWhenItFits)
{
    Add(5, "Oryx ORX-10G-51S5M", simcam::Sdk::Spinnaker);
    char buffer[1 << 16];
    // An empty text needs one byte, for the closing zero.
    EXPECT_EQ(GetInfo(Device(), buffer, 1, "XML"), 0); // FlyCapture devices have no text
    EXPECT_EQ(buffer[0], '\0');
    // The names are case-sensitive. An unknown name gives -4, the same answer as a buffer that is
    // too small.
    EXPECT_EQ(GetInfo(Device(), buffer, sizeof(buffer), "xml"), -4);
    EXPECT_EQ(GetInfo(Device(), nullptr, 1, "XML"), 101);
    EXPECT_EQ(GetInfo(reinterpret_cast<void*>(0x1000), buffer, 1, "XML"), 102);

    void* spinnaker = Device(5);
    void* settings = nullptr;
    ASSERT_EQ(DeviceGetSettings(spinnaker, &settings), -1);
    const int length = GetInfo(spinnaker, buffer, sizeof(buffer), "XMLexpert");
    ASSERT_GT(length, 0);
    ASSERT_EQ(static_cast<int>(std::strlen(buffer)), length);
    const std::string text(buffer);
    // The filling shows whether a refused call wrote anything. The size must include the closing
    // zero: a text of 100 characters is refused with 100 bytes and copied with 101, and the answer
    // is 100.
    std::memset(buffer, 'x', sizeof(buffer));
    EXPECT_EQ(GetInfo(spinnaker, buffer, length, "XMLexpert"), -4);
    EXPECT_EQ(buffer[0], 'x');
    EXPECT_EQ(GetInfo(spinnaker, buffer, length + 1, "XMLexpert"), length);
    EXPECT_EQ(std::string(buffer), text);
}

TEST_F(CApiDevices, BoundSettingsKeepTheirHandle)
{
    void* first = nullptr;
    void* second = nullptr;
    // Asking twice gives one handle, not a new one per call. Settings made by the caller also keep
    // their own handle once they are bound to the device.
    ASSERT_EQ(DeviceGetSettings(Device(), &first), -1);
    ASSERT_EQ(DeviceGetSettings(Device(), &second), -1);
    EXPECT_EQ(first, second);
    void* settings = nullptr;
    ASSERT_EQ(CreateSensorSettings(&settings), -1);
    ASSERT_EQ(DeviceSetSettings(Device(), settings), -1);
    ASSERT_EQ(DeviceGetSettings(Device(), &second), -1);
    EXPECT_EQ(second, settings);
}

TEST_F(CApiDevices, GrabbersOfTheKernelModes)
{
    void* grabber = nullptr;
    // A null `create` stands for CreateCalibrationStackGrabber, which takes `fortySix`; the first
    // row does not use that flag.
    const struct {
        int (*create)(void**);
        bool fortySix;
        qor::ECalibration mode;
    } cases[] = {{CreateImageStackGrabber, false, qor::Normal},
                 {nullptr, true, qor::Calibration46},
                 {nullptr, false, qor::Calibration42}};
    for (const auto& c : cases) {
        ASSERT_EQ(c.create ? c.create(&grabber) : CreateCalibrationStackGrabber(&grabber, c.fortySix), -1);
        // The void pointer goes back to the handle base class first. The dynamic_cast from there
        // gives null if the object is of another class.
        const auto* impl = dynamic_cast<qor::ImageStackGrabberImpl*>(static_cast<qor::Instance*>(grabber));
        ASSERT_NE(impl, nullptr);
        EXPECT_EQ(impl->Mode(), c.mode);
    }
    // `grabber` is now the one from the last row, Calibration42.
    ASSERT_EQ(DeviceConnect(Device()), -1);
    ASSERT_EQ(ImageStackGrabberCaptureDevice(grabber, Device()), -1);
    void* stack = nullptr;
    // A grab that yields no stack is reported as an error; the caller does not get success with a
    // null handle.
    EXPECT_EQ(ImageStackGrabberGrab(grabber, &stack), 101);
    EXPECT_EQ(LastText(), "Core returned NULL pointer");
    EXPECT_EQ(stack, nullptr);
}

// What the frame callbacks below saw, on the camera's delivery thread.
std::atomic<int> framesSeen{0};
// Set by a test once the destroying call has returned; a callback that still arrives after that
// records a failure.
std::atomic<bool> listenerGone{false};
std::atomic<int> stopAnswer{0}, terminateAnswer{0};

void CountFrame(void* frame)
{
    EXPECT_FALSE(listenerGone.load()) << "a callback after its listener was destroyed";
    FrameParams params;
    unsigned size = sizeof(params);
    EXPECT_EQ(FrameGetParams(frame, &params, &size), -1);
    EXPECT_EQ(params.width, 64u);
    // Raised last, so a test that sees the new count knows that the checks on this frame have run.
    ++framesSeen;
}

void* grabberOfCallback = nullptr;
void StopFromCallback(void*)
{
    // Zero means "not answered yet", as neither success nor an error is 0. Once an answer is
    // stored, later frames do nothing, so the two calls are made from one frame only.
    if (stopAnswer == 0) {
        stopAnswer = ContinuousFrameGrabberStop(grabberOfCallback);
        terminateAnswer = ::Terminate();
    }
}

class CApiFrameListener : public CApiDevices {
protected:
    void* StartGrabbing(void (*callback)(void*))
    {
        // These globals outlive a test, so they are reset before frames can arrive.
        framesSeen = 0;
        listenerGone = false;
        void* device = Device();
        void* settings = nullptr;
        EXPECT_EQ(DeviceGetSettings(device, &settings), -1);
        FitModeToSensor(device);
        EXPECT_EQ(DeviceConnect(device), -1);
        void* grabber = nullptr;
        EXPECT_EQ(CreateContinuousFrameGrabber(&grabber), -1);
        EXPECT_EQ(ContinuousFrameGrabberCaptureDevice(grabber, device), -1);
        EXPECT_EQ(CreateFrameListener(&listener, callback), -1);
        // Listener and device are attached before the start, so the first frame already reaches
        // the callback.
        EXPECT_EQ(ContinuousFrameGrabberSetFrameListener(grabber, listener), -1);
        EXPECT_EQ(ContinuousFrameGrabberStart(grabber), -1) << LastText();
        return grabber;
    }
    void* listener = nullptr;
};

// Destroying a listener that a grabbing grabber holds takes it off first: no callback after.
TEST_F(CApiFrameListener, DestroyedListenerGetsNoMoreFrames)
{
    void* grabber = StartGrabbing(CountFrame);
    ASSERT_TRUE(Eventually([] { return framesSeen > 3; }));
    ASSERT_EQ(DestroyFrameListener(listener), -1);
    // Set after the destroying call has returned, so a callback that was still running during that
    // call is not counted as late.
    listenerGone = true;
    const std::uint64_t counter = camera->FrameCounter();
    // Waits until the camera has made more than five further frames; a listener still attached
    // would have been called by then. The grabber itself keeps running without one.
    ASSERT_TRUE(Eventually([&] { return camera->FrameCounter() > counter + 5; }));
    bool grabbing = false;
    EXPECT_EQ(ContinuousFrameGrabberGrabbing(grabber, &grabbing), -1);
    EXPECT_TRUE(grabbing);
    EXPECT_EQ(ContinuousFrameGrabberStop(grabber), -1);
}

// A callback that stops its grabber or terminates gets an error answer, not a deadlock.
TEST_F(CApiFrameListener, StopAndTerminateFromACallbackAreRefused)
{
    stopAnswer = 0;
    terminateAnswer = 0;
    grabberOfCallback = StartGrabbing(StopFromCallback);
    // The callback answers the stop first and the termination after it.
    ASSERT_TRUE(Eventually([] { return stopAnswer != 0 && terminateAnswer != 0; }));
    EXPECT_EQ(stopAnswer, 3);
    EXPECT_EQ(terminateAnswer, 3);
    // The same stop succeeds from the test's own thread. Success leaves the last error text in
    // place, so the next line still reads the refusal from the callback.
    EXPECT_EQ(ContinuousFrameGrabberStop(grabberOfCallback), -1);
    EXPECT_NE(LastText().find("cannot be called from a frame callback"), std::string::npos);
}

// A grabber destroyed while it streams to a listener stops first; the listener handle stays.
TEST_F(CApiFrameListener, GrabberDestroyedWhileStreaming)
{
    void* grabber = StartGrabbing(CountFrame);
    ASSERT_TRUE(Eventually([] { return framesSeen > 0; }));
    // No stop is called before: when the destroying call returns, streaming has to be over, and
    // the flag set next would expose a late callback.
    EXPECT_EQ(ContinuousFrameGrabberDestroy(grabber), -1);
    listenerGone = true;
    EXPECT_EQ(DestroyFrameListener(listener), -1);
}

} // namespace
