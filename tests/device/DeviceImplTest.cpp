/*
 * Tests what devices of different vendors have in common, on a LinkedDevice whose link records
 * what it is given. Settings, modes, LED power, streaming and raw commands go in through the
 * device, and the recorded data is compared. FlyCapture devices send short byte commands,
 * Spinnaker devices send text such as SetLEDPower=16, and Dummy devices send nothing. The
 * connected flag is set by hand to choose between storing a setting and sending it. The remaining
 * tests cover exposure limits, mode regions and the handing over of frame listeners between
 * threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "LinkedDevice.h"
#include "core/FrameCVImpl.h"
#include "settings/ExpectError.h"
#include "settings/SensorSettingsImpl.h"

using qor::SensorSettingsImpl;
using qortest::ExpectError;
using qortest::LinkedDevice;
using Vendor = qor::SerialPort::DeviceVendor;
using Command = qor::SerialPort::Command;
using Status = qor::SerialPort::BoardStatus;
using Bytes = std::vector<std::uint8_t>;
using Texts = std::vector<std::string>;

namespace {

// Network boards take their commands as plain text, so expected texts are turned into bytes for
// the comparison.
Bytes TextBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// The device has to be owned by a shared_ptr, because binding settings to an unshared device
// throws.
std::shared_ptr<LinkedDevice> MakeDevice(Vendor vendor, qor::DeviceImpl::SettingHandlers handlers = {})
{
    return std::make_shared<LinkedDevice>(vendor, std::move(handlers));
}

// Mode table rows are process-wide; every test starts and ends with the built-in rows.
class DeviceBase : public qortest::ModeTableReset {};

} // namespace

TEST_F(DeviceBase, SettingsAreBoundBothWaysAndReleasedWithTheDevice)
{
    auto device = MakeDevice(Vendor::FlyCapture);
    device->connected = false;
    // The first call creates default settings and binds them; a second call must return the same
    // object.
    const auto defaults = device->GetSettings();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(device->GetSettings(), defaults);
    auto& defaultImpl = dynamic_cast<SensorSettingsImpl&>(*defaults);
    EXPECT_EQ(defaultImpl.GetDevice(), device);

    const auto other = std::make_shared<SensorSettingsImpl>();
    device->SetSettings(other);
    EXPECT_EQ(device->GetSettings(), other);
    EXPECT_EQ(other->GetDevice(), device);
    // Replaced settings lose their device, which leaves them free for another one.
    EXPECT_FALSE(defaultImpl.GetDevice());
    EXPECT_TRUE(device->link->sent.empty()) << "nothing is sent while not connected";

    auto rival = MakeDevice(Vendor::FlyCapture);
    // A refused binding must leave the present owner in place, as the next check shows.
    ExpectError([&] { rival->SetSettings(other); }, qor::Generic, "Settings is busy by another device");
    EXPECT_EQ(other->GetDevice(), device);
    ExpectError([&] { rival->SetSettings(nullptr); }, qor::Generic, "Settings is null");

    // The link is held beyond the device's life so that its stop count can still be read.
    const auto link = device->link;
    device.reset();
    // The settings outlive the device and must not keep pointing at it. Only then can the rival
    // bind them below.
    EXPECT_FALSE(other->GetDevice());
    EXPECT_EQ(link->stops, 1);
    rival->SetSettings(other);
    EXPECT_EQ(other->GetDevice(), rival);

    // Settings handed on to another device directly stay with it when their first device dies.
    auto first = MakeDevice(Vendor::Dummy);
    const auto handedOn = std::make_shared<SensorSettingsImpl>();
    first->SetSettings(handedOn);
    // This changes the owner without telling the first device. When that device is destroyed, it
    // may unbind the settings only if they still belong to it.
    handedOn->SetDevice(rival);
    first.reset();
    EXPECT_EQ(handedOn->GetDevice(), rival);
}

TEST_F(DeviceBase, SettingsOfAnotherKindOrAnUnsharedDeviceAreRefused)
{
    // An object on the stack has no shared owner, so it cannot hand out a shared_ptr to itself.
    LinkedDevice unshared(Vendor::Dummy);
    EXPECT_THROW(unshared.SetSettings(std::make_shared<SensorSettingsImpl>()), std::bad_weak_ptr);

    // The bodies are empty because only the type matters: binding accepts no ISettings
    // implementation other than SensorSettingsImpl.
    struct OtherSettings : qor::ISettings {
        std::string Get(const std::string&) const override { return {}; }
        void Set(const std::string&, const std::string&) override {}
        void SetDefaults() override {}
        std::shared_ptr<ISettings> Copy() override { return {}; }
        void Load(const std::string&) override {}
        void Save(const std::string&) override {}
        std::shared_ptr<qor::ISensorDB> SensorDatabase() override { return {}; }
        std::string GetUserSetting(const std::string&, const std::string&, bool) const override { return {}; }
        void SetUserSetting(const std::string&, const std::string&, const std::string&, bool) override {}
        void ApplySettings(bool) override {}
        void SetSensorDatabasePath(const std::string&) override {}
        std::string GetSensorDatabasePath() const override { return {}; }
    };
    EXPECT_THROW(MakeDevice(Vendor::Dummy)->SetSettings(std::make_shared<OtherSettings>()), std::bad_cast);
}

TEST_F(DeviceBase, BindingWhileConnectedSendsModeThenLedPower)
{
    auto device = MakeDevice(Vendor::Spinnaker);
    const auto settings = std::make_shared<SensorSettingsImpl>();
    // Chosen before binding, so the binding itself has to send the mode. Mode2 becomes
    // SetAcquisitionMode=3, followed by the default LED power of 16.
    settings->Set("StackAcquisition:Mode", "Mode2");
    device->SetSettings(settings);
    EXPECT_EQ(device->link->SentTexts(), (Texts{"SetAcquisitionMode=3", "SetLEDPower=16"}));

    // The same object again repeats only the mode and LED step; the mode is unchanged.
    device->SetSettings(settings);
    EXPECT_EQ(device->link->SentTexts(), (Texts{"SetAcquisitionMode=3", "SetLEDPower=16", "SetLEDPower=16"}));
}

// Every row of both sensor-mode tables; a mode of one table only has no command on the other
// board kind.
TEST_F(DeviceBase, StackAcquisitionModeBecomesTheSensorModeCommand)
{
    // Several mode names share a command: 11 names map to four sensor modes.
    const std::pair<const char*, Command> registerBoardModes[] = {
        {"Regular", Command::SetSensorMode0},    {"Regular8", Command::SetSensorMode1},
        {"Regular_28", Command::SetSensorMode0}, {"Regular_16", Command::SetSensorMode2},
        {"HS2_28", Command::SetSensorMode0},     {"HS2_16", Command::SetSensorMode2},
        {"HS1", Command::SetSensorMode2},        {"HS3", Command::SetSensorMode2},
        {"HS2", Command::SetSensorMode3},        {"ROI", Command::SetSensorMode3},
        {"ROI2", Command::SetSensorMode1},
    };
    const std::pair<const char*, const char*> networkBoardModes[] = {
        {"Regular_28", "1"}, {"Regular_16", "3"}, {"HS2_28", "1"}, {"HS2_16", "3"}, {"HS_28", "1"}, {"HS_16", "3"},
        {"Mode1", "1"},      {"Mode2", "3"},      {"Mode3", "1"},  {"Mode4", "3"},  {"Mode5", "1"}, {"Mode6", "3"},
    };
    // The error text must end with the refused mode name.
    const auto expectNoCommand = [](LinkedDevice& device, const std::string& mode) {
        ExpectError([&] { device.GetSpCommandByMode(mode); }, qor::Generic,
                    "Cannot find appropriate sensor mode: " + mode);
    };
    const auto registerDevice = MakeDevice(Vendor::FlyCapture);
    for (const auto& [mode, command] : registerBoardModes)
        EXPECT_EQ(registerDevice->GetSpCommandByMode(mode), qor::SerialPort::GetCommand(Vendor::FlyCapture, command))
            << mode;
    // The loop takes its expected bytes from GetCommand, so it would not notice a wrong byte
    // there. These two lines state the bytes outright: the last one is the sensor mode number plus
    // one, 0x01 for mode 0 and 0x04 for mode 3.
    EXPECT_EQ(registerDevice->GetSpCommandByMode("Regular"), (Bytes{0x10, 0x01, 0x01}));
    EXPECT_EQ(registerDevice->GetSpCommandByMode("HS2"), (Bytes{0x10, 0x01, 0x04}));
    for (const char* mode : {"Mode1", "Mode2", "Mode3", "Mode4", "Mode5", "Mode6", "HS_28", "HS_16"})
        expectNoCommand(*registerDevice, mode);

    // A Dummy device uses the same mode texts as a network board, although it sends none of them.
    for (const Vendor vendor : {Vendor::Spinnaker, Vendor::Dummy}) {
        const auto device = MakeDevice(vendor);
        for (const auto& [mode, text] : networkBoardModes)
            EXPECT_EQ(device->GetSpCommandByMode(mode), TextBytes(std::string("SetAcquisitionMode=") + text)) << mode;
        for (const char* mode : {"Regular", "Regular8", "HS1", "HS3", "HS2", "ROI", "ROI2"})
            expectNoCommand(*device, mode);
    }
}

TEST_F(DeviceBase, SetupModeSendsOnlyWhenTheModeChanged)
{
    auto device = MakeDevice(Vendor::FlyCapture);
    // SetupMode does not look at this flag: its commands are recorded below although the device
    // counts as disconnected.
    device->connected = false;
    const auto settings = device->GetSettings();
    settings->Set("StackAcquisition:Mode", "HS2");
    device->SetupMode();
    device->SetupMode();
    settings->Set("StackAcquisition:Mode", "Regular8");
    device->SetupMode();
    // Three calls give two commands, because the second call finds HS2 already sent.
    EXPECT_EQ(device->link->sent, (std::vector<Bytes>{{0x10, 0x01, 0x04}, {0x10, 0x01, 0x02}}));

    // A mode without a command is remembered, so it is not tried again.
    settings->Set("StackAcquisition:Mode", "Mode1");
    EXPECT_THROW(device->SetupMode(), qor::ExceptionImpl);
    // Must neither throw again nor send anything, although the mode still has no command.
    device->SetupMode();
    EXPECT_EQ(device->link->sent.size(), 2u);

    auto offline = MakeDevice(Vendor::Dummy);
    // Mode1 does have a command for this vendor, so an empty record shows that it is the sending
    // that is left out.
    offline->GetSettings()->Set("StackAcquisition:Mode", "Mode1");
    offline->SetupMode();
    EXPECT_TRUE(offline->link->sent.empty());
}

TEST_F(DeviceBase, LedPowerIsReadInHexadecimalAndDecimalForm)
{
    // The hexadecimal prefix is accepted in either case. A leading zero does not mean octal, so
    // "016" is 16. Text without a usable number and numbers too large to hold give 0 and do not
    // throw. The parser sets no upper limit of its own at one byte, as 300 shows.
    const struct {
        const char* text;
        int value;
    } table[] = {
        {"0x10", 16},
        {"0X1f", 31},
        {"16", 16},
        {"20", 20},
        {"016", 16},
        {"0", 0},
        {"abc", 0},
        {"", 0},
        {"0x", 0},
        {"300", 300},
        {"99999999999999999999", 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(qor::DeviceImpl::ParseLedPower(row.text), row.value);
    }

    auto network = MakeDevice(Vendor::Spinnaker);
    auto registers = MakeDevice(Vendor::FlyCapture);
    auto offline = MakeDevice(Vendor::Dummy);
    for (const char* text : {"0x10", "16", "300"}) {
        network->SetLedPower(text);
        registers->SetLedPower(text);
        offline->SetLedPower(text);
    }
    EXPECT_EQ(network->link->SentTexts(), (Texts{"SetLEDPower=16", "SetLEDPower=16", "SetLEDPower=300"}));
    // The register command has a single byte for the value. 300 is 0x12C, so only 0x2C goes out,
    // while the network text above carries the full 300.
    EXPECT_EQ(registers->link->sent, (std::vector<Bytes>{{0xA0, 0x00, 0x10}, {0xA0, 0x00, 0x10}, {0xA0, 0x00, 0x2C}}));
    EXPECT_TRUE(offline->link->sent.empty());
}

TEST_F(DeviceBase, CameraSettingsReachTheHandlerThroughTheSettings)
{
    // Declared before it is assigned so that the handler can capture it by reference. A copy taken
    // at that point would still be empty.
    std::shared_ptr<LinkedDevice> device;
    device = MakeDevice(Vendor::FlyCapture,
                        {{"LEDPWM", [&device](const std::string& value) { device->SetLedPower(value); }}});
    const auto settings = std::make_shared<SensorSettingsImpl>();
    device->connected = false;
    device->SetSettings(settings);
    // Going through the settings is no error while disconnected; calling the device directly, as
    // at the end of this test, is.
    settings->Set("CameraSettings:LEDPWM", "0x20");
    EXPECT_TRUE(device->link->sent.empty()) << "a device that is not connected only stores";

    device->connected = true;
    settings->Set("CameraSettings:LEDPWM", "0x20");
    // There is no handler for Gain, so the settings keep the value and nothing is sent.
    settings->Set("CameraSettings:Gain", "3");
    EXPECT_EQ(device->link->sent, (std::vector<Bytes>{{0xA0, 0x00, 0x20}}));
    device->connected = false;
    ExpectError([&] { device->UpdateCameraSetting("LEDPWM", "1"); }, qor::DeviceNotConnected,
                "Device is not connected");
    // The connection is only demanded for names that have a handler.
    device->UpdateCameraSetting("Gain", "1");
}

TEST_F(DeviceBase, ADeviceReleasedDuringItsOwnSettingUnbindsCleanly)
{
    std::shared_ptr<LinkedDevice> device;
    // The handler drops the test's only reference while the device is still running it. The device
    // has to stay alive until the handler returns, and then has to leave the settings unbound.
    device = MakeDevice(Vendor::Dummy, {{"Gain", [&device](const std::string&) { device.reset(); }}});
    const auto settings = std::make_shared<SensorSettingsImpl>();
    device->SetSettings(settings);
    settings->Set("CameraSettings:Gain", "2");
    EXPECT_FALSE(device);
    EXPECT_FALSE(settings->GetDevice());
}

TEST_F(DeviceBase, StreamingIsSentOnlyOnAChange)
{
    auto registers = MakeDevice(Vendor::FlyCapture);
    auto network = MakeDevice(Vendor::Spinnaker);
    // Five calls contain three changes: on, off and on again. The repeated values must not reach
    // the board.
    for (bool on : {true, true, false, false, true}) {
        registers->SetStreaming(on);
        network->SetStreaming(on);
    }
    EXPECT_EQ(registers->link->sent, (std::vector<Bytes>{{0x10, 0xFF, 0x03}, {0x10, 0xFF, 0x04}, {0x10, 0xFF, 0x03}}));
    using Sent = std::vector<std::pair<Command, std::string>>;
    EXPECT_EQ(network->networkCommands, (Sent{{Command::SetAcquisitionStart, ""},
                                              {Command::SetAcquisitionStop, ""},
                                              {Command::SetAcquisitionStart, ""}}));
    // The network device sends streaming as a command with a reply, so nothing appears among the
    // link's plain sends.
    EXPECT_TRUE(network->link->sent.empty());
}

TEST_F(DeviceBase, BoardCommandsLeaveInTheVendorsForm)
{
    auto network = MakeDevice(Vendor::Spinnaker);
    auto registers = MakeDevice(Vendor::FlyCapture);
    auto offline = MakeDevice(Vendor::Dummy);

    // The prepared reply must come back to the caller as it is, including a status other than Ok.
    network->networkReply = {Status::HighTemperature, "41.5"};
    const auto reply = network->SendSerialPort(Command::SetTemperatureLimit, "60");
    EXPECT_EQ(reply.status, Status::HighTemperature);
    EXPECT_EQ(reply.answer, "41.5");
    EXPECT_EQ(network->networkCommands.back(), std::make_pair(Command::SetTemperatureLimit, std::string("60")));

    // The register form of this command has no place for a text value, so the value is dropped
    // without an error.
    const auto registerReply = registers->SendSerialPort(Command::SetLEDOn, "ignored");
    EXPECT_EQ(registerReply.status, Status::Ok);
    EXPECT_EQ(registerReply.answer, "");
    EXPECT_EQ(registers->link->sent.back(), (Bytes{0x10, 0xFF, 0x01}));
    // This command has no register form, and asking for it throws instead of sending something
    // else.
    EXPECT_THROW(registers->SendSerialPort(Command::SetAcquisitionContStart, ""), qor::ExceptionImpl);

    // Without a board the command still counts as done.
    EXPECT_EQ(offline->SendSerialPort(Command::SetLEDOn, "").status, Status::Ok);
    EXPECT_TRUE(offline->link->sent.empty());

    // Raw queries reach only the network board.
    Bytes query = TextBytes("GetFirmwareVersion");
    std::string answer = "untouched";
    // The answer is given twice, in the returned reply and in the caller's string.
    EXPECT_EQ(network->ReadSerialPort(query, answer).answer, "41.5");
    EXPECT_EQ(answer, "41.5");
    EXPECT_EQ(network->networkQueries, (Texts{"GetFirmwareVersion"}));
    // The other vendors report Bad and leave the caller's string alone, so the status has to be
    // checked before the string is used.
    for (auto* device : {registers.get(), offline.get()}) {
        answer = "untouched";
        const auto none = device->ReadSerialPort(query, answer);
        EXPECT_EQ(none.status, Status::Bad);
        EXPECT_EQ(none.answer, "");
        EXPECT_EQ(answer, "untouched");
    }
    // Still only the LED command: neither the refused command nor the raw query got as far as the
    // link.
    EXPECT_EQ(registers->link->sent.size(), 1u);

    // Numbered commands with a one-byte value.
    network->SendSpCommandWithValue(static_cast<std::uint32_t>(Command::SetLEDPower), 200);
    registers->SendSpCommandWithValue(static_cast<std::uint32_t>(Command::SetLEDPower), 200);
    offline->SendSpCommandWithValue(static_cast<std::uint32_t>(Command::SetLEDPower), 200);
    EXPECT_EQ(network->link->SentTexts(), (Texts{"SetLEDPower=200"}));
    // 200 is 0xC8, which still fits into the one value byte.
    EXPECT_EQ(registers->link->sent.back(), (Bytes{0xA0, 0x00, 0xC8}));
    EXPECT_TRUE(offline->link->sent.empty());

    // Raw buffers pass through unchanged, both ways.
    EXPECT_EQ(registers->WriteBufferToSerialPort({1, 2, 3}, true, 42), 7);
    // Asserted, because the following lines index the first buffer.
    ASSERT_EQ(registers->link->buffers.size(), 1u);
    EXPECT_EQ(registers->link->buffers[0].bytes, (Bytes{1, 2, 3}));
    EXPECT_TRUE(registers->link->buffers[0].readReply);
    EXPECT_EQ(registers->link->buffers[0].extra, 42);
    // The status of the link is passed on to the caller and not replaced by Ok.
    registers->link->status = Status::Disconnected;
    EXPECT_EQ(registers->SendSerialPort(Bytes{9}), Status::Disconnected);
}

TEST_F(DeviceBase, OverheatAndStackFinishedComeFromTheBoardLink)
{
    auto network = MakeDevice(Vendor::Spinnaker);
    auto registers = MakeDevice(Vendor::FlyCapture);
    // Both are marked as overheated, but only the network device passes this on.
    network->overheated = registers->overheated = true;
    EXPECT_TRUE(network->GetOverheatedStatus());
    EXPECT_FALSE(registers->GetOverheatedStatus());

    std::vector<unsigned int> finished;
    registers->SetOnStackFinished([&](unsigned int number) { finished.push_back(number); });
    // The callback runs within this call, so the result can be checked without waiting.
    registers->link->ReportStackFinished(5);
    EXPECT_EQ(finished, (std::vector<unsigned int>{5}));
    EXPECT_EQ(registers->GetSerialPort(), registers->link);
}

TEST_F(DeviceBase, ExposureLimits)
{
    auto device = MakeDevice(Vendor::FlyCapture);
    device->connected = false;
    // These limits hold as long as no settings are bound.
    EXPECT_DOUBLE_EQ(device->MaxExposureTime(), 7.0);
    EXPECT_DOUBLE_EQ(device->MinExposureTime(), 0.005);
    // Slightly above 7.0 is still accepted; 7.2 below is too far.
    device->CheckExposureTime(7.05);
    device->CheckExposureTime(0.005);
    ExpectError([&] { device->CheckExposureTime(7.2); }, qor::ExposureAboveMaximum,
                "The exposure value is above maximum range");
    EXPECT_THROW(device->CheckExposureTime(0.004), qor::ExceptionImpl);

    // This call has a side effect: it creates and binds the default settings, whose user maximum
    // replaces the built-in 7.0 from here on.
    const auto settings = device->GetSettings();
    EXPECT_DOUBLE_EQ(device->MaxExposureTime(), 20.0);
    // The user setting is in microseconds and the limit in milliseconds, so 7000 gives 7.0.
    settings->SetUserSetting("settings:exposuretime", "max", "7000", false);
    EXPECT_DOUBLE_EQ(device->MaxExposureTime(), 7.0);
    settings->SetUserSetting("settings:exposuretime", "max", "many", false);
    // An unreadable maximum is not replaced by a default; the conversion error reaches the caller.
    EXPECT_THROW(device->MaxExposureTime(), std::invalid_argument);
}

TEST_F(DeviceBase, MissingAutoexposureSettingReadsAsOff)
{
    auto device = MakeDevice(Vendor::FlyCapture);
    // The default settings have no such entry, and its absence must not turn into an exception.
    EXPECT_FALSE(device->AutoExposureSetting());
}

TEST_F(DeviceBase, ModeRegionOfTheCameraModel)
{
    auto device = MakeDevice(Vendor::Spinnaker);
    // Regions are looked up by camera model, so asking before the model is set is an error and not
    // an empty name.
    ExpectError([&] { device->GetModelName(); }, qor::Generic, "Camera model is not set");
    const std::string model = "Blackfly S BFS-PGE-50S5M";
    device->SetModelName(model);
    device->connected = false;
    device->GetSettings()->Set("StackAcquisition:Mode", "Regular_16");
    // Kept as a copy from before the change, for comparing the fields that must survive it.
    const qor::CameraSettings before = qor::DeviceModeHelper::GetCamSettings("Regular_16", model);

    const qor::CamSettings region = device->GetCamSettings();
    EXPECT_EQ(region.offsetX, static_cast<std::uint32_t>(before.left));
    EXPECT_EQ(region.offsetY, static_cast<std::uint32_t>(before.top));
    EXPECT_EQ(region.width, static_cast<std::uint32_t>(before.width));
    EXPECT_EQ(region.height, static_cast<std::uint32_t>(before.height));
    EXPECT_EQ(region.reserved, 0u);

    // The fifth value is the reserved field. The 99 is not stored, and reading the region back
    // gives 0.
    device->SetCamSettings("Regular_16", {10, 20, 640, 480, 99});
    const auto changed = device->GetCamSettings();
    EXPECT_EQ(changed.offsetX, 10u);
    EXPECT_EQ(changed.offsetY, 20u);
    EXPECT_EQ(changed.width, 640u);
    EXPECT_EQ(changed.height, 480u);
    EXPECT_EQ(changed.reserved, 0u);
    const qor::CameraSettings after = qor::DeviceModeHelper::GetCamSettings("Regular_16", model);
    // Only the region of the row was replaced.
    EXPECT_EQ(after.stackimages, before.stackimages);
    EXPECT_EQ(after.framerate, before.framerate);
    EXPECT_EQ(after.pixelformat, before.pixelformat);
}

namespace {

// Counts frames; can hold the delivery thread inside OnFrameReady until released.
class HoldingListener : public qor::IFrameReadyEventListener {
public:
    void OnFrameReady(const qor::IFramePtr&) override
    {
        // Counted before the hold, so a delivery that is being held is already included.
        ++frames;
        // Only one delivery per listener can be held: a promise accepts one value and gives out
        // one future, and a second try throws.
        if (hold) {
            entered.set_value();
            // The wait is limited so that a failing test ends instead of hanging.
            release.get_future().wait_for(std::chrono::seconds(10));
        }
    }
    int frames = 0;
    bool hold = false;
    std::promise<void> entered;
    std::promise<void> release;
};

} // namespace

TEST_F(DeviceBase, FrameListenerIsNotCalledOnceCleared)
{
    auto device = MakeDevice(Vendor::FlyCapture);
    HoldingListener first, second;
    const qor::IFramePtr frame = std::make_shared<qor::FrameCVImpl>();
    EXPECT_FALSE(device->HasFrameListener());
    // Delivering with no listener set must simply do nothing.
    device->DeliverFrame(frame);

    device->SetFrameListener(&first);
    device->DeliverFrame(frame);
    // Clearing names the listener to remove. The second one is not registered, so the first stays
    // and receives the next frame.
    device->ClearFrameListener(&second);
    device->DeliverFrame(frame);
    EXPECT_EQ(first.frames, 2);
    device->ClearFrameListener(&first);
    device->DeliverFrame(frame);
    EXPECT_EQ(first.frames, 2);

    // Clearing waits for a delivery in progress, so nothing reaches the listener afterwards.
    device->SetFrameListener(&second);
    // Set before the thread starts, so the delivery is sure to see it.
    second.hold = true;
    std::thread delivery([&] { device->DeliverFrame(frame); });
    // Waits until the delivery is inside the listener; otherwise the clearing below could come
    // first and prove nothing.
    second.entered.get_future().wait();
    // Runs in a thread of its own because the call is expected to block until the listener
    // returns.
    auto cleared = std::async(std::launch::async, [&] { device->SetFrameListener(nullptr); });
    // Still blocked after 50 ms, while the listener has not been released.
    EXPECT_EQ(cleared.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    second.release.set_value();
    delivery.join();
    cleared.get();
    device->DeliverFrame(frame);
    // The last delivery found no listener, so the count stays at the one held frame.
    EXPECT_EQ(second.frames, 1);
}
