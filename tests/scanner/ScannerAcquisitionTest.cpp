/*
 * Acquisition commands are written to the scanner as text, and the tests check the result codes,
 * the status bits, the settings and what arrives at the device. The first part uses a device that
 * records calls; the second, in spintest, triggers real grabs and inspects the stacks. Several
 * commands can share one write, separated by '\r', and take effect in that order. Order matters
 * throughout: the camera mode decides which grabber a start or stop acts on, and a stack trigger
 * needs a started stack grabber.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AcquisitionOnlineFixture.h"
#include "core/HdrImageStackImpl.h"
#include "qor/IImageStack.h"
#include "settings/SensorSettingsImpl.h"

namespace qortest {
namespace {

using Status = DeviceInterface::StatusBit;

// A board link that keeps the temperature-file switch.
class TemperaturePort : public FakeSerialPort {
public:
    // Keeps every call in order, so a test sees both the values and how often the switch was set.
    void setTemperatureLoggingEnabled(bool enabled) override { temperatureLogging.push_back(enabled); }
    std::vector<bool> temperatureLogging;
};

// A network-board device that keeps what the scanner hands to the camera and the projector.
class RecordingDevice : public OnlineDevice {
public:
    // The port member has an initializer and therefore exists before this constructor body hands
    // it over.
    RecordingDevice() { SetSerialPort(port); }

    void SetCameraHeartbeatTimeout(int timeout) const override { heartbeatTimeouts.push_back(timeout); }
    void SetCameraHeartbeatTimeoutEnable(bool enable) const override { heartbeatEnables.push_back(enable); }
    void SetDLPCExposureTime(const std::string& value) override { projectorExposures.push_back(value); }
    // The cast is to a reference, so settings of another type throw std::bad_cast instead of
    // giving a null pointer.
    qor::SensorSettingsImpl& Settings() { return dynamic_cast<qor::SensorSettingsImpl&>(*GetSettings()); }

    const std::shared_ptr<TemperaturePort> port = std::make_shared<TemperaturePort>();
    // Mutable because the heartbeat overrides that fill these lists are const.
    mutable std::vector<int> heartbeatTimeouts;
    mutable std::vector<bool> heartbeatEnables;
    std::vector<std::string> projectorExposures;
};

// The acquisition commands over a device whose board and camera only record.
class AcquisitionCommandsTest : public ScannerTest {
protected:
    // Installs the grabber backend before any connect; grabbers is already built, as member
    // initializers run ahead of the body.
    AcquisitionCommandsTest() { backend = grabbers; }

    // Connects a device whose factory settings the test may change first.
    void* Connect(const std::function<void(qor::SensorSettingsImpl&)>& factory = {})
    {
        // Each call builds a new device and a new scanner, so recorded calls start empty and
        // nothing carries over from an earlier connection. The factory callback has to run before
        // Connect for the scanner to start with the changed settings.
        recording = std::make_shared<RecordingDevice>();
        if (factory)
            factory(recording->Settings());
        backend->devices = {recording};
        scanner = std::make_unique<DeviceInterface>(backend, AcquisitionTiming());
        return scanner->Connect("127.0.0.1", "4000", 0);
    }

    // Takes microseconds, as the exposure commands do.
    static void ModeMaxExposure(qor::SensorSettingsImpl& settings, int mode, const std::string& us)
    {
        settings.SetUserSetting("factory:stackacquisitionmode:mode" + std::to_string(mode), "maxexposuretime", us,
                                true);
    }

    // Looks into the device's own settings, past the command interface. Units can differ there: an
    // exposure of 3000 by command is 3.0 under CameraSettings.
    std::string Internal(const std::string& path) { return recording->Settings().Get(path); }

    std::shared_ptr<GrabberBackend> grabbers = std::make_shared<GrabberBackend>();
    std::shared_ptr<RecordingDevice> recording;
};

TEST_F(AcquisitionCommandsTest, CameraModeTakesExactlyZeroOrOne)
{
    void* handle = Connect();
    struct Case {
        const char* value;
        int result;
        const char* current;
    };
    // The cases build on each other, since a refused write must leave the mode of the case before
    // it. Numbers written in another form ("1.0", "01") give -10; a value out of range, empty or
    // not numeric gives -12.
    const Case cases[] = {{"1", 0, "1"},   {"1.0", -10, "1"}, {"01", -10, "1"}, {"0", 0, "0"},
                          {"2", -12, "0"}, {"", -12, "0"},    {"a", -12, "0"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Write(handle, std::string("SetCameraMode=") + c.value), c.result) << c.value;
        EXPECT_EQ(Read(handle, "GetCameraMode"), c.current) << c.value;
    }
    // Refused values must not cost the connection.
    EXPECT_TRUE(scanner->Status() & Status::StatusConnected);
}

TEST_F(AcquisitionCommandsTest, StackModeSetsTheModeAndBoundsTheExposure)
{
    // Mode 2 gets a maximum below the 5000 us in force after connecting, so that the switch has
    // something to lower.
    void* handle = Connect([](qor::SensorSettingsImpl& settings) { ModeMaxExposure(settings, 2, "3000"); });
    EXPECT_EQ(Read(handle, "GetExposureTime"), "5000");

    EXPECT_EQ(Write(handle, "SetStackAcquisitionMode=2"), 0);
    EXPECT_EQ(Read(handle, "GetStackAcquisitionMode"), "2");
    EXPECT_EQ(Internal("StackAcquisition:Mode"), "Regular_16");
    EXPECT_EQ(Read(handle, "GetExposureTimeMax"), "3000");
    EXPECT_EQ(Read(handle, "GetExposureTime"), "3000");                 // lowered to the mode's maximum
    EXPECT_EQ(std::stod(Internal("CameraSettings:ExposureTime")), 3.0); // milliseconds
    EXPECT_TRUE(recording->projectorExposures.empty());                 // hardware 1.0.1 has no projector exposure

    EXPECT_EQ(Write(handle, "SetStackAcquisitionMode=1"), 0);
    EXPECT_EQ(Read(handle, "GetExposureTimeMax"), "20000");
    EXPECT_EQ(Read(handle, "GetExposureTime"), "3000"); // a higher maximum leaves it
    EXPECT_EQ(Internal("StackAcquisition:Mode"), "Regular_28");

    // A refused mode changes nothing: mode 1, the last one accepted, is still read back.
    EXPECT_EQ(Write(handle, "SetStackAcquisitionMode=3"), -12);
    EXPECT_EQ(Write(handle, "SetStackAcquisitionMode=x"), -12);
    EXPECT_EQ(Read(handle, "GetStackAcquisitionMode"), "1");
}

TEST_F(AcquisitionCommandsTest, ProjectorExposureFollowsTheModeFromHardware353On)
{
    // The two versions sit on either side of the limit. The connect inside the loop gives each a
    // fresh device, so the second list does not contain calls of the first.
    for (const auto& [version, sent] : {std::pair<const char*, bool>{"3.5.2", false}, {"3.5.3", true}}) {
        void* handle = Connect([&](qor::SensorSettingsImpl& settings) {
            settings.SetUserSetting("general:hardwareversion", "general", version, true);
            ModeMaxExposure(settings, 2, "4000");
        });
        // With 4000 us as mode 2's maximum, 3.5.3 sends exactly one projector exposure and 3.5.2
        // sends none.
        EXPECT_EQ(Write(handle, "SetStackAcquisitionMode=2"), 0);
        EXPECT_EQ(recording->projectorExposures, sent ? std::vector<std::string>{"4000"} : std::vector<std::string>{})
            << version;
    }
}

TEST_F(AcquisitionCommandsTest, HeartbeatTakesTheWholeNumberAndBadInputKeepsTheSensor)
{
    void* handle = Connect();
    struct Case {
        const char* command;
        int result;
    };
    // A fraction is cut off, so 1.5 arrives as 1. For the enable command any accepted value other
    // than 1 means off: 2 succeeds and hands over false. A missing or negative value is refused.
    const Case cases[] = {{"SetCameraHeartbeatTimeout=3000", 0}, {"SetCameraHeartbeatTimeout=1.5", 0},
                          {"SetCameraHeartbeatTimeout=-1", -12}, {"SetCameraHeartbeatTimeout=", -12},
                          {"SetCameraHeartbeatTimeout=.", -12},  {"SetCameraHeartbeatEnable=1", 0},
                          {"SetCameraHeartbeatEnable=0", 0},     {"SetCameraHeartbeatEnable=2", 0},
                          {"SetCameraHeartbeatEnable=-1", -12},  {"SetCameraHeartbeatEnable", -12}};
    for (const Case& c : cases)
        EXPECT_EQ(Write(handle, c.command), c.result) << c.command;
    // Just the accepted writes show up here; a refused one must not reach the camera at all.
    EXPECT_EQ(recording->heartbeatTimeouts, (std::vector<int>{3000, 1}));
    EXPECT_EQ(recording->heartbeatEnables, (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(scanner->Status() & Status::StatusConnected);
    // Bad input must not make the scanner drop the device.
    EXPECT_EQ(recording->disconnects, 0);
}

TEST_F(AcquisitionCommandsTest, MultiExposureNumberSpreadsEmptyListsAndNeverShrinks)
{
    void* handle = Connect([](qor::SensorSettingsImpl& settings) { ModeMaxExposure(settings, 1, "9000"); });
    using Texts = std::vector<std::string>;
    // Empty lists are filled evenly from the minimum of 1000 to the mode's maximum of 9000: three
    // entries give a step of (9000 - 1000) / 2 = 4000, hence 1000, 5000, 9000.
    EXPECT_EQ(Write(handle, "SetMultiExposureNumber=3"), 0);
    EXPECT_EQ(scanner->MultiExposureTimes(), (Texts{"1000", "5000", "9000"}));
    EXPECT_EQ(scanner->MultiExposureGains(), (Texts{"0", "0", "0"}));
    EXPECT_EQ(Internal("CameraSettings:MultiExposureNumber"), "3");

    // Lists that already have entries are not spread again. The added fourth entry takes the
    // current exposure and gain, 5000 and 4, and the first three stay.
    EXPECT_EQ(Write(handle, "SetGain=4\rSetMultiExposureNumber=4"), 0);
    EXPECT_EQ(scanner->MultiExposureTimes(), (Texts{"1000", "5000", "9000", "5000"}));
    EXPECT_EQ(scanner->MultiExposureGains(), (Texts{"0", "0", "0", "4"}));
    // A smaller number lowers the count in use but keeps all four entries, so list length and
    // exposure number may differ from here on.
    EXPECT_EQ(Write(handle, "SetMultiExposureNumber=2"), 0);
    EXPECT_EQ(scanner->MultiExposureTimes().size(), 4u);
    EXPECT_EQ(Write(handle, "SetMultiExposureNumber=6"), -12);
    EXPECT_EQ(Read(handle, "GetMultiExposureNumber"), "2");

    // Writing entry 5 of a four-entry list extends it. The gain of 18 is the highest accepted, as
    // 19 is refused below.
    EXPECT_EQ(Write(handle, "SetMultiExposureTime5=2000\rSetMultiExposureGain1=18"), 0);
    EXPECT_EQ(scanner->MultiExposureTimes(), (Texts{"1000", "5000", "9000", "5000", "2000"}));
    EXPECT_EQ(scanner->MultiExposureGains()[0], "18");
    // 9001 and 999 lie just outside the limits of 1000 and 9000, and the refused writes leave
    // entry 1 as it was.
    EXPECT_EQ(Write(handle, "SetMultiExposureTime1=9001"), -12);
    EXPECT_EQ(Write(handle, "SetMultiExposureTime1=999"), -12);
    EXPECT_EQ(Write(handle, "SetMultiExposureGain2=19"), -12);
    EXPECT_EQ(scanner->MultiExposureTimes()[0], "1000");
}

TEST_F(AcquisitionCommandsTest, MultiExposureListsStartFromTheCurrentValues)
{
    void* handle = Connect();
    using Texts = std::vector<std::string>;
    // A single exposure has nothing to spread over and takes the current 5000 us instead of the
    // minimum.
    EXPECT_EQ(Write(handle, "SetMultiExposureNumber=1"), 0);
    EXPECT_EQ(scanner->MultiExposureTimes(), Texts{"5000"});
    // The number command above left one gain, "0". Writing the third entry makes the list three
    // long with an empty text in the gap.
    EXPECT_EQ(Write(handle, "SetMultiExposureGain3=2"), 0); // entries before it stay empty
    EXPECT_EQ(scanner->MultiExposureGains(), (Texts{"0", "", "2"}));
}

TEST_F(AcquisitionCommandsTest, TriggerWithoutTheGrabberOrWhenHotQueuesNothing)
{
    void* handle = Connect();
    EXPECT_EQ(Write(handle, "SetTriggerSoftware"), -101); // camera-image mode: the stack grabber never started
    // Choosing the stack mode is not enough; without a start the trigger is still refused.
    EXPECT_EQ(Write(handle, "SetCameraMode=1\rSetTriggerSoftware"), -101);
    EXPECT_EQ(scanner->QueuedStacks(), 0u);
    EXPECT_EQ(scanner->LoadedStack(), nullptr);
    // With nothing running a stop gives -31. A start without a value counts as a stop, just like
    // "=0".
    EXPECT_EQ(Write(handle, "SetAcquisitionStart=0"), -31);
    EXPECT_EQ(Write(handle, "SetAcquisitionStart"), -31);
    EXPECT_EQ(Write(handle, "SetAcquisitionStop"), -31);

    recording->overheated = true;
    // The scanner notices the heat some time after the flag is set, so the test waits for the
    // status bit before it writes.
    ASSERT_TRUE(WaitForStatus([](std::uint32_t status) { return (status & Status::StatusOverheated) != 0; }));
    // Heat is reported ahead of the missing grabber: the same trigger gave -101 while cool.
    EXPECT_EQ(Write(handle, "SetTriggerSoftware"), -5);
    EXPECT_EQ(Write(handle, "SetAcquisitionStart=1"), -5);
    EXPECT_EQ(scanner->Status() & (Status::StatusTriggerRunning | Status::StatusAcquiring), 0u);
}

TEST_F(AcquisitionCommandsTest, MultiExposureTriggerNeedsAnEntryPerExposure)
{
    void* handle = Connect();
    // Writing a third time makes three times, while the gains stay at the two that the number
    // command created.
    EXPECT_EQ(Write(handle, "SetMultiExposureEnabled=1\rSetMultiExposureNumber=2\rSetMultiExposureTime3=1000"), 0);
    // Set directly in the settings, because SetMultiExposureNumber=3 would fill up the gains as
    // well and remove the mismatch.
    recording->Settings().Set("CameraSettings:MultiExposureNumber", "3"); // three times, two gains
    // Cleared so that an empty list afterwards shows the trigger was refused before any command
    // went to the board.
    recording->networkCommands.clear();
    EXPECT_EQ(Write(handle, "SetTriggerSoftware"), -101);
    EXPECT_TRUE(recording->networkCommands.empty());
    EXPECT_EQ(scanner->HdrStack(), nullptr);
    EXPECT_EQ(scanner->Status() & Status::StatusTriggerRunning, 0u);
}

TEST_F(AcquisitionCommandsTest, MultiExposureSwitchSetsTheSettingAndTheGrabbersMode)
{
    void* handle = Connect();
    EXPECT_EQ(Write(handle, "SetMultiExposureEnabled=1"), 0);
    EXPECT_TRUE(recording->Settings().GetBool("CameraSettings:MultiExposureEnabled"));
    EXPECT_EQ(Read(handle, "GetMultiExposureEnabled"), "1");
    // Unlike the heartbeat switch, this one refuses values other than 0 and 1.
    EXPECT_EQ(Write(handle, "SetMultiExposureEnabled=2"), -12);
    EXPECT_EQ(Write(handle, "SetMultiExposureEnabled=0"), 0);
    EXPECT_FALSE(recording->Settings().GetBool("CameraSettings:MultiExposureEnabled"));
}

TEST_F(AcquisitionCommandsTest, OfflineMultiExposureTriggerGrabsNothing)
{
    void* handle = ConnectOffline();
    // Offline the trigger succeeds without doing anything, where a connected scanner without a
    // started grabber answers -101.
    EXPECT_EQ(Write(handle, "SetMultiExposureEnabled=1\rSetTriggerSoftware"), 0);
    EXPECT_EQ(scanner->HdrStack(), nullptr);
    EXPECT_EQ(scanner->LoadedStack(), nullptr);
    EXPECT_EQ(scanner->QueuedStacks(), 0u);
    EXPECT_EQ(Write(handle, "SetTemperatureLoggingEnabled=1"), 0); // no board link to switch
}

TEST_F(AcquisitionCommandsTest, RemainingWritesActAndAreKept)
{
    void* handle = Connect();
    EXPECT_EQ(scanner->PointCloudFormat(), "XYZ");
    EXPECT_EQ(Write(handle, "SetPointCloudFormat=XYZINN"), 0);
    EXPECT_EQ(scanner->PointCloudFormat(), "XYZINN");

    EXPECT_EQ(Write(handle, "SetCameraImageDistortion=undistorted"), 0);
    EXPECT_EQ(scanner->DistortionMode(), 1u);
    // The words are case-sensitive, and a refused one keeps the mode set before.
    EXPECT_EQ(Write(handle, "SetCameraImageDistortion=Normal"), -12);
    EXPECT_EQ(scanner->DistortionMode(), 1u);
    EXPECT_EQ(Write(handle, "SetCameraImageDistortion=normal"), 0);
    EXPECT_EQ(scanner->DistortionMode(), 0u);

    // Values are kept as text up to the '\r', so "7 x" retains its space.
    EXPECT_EQ(Write(handle, "SetHardwareAcceleration=on\rSetGenPar=7 x"), 0);
    EXPECT_EQ(Internal("Processing:HardwareAcceleration"), "on");
    EXPECT_EQ(Internal("Test:GenParam"), "7 x");

    // Only "0" switches the logging off; the empty value and even "off" switch it on, which gives
    // false, true, true.
    EXPECT_EQ(Write(handle, "SetTemperatureLoggingEnabled=0\rSetTemperatureLoggingEnabled="), 0);
    EXPECT_EQ(Write(handle, "SetTemperatureLoggingEnabled=off"), 0);
    EXPECT_EQ(recording->port->temperatureLogging, (std::vector<bool>{false, true, true}));
}

} // namespace
} // namespace qortest

namespace spintest {
namespace {

using Status = DeviceInterface::StatusBit;
TEST_F(AcquisitionOnlineTest, TriggersFillTheQueueOfFiveAndStopEmptiesIt)
{
    // The mode comes first because the start acts on the grabber of the current mode.
    EXPECT_EQ(Write("SetCameraMode=1\rSetAcquisitionStart=1"), 0);
    EXPECT_TRUE(scanner->Status() & Status::StatusAcquiring);
    // While stacks are being acquired, a second start and a change of stack mode are both refused
    // with -30.
    EXPECT_EQ(Write("SetAcquisitionStart=1"), -30);
    EXPECT_EQ(Write("SetStackAcquisitionMode=2"), -30);

    const std::uint32_t frames = backend->stackGrabber->ExpectedFrames();
    // With zero expected frames, the size check below would pass for an empty stack.
    ASSERT_GT(frames, 0u);
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(Write("SetTriggerSoftware"), 0) << i;
    EXPECT_EQ(scanner->QueuedStacks(), 5u);
    ASSERT_NE(scanner->LoadedStack(), nullptr);
    EXPECT_EQ(scanner->LoadedStack()->Size(), frames);
    EXPECT_EQ(scanner->LoadedStack()->Width(), kWidth);

    // The queue is full at five. The refusal comes before the board is triggered, so no frames
    // arrive that nobody would collect.
    EXPECT_EQ(Write("SetTriggerSoftware"), -100);
    EXPECT_EQ(Triggers(), 5u); // the sixth never reached the board
    EXPECT_EQ(scanner->QueuedStacks(), 5u);
    {
        // The lock covers reading the values recorded during the triggers. Both bits must be set
        // while a trigger runs, and the trigger bit must be gone once the command has returned.
        const std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(triggerStatus.size(), 5u);
        for (const std::uint32_t status : triggerStatus)
            EXPECT_EQ(status & (Status::StatusTriggerRunning | Status::StatusAcquiring),
                      Status::StatusTriggerRunning | Status::StatusAcquiring);
    }
    EXPECT_EQ(scanner->Status() & Status::StatusTriggerRunning, 0u);

    // The stop discards the queued stacks and ends the acquisition, so a further trigger gives
    // -101 and a second stop -31.
    EXPECT_EQ(Write("SetAcquisitionStop"), 0);
    EXPECT_EQ(scanner->QueuedStacks(), 0u);
    EXPECT_EQ(scanner->Status() & Status::StatusAcquiring, 0u);
    EXPECT_NE(scanner->LoadedStack(), nullptr); // the last stack stays for the offline road
    EXPECT_EQ(Write("SetTriggerSoftware"), -101);
    EXPECT_EQ(Write("SetAcquisitionStop"), -31);
}

TEST_F(AcquisitionOnlineTest, ConcurrentTriggersNeverQueueMoreThanFive)
{
    // One stack is queued before the threads start, which leaves four places for six triggers.
    EXPECT_EQ(Write("SetCameraMode=1\rSetAcquisitionStart=1\rSetTriggerSoftware"), 0);
    // Sized up front and not resized afterwards, so each thread can write through a reference to
    // its own element.
    std::vector<int> results(6);
    std::vector<std::thread> triggers;
    for (int& result : results)
        triggers.emplace_back([this, &result] { result = Write("SetTriggerSoftware"); });
    for (std::thread& trigger : triggers)
        trigger.join();
    // Which threads win is open, so the results are counted: four succeed, two find the queue
    // full, and 1 + 4 makes five board triggers.
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), 4);
    EXPECT_EQ(std::count(results.begin(), results.end(), -100), 2);
    EXPECT_EQ(scanner->QueuedStacks(), 5u);
    EXPECT_EQ(Triggers(), 5u);
}

TEST_F(AcquisitionOnlineTest, CameraImageModeRunsTheContinuousGrabberUntilItsStop)
{
    // No mode is set first: a scanner starts out in camera-image mode.
    EXPECT_EQ(Write("SetAcquisitionStart=1"), 0);
    EXPECT_TRUE(backend->frameGrabber->Grabbing());
    // The command may reach the board after the write has returned, so its arrival is polled.
    EXPECT_TRUE(Eventually([this] { return BoardReceived("SetAcquisitionStart"); }));
    EXPECT_EQ(Write("SetStackAcquisitionMode=2"), 0); // allowed while live images run
    EXPECT_EQ(Read("GetStackAcquisitionMode"), "2");

    // A mode change keeps the running grabber: the stop then acts on the stack grabber.
    EXPECT_EQ(Write("SetCameraMode=1"), 0);
    EXPECT_EQ(Write("SetAcquisitionStart=0"), 0);
    EXPECT_TRUE(backend->frameGrabber->Grabbing());
    // The start is accepted although the frame grabber never stopped. Back in camera-image mode,
    // the stop finally reaches that grabber.
    EXPECT_EQ(Write("SetCameraMode=0\rSetAcquisitionStart=1"), 0);
    EXPECT_EQ(Write("SetAcquisitionStop"), 0);
    EXPECT_FALSE(backend->frameGrabber->Grabbing());
    EXPECT_TRUE(Eventually([this] { return BoardReceived("SetAcquisitionStop"); }));
}

TEST_F(AcquisitionOnlineTest, MultiExposureGrabsOneStackPerExposureAndMerges)
{
    // Two exposures spread over mode 1's range of 1 to 7 ms, the second with 6 dB of gain.
    EXPECT_EQ(Write("SetMultiExposureNumber=2\rSetMultiExposureGain2=6\rSetMultiExposureEnabled=1"), 0);
    EXPECT_EQ(Write("SetCameraMode=1\rSetAcquisitionStart=1\rSetTriggerSoftware"), 0);

    // One trigger command makes the board trigger once per exposure.
    EXPECT_EQ(Triggers(), 2u);
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Two entries are the two ends of the range, each set on the camera before its stack is
        // triggered.
        EXPECT_EQ(triggerExposures, (std::vector<double>{1000.0, 7000.0}));
        EXPECT_EQ(triggerGains, (std::vector<double>{0.0, 6.0}));
    }
    const auto hdr = scanner->HdrStack();
    ASSERT_NE(hdr, nullptr);
    EXPECT_TRUE(hdr->IsReady());
    EXPECT_EQ(hdr->StacksPushed(), 2u);
    ASSERT_EQ(hdr->ExposureFactors().size(), 2u);
    EXPECT_FLOAT_EQ(hdr->ExposureFactors()[0], 1000.0f);
    // A factor is the exposure times the linear gain, 10^(dB / 20): 6 dB gives 10^0.3, about
    // 1.995, so 7000 becomes roughly 13967. Without gain the first stays 1000.
    EXPECT_NEAR(hdr->ExposureFactors()[1], 7000.0f * std::pow(10.0f, 0.3f), 0.5f);
    EXPECT_EQ(hdr->Size(), backend->stackGrabber->ExpectedFrames());
    // The merged result is held apart from single stacks: neither the queue nor the loaded stack
    // receives one.
    EXPECT_EQ(scanner->QueuedStacks(), 0u);
    EXPECT_EQ(scanner->LoadedStack(), nullptr);
    EXPECT_EQ(Read("GetExposureTime"), "7000"); // the last entry stays in force

    // Switching multi-exposure off also drops the merged stack.
    EXPECT_EQ(Write("SetMultiExposureEnabled=0"), 0);
    EXPECT_EQ(scanner->HdrStack(), nullptr);
}

TEST_F(AcquisitionOnlineTest, MultiExposureRefusesAStackWhoseExposureCouldNotBeSet)
{
    EXPECT_EQ(Write("SetMultiExposureNumber=2\rSetMultiExposureEnabled=1"), 0); // 1 and 7 ms
    // The exposure list is not adjusted to the new maximum, so its 7000 us entry can no longer be
    // set.
    EXPECT_EQ(Write("SetStackAcquisitionMode=2"), 0);                           // now at most 3 ms
    EXPECT_EQ(Read("GetExposureTimeMax"), "3000");
    EXPECT_EQ(Write("SetCameraMode=1\rSetAcquisitionStart=1"), 0);
    // The first stack, at 1 ms, is grabbed, then the second exposure fails. The whole command
    // fails with it: no partly filled merged stack remains, and the trigger bit is cleared.
    EXPECT_EQ(Write("SetTriggerSoftware"), -101);
    EXPECT_EQ(Triggers(), 1u); // the 7 ms stack is never grabbed
    EXPECT_EQ(scanner->HdrStack(), nullptr);
    EXPECT_EQ(scanner->Status() & Status::StatusTriggerRunning, 0u);
}

TEST_F(AcquisitionOnlineTest, HeartbeatReachesTheCamera)
{
    // The fraction is cut off, not rounded: 2500.9 becomes 2500.
    EXPECT_EQ(Write("SetCameraHeartbeatTimeout=2500.9\rSetCameraHeartbeatEnable=0"), 0);
    EXPECT_EQ(NodeValue<std::int64_t>("GevHeartbeatTimeout"), 2500);
    // The camera's node is a disable switch, so the value is inverted: enable 0 sets it to true.
    EXPECT_TRUE(NodeValue<bool>("GevGVCPHeartbeatDisable"));
    EXPECT_EQ(Write("SetCameraHeartbeatEnable=1"), 0);
    EXPECT_FALSE(NodeValue<bool>("GevGVCPHeartbeatDisable"));
}

} // namespace
} // namespace spintest
