/*
 * Calls the operations of the offline device and pins down what they answer with no board behind
 * them. Some return fixed values, some leave the caller's output variables as they were, and raw
 * serial traffic throws. Settings are real objects here: they come from Connect, SetSettings or
 * GetSettings, and exposure limits and information texts are read from them. The loop at the end
 * runs the table of checks row by row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "device/DeviceDummyImpl.h"
#include "settings/ExpectError.h"
#include "settings/SensorSettingsImpl.h"

using qor::DeviceDummyImpl;
using qor::SensorSettingsImpl;
using Command = qor::SerialPort::Command;
using Status = qor::SerialPort::BoardStatus;

// Mode table rows are process-wide; settings objects change them.
using OfflineDevice = qortest::ModeTableReset;

// Each row runs on a fresh offline device. It has no board link, so any command it tried to send
// would throw.
TEST_F(OfflineDevice, AnswersEveryOperationOfTheContract)
{
    // A row pairs the text shown on failure with its check. The checks capture nothing and work
    // just on the device they are given.
    const struct {
        const char* operation;
        std::function<void(DeviceDummyImpl&)> check;
    } table[] = {
        {"Connect binds default settings once",
         [](DeviceDummyImpl& d) {
             d.Connect();
             const auto settings = d.GetSettings();
             // The second Connect must keep the object from the first, or values a user has set in
             // it would be lost.
             d.Connect();
             EXPECT_EQ(d.GetSettings(), settings);
             // The settings point back to their device. The cast to a reference throws if the
             // object has another type, and the loop reports that as a failure of this row.
             EXPECT_EQ(dynamic_cast<SensorSettingsImpl&>(*settings).GetDevice().get(), &d);
         }},
        {"Connect(ip, port) ignores the address",
         [](DeviceDummyImpl& d) {
             d.Connect("127.0.0.1", "1");
             EXPECT_TRUE(d.GetSettings());
         }},
        {"Disconnect keeps it connected with its settings",
         [](DeviceDummyImpl& d) {
             // Already true before the first Connect, and still true after Disconnect: this device
             // has no disconnected state.
             EXPECT_TRUE(d.Connected());
             d.Connect();
             const auto settings = d.GetSettings();
             d.Disconnect();
             EXPECT_TRUE(d.Connected());
             EXPECT_EQ(d.GetSettings(), settings);
         }},
        {"identity and exposure limits",
         [](DeviceDummyImpl& d) {
             EXPECT_EQ(d.Serial(), 0u);
             EXPECT_EQ(d.SensorSerial(), 0u);
             EXPECT_EQ(d.GetModelName(), "Dummy Device");
             EXPECT_EQ(d.Vendor(), qor::SerialPort::DeviceVendor::Dummy);
             EXPECT_DOUBLE_EQ(d.MaxExposureTime(), 0.0);
             EXPECT_DOUBLE_EQ(d.MinExposureTime(), 0.0);
             // No Connect comes first: GetSettings hands out a usable object by itself. The limit
             // is stored as 12000 and read back divided by 1000, as 12.0; until it is set, both
             // limits are 0.
             d.GetSettings()->SetUserSetting("settings:exposuretime", "max", "12000", false);
             EXPECT_DOUBLE_EQ(d.MaxExposureTime(), 12.0);
         }},
        {"SetSettings binds without sending",
         [](DeviceDummyImpl& d) {
             // The caller's own object is bound, not a copy, so later changes to it are seen by
             // the device.
             const auto settings = std::make_shared<SensorSettingsImpl>();
             d.SetSettings(settings);
             EXPECT_EQ(d.GetSettings(), settings);
         }},
        {"camera region is all zero and cannot be changed",
         [](DeviceDummyImpl& d) {
             d.SetCamSettings("Regular_16", {1, 2, 3, 4, 5});
             const qor::CamSettings region = d.GetCamSettings();
             // One sum checks the five fields together. Had the device stored the values above, it
             // would be 1 + 2 + 3 + 4 + 5 = 15.
             EXPECT_EQ(region.offsetX + region.offsetY + region.width + region.height + region.reserved, 0u);
         }},
        {"GetInfo gives the user text for XML, else the factory text",
         [](DeviceDummyImpl& d) {
             std::string out = "untouched";
             // Has to come before Connect and GetSettings, which would provide settings. Without
             // them the length is 0 and the output stays as it was.
             EXPECT_EQ(d.GetInfo(out, "XML"), 0) << "no settings bound yet";
             EXPECT_EQ(out, "untouched");
             d.Connect();
             auto& settings = dynamic_cast<SensorSettingsImpl&>(*d.GetSettings());
             const int userLength = d.GetInfo(out, "XML");
             EXPECT_EQ(userLength, static_cast<int>(out.size()));
             EXPECT_EQ(out, settings.GetSensorSettingsBuffer());
             const int factoryLength = d.GetInfo(out, "");
             EXPECT_EQ(factoryLength, static_cast<int>(out.size()));
             EXPECT_EQ(out, settings.GetFactorySettingsBuffer());
             // The two texts must differ; otherwise the comparison above would also pass if the
             // user text were returned for both requests.
             EXPECT_NE(out, settings.GetSensorSettingsBuffer());
         }},
        {"CheckBoardAddress never passes",
         [](DeviceDummyImpl& d) {
             // A start value other than zero shows that a failed check does not write to the
             // output parameter.
             int serial = 17;
             EXPECT_FALSE(d.CheckBoardAddress("127.0.0.1", "32001", serial, 10));
             EXPECT_EQ(serial, 17);
         }},
        {"database, temperature and heartbeat do nothing",
         [](DeviceDummyImpl& d) {
             d.DownloadSensorDatabase();
             d.DownloadSensorDatabase("/nowhere/");
             d.CancelSensorDatabaseDonwload();
             // Fails the test when called. It watches the calls that follow it, above all the
             // upload; the downloads above ran before it was set.
             d.SetProgressCallback([](unsigned short) { ADD_FAILURE() << "no transfer runs"; });
             // The file does not exist, yet the answer is 0: the path is not looked at.
             EXPECT_EQ(d.UploadDatabase("/nowhere/SDB_1_2.bin"), 0);
             EXPECT_EQ(d.GetTemperature(), "");
             d.SetCameraHeartbeatTimeout(100);
             d.SetCameraHeartbeatTimeoutEnable(true);
             d.SetDLPCExposureTime("7000");
         }},
        {"capture and camera set-up do nothing, no frame comes",
         [](DeviceDummyImpl& d) {
             d.StartCapture();
             // Even with capture started the result is an empty pointer, not an exception, so
             // callers must test it before use.
             EXPECT_FALSE(d.RetrieveFrame());
             d.SetTrigger();
             d.SetStrobe();
             d.ResetTrigger();
             d.SetImageCounter();
             d.WriteCameraSettings();
             d.SetBandwidthLimit();
             d.StopCapture();
         }},
        {"mode, stack-finished callback and stream statistics send nothing",
         [](DeviceDummyImpl& d) {
             // Gives SetupMode a chosen mode to apply, so that the call has something it could
             // have sent.
             d.GetSettings()->Set("StackAcquisition:Mode", "Mode1");
             d.SetupMode();
             d.SetOnStackFinished([](unsigned int) {});
             qor::SpinStreamBufferDiagnostics statistics;
             // Values other than zero reveal both a device that fills in numbers and one that
             // clears the structure.
             statistics.TotalPacketCount = 9;
             statistics.MissingTriggers = 3;
             d.GetStreamBufferStatistics(statistics);
             EXPECT_EQ(statistics.TotalPacketCount, 9u);
             EXPECT_EQ(statistics.MissingTriggers, 3u);
         }},
        {"board commands answer without a board",
         [](DeviceDummyImpl& d) {
             d.SendSpCommandWithValue(static_cast<std::uint32_t>(Command::SetLEDPower), 1);
             d.SetLedPower("0x10");
             d.SetStreaming(true);
             d.SetStreaming(false);
             // Sending reports Ok with an empty answer, while reading below reports Bad and leaves
             // `answer` alone. A caller can thus tell that no data came back.
             const auto sent = d.SendSerialPort(Command::SetTriggerSoftware, "");
             EXPECT_EQ(sent.status, Status::Ok);
             EXPECT_EQ(sent.answer, "");
             std::vector<std::uint8_t> query{'G'};
             std::string answer = "untouched";
             const auto read = d.ReadSerialPort(query, answer);
             EXPECT_EQ(read.status, Status::Bad);
             EXPECT_EQ(read.answer, "");
             EXPECT_EQ(answer, "untouched");
             EXPECT_FALSE(d.GetOverheatedStatus());
             EXPECT_FALSE(d.GetSerialPort());
         }},
        {"raw board traffic is refused: there is no board link",
         [](DeviceDummyImpl& d) {
             const std::string text = "Device is not connected: the device has no board link";
             // These two calls go straight to the board link, so they throw although Connected()
             // is true. Callers cannot take that flag as a promise that raw traffic works.
             qortest::ExpectError([&] { d.SendSerialPort(std::vector<std::uint8_t>{1}); }, qor::DeviceNotConnected,
                                  text);
             qortest::ExpectError([&] { d.WriteBufferToSerialPort({1}, false, 0); }, qor::DeviceNotConnected, text);
         }},
        {"camera settings reach no handler",
         [](DeviceDummyImpl& d) {
             d.Connect();
             // The settings are bound to the device by now, so a change to them could be passed on
             // to the board. None of these calls may throw.
             d.GetSettings()->Set("CameraSettings:LEDPWM", "0x20");
             d.GetSettings()->Set("CameraSettings:ExposureTime", "1000");
             d.UpdateCameraSetting("Gain", "1");
         }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.operation);
        auto fresh = std::make_shared<DeviceDummyImpl>();
        // An exception is recorded as a failure of its row and the loop goes on, so one broken
        // operation does not hide the rows after it.
        EXPECT_NO_THROW(row.check(*fresh));
    }
}
