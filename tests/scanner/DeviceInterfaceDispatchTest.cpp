/*
 * Runs the scanner's command interface against fake devices and checks the code and text each call
 * answers. Most tests connect offline or online first, then send command texts with Write and Read
 * or call the scanner directly. Online tests script the fake device, for instance with a reply or
 * a fault to throw, and afterwards look at what reached its link. That state carries over from
 * step to step, so the order of statements inside a test matters.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ScannerFixture.h"
#include "SensorDatabaseFile.h"
#include "core/ExceptionImpl.h"
#include <sstream>

namespace qortest {
namespace {

using DispatchTest = ScannerTest;

TEST(SplitTest, FieldsAndCommands)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(DeviceInterface::getMultiString("a=b"), (V{"a", "b"}));
    // An empty field at the start or in the middle is kept, but a separator at the end opens no
    // further field: "=a" gives two fields and "a=" just one. Empty text gives no field at all, so
    // the first element must not be read unchecked.
    EXPECT_EQ(DeviceInterface::getMultiString("a==b"), (V{"a", "", "b"}));
    EXPECT_EQ(DeviceInterface::getMultiString("a="), (V{"a"}));
    EXPECT_EQ(DeviceInterface::getMultiString(""), V{});
    EXPECT_EQ(DeviceInterface::getMultiString("=a"), (V{"", "a"}));
    EXPECT_EQ(DeviceInterface::getMultiCommands("a\rb\r"), (V{"a", "b"}));
    // Commands split at '\r' by the same rule, so two in a row yield an empty command that the
    // dispatcher has to cope with.
    EXPECT_EQ(DeviceInterface::getMultiCommands("a\r\rb"), (V{"a", "", "b"}));
}

TEST_F(DispatchTest, CommandsRunInOrderAndTheLastResultCounts)
{
    void* handle = ConnectOffline();
    EXPECT_EQ(Write(handle, "SetExposureTime=5000\rSetGain=2"), 0);
    EXPECT_EQ(Read(handle, "GetExposureTime"), "5000");
    EXPECT_EQ(Read(handle, "GetGainCurrent"), "2");
    EXPECT_EQ(Write(handle, "NoSuchCommand=1\rSetGain=3"), 0); // -10 does not stop the text
    // With the unknown name last the answer is -10, with it first the answer was 0. The code of a
    // text with several commands therefore says nothing about failures before the last one.
    EXPECT_EQ(Write(handle, "SetGain=4\rNoSuchCommand=1"), -10);
    EXPECT_EQ(Write(handle, "SetGain=5\r\rSetLEDPower=1"), 0); // an empty command in between
    EXPECT_EQ(Read(handle, "GetGain"), "5");
    EXPECT_EQ(Write(handle, "SetGain=1=2"), -12); // a value with '=' reads as empty
    EXPECT_EQ(Write(handle, "SetGain"), -12);
    // Text without any command answers -1000, unlike the empty command between two others above,
    // which did no harm.
    EXPECT_EQ(Write(handle, ""), -1000);
    // Still 5, so none of the refused writes changed the gain.
    EXPECT_EQ(Read(handle, "GetGain"), "5");
    EXPECT_EQ(scanner->Status(), DeviceInterface::StatusOffline);
}

TEST_F(DispatchTest, OfflineUnknownNamesSendNothing)
{
    void* handle = ConnectOffline();
    EXPECT_EQ(Write(nullptr, "SetGain=1"), 0); // offline the write handle is not checked
    // Reads do check the handle offline: null answers -2, where the write just before answered 0.
    EXPECT_EQ(Read(nullptr, "GetGain", -2), "");
    EXPECT_EQ(Write(handle, "Unknown=1"), -10);
    EXPECT_EQ(Read(handle, "Unknown", -10), "");
    const unsigned char bytes[] = {1, 2};
    // Raw bytes are refused offline even with the handle that the connect returned.
    EXPECT_EQ(scanner->WriteBuffer(handle, bytes, 2, false, 0), -2);
}

TEST_F(DispatchTest, UnknownNamesOnlineGoRawToTheBoard)
{
    void* handle = ConnectOnline();
    // Connecting may already have sent texts, so the list is emptied to leave just the one under
    // test.
    device->link->sent.clear();
    EXPECT_EQ(Write(handle, "BoardThing=7"), 0);
    EXPECT_EQ(device->link->SentTexts(), std::vector<std::string>{"BoardThing=7"});
    device->link->status = qor::SerialPort::BoardStatus::Bad;
    EXPECT_EQ(Write(handle, "BoardThing=8"), -10);

    device->networkReply = {qor::SerialPort::BoardStatus::Ok, "HardwareVersion=1.0.1"};
    EXPECT_EQ(Read(handle, "Anything"), "1.0.1");
    // The answer is the second field of a reply split at '=', so "a=b=c" reads as "b" and not
    // "b=c". A reply without '=', as below, comes back whole.
    device->networkReply = {qor::SerialPort::BoardStatus::Ok, "a=b=c"};
    EXPECT_EQ(Read(handle, "Anything"), "b");
    device->networkReply = {qor::SerialPort::BoardStatus::Ok, "plain"};
    EXPECT_EQ(Read(handle, "Anything"), "plain");
    device->networkReply = {qor::SerialPort::BoardStatus::Bad, ""};
    EXPECT_EQ(Read(handle, "Anything", -10), "");
    // The address of a local is a non-null pointer that no connect returned. Online this gives -2
    // before the command counts.
    int other = 0;
    EXPECT_EQ(Write(&other, "SetGain=1"), -2);
}

TEST_F(DispatchTest, RawBuffersReportWhatTheBoardDid)
{
    void* handle = ConnectOnline();
    const unsigned char bytes[] = {'a', 'b', 'c'};
    device->link->bufferResult = 3;
    EXPECT_EQ(scanner->WriteBuffer(handle, bytes, 3, true, 9), 3);
    // A fatal check, because the lines below index the first buffer.
    ASSERT_EQ(device->link->buffers.size(), 1u);
    EXPECT_EQ(device->link->buffers[0].bytes, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_TRUE(device->link->buffers[0].readReply);
    EXPECT_EQ(device->link->buffers[0].extra, 9);
    device->link->bufferResult = 0; // the awaited reply was not "OK"
    EXPECT_EQ(scanner->WriteBuffer(handle, bytes, 3, true, 0), -10);
    int other = 0;
    EXPECT_EQ(scanner->WriteBuffer(&other, bytes, 3, true, 0), -2);
    device->connected = false;
    // The scanner notices the loss on its own some time later, so the test waits for the status
    // bit to clear. Writing at once could still meet the connected state and miss the -4.
    EXPECT_TRUE(WaitForStatus([](std::uint32_t s) { return (s & DeviceInterface::StatusConnected) == 0; }));
    EXPECT_EQ(scanner->WriteBuffer(handle, bytes, 3, true, 0), -4);
}

TEST_F(DispatchTest, DatabaseUploadReportsTheUploadsResult)
{
    void* handle = ConnectOnline();
    TempDir files;
    const std::string sdb = files.file("sdb.bin");
    WriteDatabaseOfSensor(sdb, 12345); // the serial number of the default factory settings
    EXPECT_EQ(scanner->UploadDatabaseToSensor(handle, sdb, {}), 0);
    EXPECT_EQ(device->uploaded, std::vector<std::string>{sdb});
    device->uploadResult = 1;
    EXPECT_EQ(scanner->UploadDatabaseToSensor(handle, sdb, {}), -10);
    int other = 0;
    EXPECT_EQ(scanner->UploadDatabaseToSensor(&other, "/x", {}), -2);
    // Two uploads, from the two calls with the right handle; the foreign handle was turned down
    // before anything reached the device.
    EXPECT_EQ(device->uploaded.size(), 2u);
}

TEST_F(DispatchTest, BadInputAnswersItsCodeAndKeepsTheSensorConnected)
{
    void* handle = ConnectOnline();
    // The 1 followed by 400 zeros is about 1e400, beyond the largest double of about 1.8e308.
    // 99999 reads well as a number and is refused all the same.
    const std::vector<std::pair<std::string, int>> cases = {
        {"SetGain=.", -12},
        {"SetGain=abc", -12},
        {"SetGain=1" + std::string(400, '0'), -12},
        {"SetGain=99999", -12},
        {"SetLoadSdb=/no/such/file.bin", -105},
        {"SetLoadSensorDatabase=/no/such/file.bin", -105},
        {"SetFunctionLoggingEnabled=.", -12},
        {"SetCameraHeartbeatTimeout=99999999999", -12}, // a number that does not fit
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(Write(handle, entry.first), entry.second) << entry.first;
        EXPECT_TRUE(scanner->Status() & DeviceInterface::StatusConnected) << entry.first;
    }
    // A value a setting handler cannot read is bad input too.
    device->gainFault = [] { throw std::invalid_argument("stod"); };
    EXPECT_EQ(Write(handle, "SetGain=2"), -12);
    device->gainFault = [] { throw std::runtime_error("something else"); };
    EXPECT_EQ(Write(handle, "SetGain=2"), -1000);
    // A range error inside the library is its own failure, not the caller's text.
    device->gainFault = [] { static_cast<void>(std::vector<int>().at(0)); };
    // vector::at throws std::out_of_range, the type std::stod also uses for overflow. A handler's
    // range error must still answer -1000, so that type cannot simply be mapped to -12.
    EXPECT_EQ(Write(handle, "SetGain=2"), -1000);
    EXPECT_TRUE(scanner->Status() & DeviceInterface::StatusConnected);
    EXPECT_EQ(device->disconnects, 0);
}

TEST_F(DispatchTest, DatabaseLoadFailuresMapToTheirCodesWhateverTheForm)
{
    void* handle = ConnectOnline();
    // Both names and the form with a value must behave alike.
    for (const char* text : {"SetLoadSdbFromSensor", "SetLoadSensorDatabaseFromSensor", "SetLoadSdbFromSensor=x"}) {
        device->downloadFault = [] { throw qor::ExceptionImpl(qor::Generic, "download failed"); };
        EXPECT_EQ(Write(handle, text), -105) << text;
        // Only the exception differs from the one above, yet the answer changes from -105 to -106.
        device->downloadFault = [] { throw qor::ExceptionImpl("Cannot Load XCalProcessor part!"); };
        EXPECT_EQ(Write(handle, text), -106) << text;
    }
    EXPECT_EQ(device->disconnects, 0);
    EXPECT_TRUE(scanner->Status() & DeviceInterface::StatusConnected);
}

TEST_F(DispatchTest, ALostSensorTakesTheScannerOutOfService)
{
    for (const qor::ErrorType code : {qor::DeviceNotConnected, qor::SerialPortTimeout, qor::CommunicationError}) {
        void* handle = ConnectOnline();
        device->gainFault = [code] { throw qor::ExceptionImpl(code); };
        // The answer is -4 although another command follows the failing one, and commands sent
        // later get -4 as well until the next connect.
        EXPECT_EQ(Write(handle, "SetGain=2\rSetLEDPower=1"), -4) << code;
        // The count is 1 in each round, so each connect has to start with a count of zero.
        EXPECT_EQ(device->disconnects, 1);
        EXPECT_EQ(scanner->Status(), 0u);
        EXPECT_EQ(Write(handle, "SetLEDPower=1"), -4);
        EXPECT_EQ(Read(handle, "GetGain", -4), "");
    }
    void* handle = ConnectOnline();
    // This exception is built from a message without an error type and must still count as a lost
    // sensor.
    device->gainFault = [] { throw qor::ExceptionImpl("Error in SerialPortSpin::RunAsyncSocketCommand"); };
    EXPECT_EQ(Write(handle, "SetGain=2"), -4);
}

TEST_F(DispatchTest, ProgressLine)
{
    ::testing::internal::CaptureStdout();
    // The '\r' returns to the start of the line so that each step overwrites the last; the line
    // ends only at 100.
    DeviceInterface::UpdateProgress(50);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\rProgress: 50%");
    ::testing::internal::CaptureStdout();
    DeviceInterface::UpdateProgress(100);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\rProgress: 100%\n");
    void* handle = ConnectOffline();
    // UpdateProgress was called without an object, yet this scanner reads the 100 back: the value
    // is shared, not kept per scanner.
    EXPECT_EQ(Read(handle, "GetSdbDownloadProgress"), "100");
}

TEST_F(DispatchTest, CommandListsNameEveryCommandInOrder)
{
    void* handle = ConnectOffline();
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::string line;
        std::istringstream stream(text);
        while (std::getline(stream, line))
            out.push_back(line);
        return out;
    };
    const auto gets = lines(Read(handle, "GetGetCommands"));
    // Adding or removing a command changes this count. The check is fatal because the lines below
    // index into the list.
    ASSERT_EQ(gets.size(), 677u);
    EXPECT_EQ(gets[0], "GetVersion");
    EXPECT_EQ(gets[1], "ListDevices");
    EXPECT_EQ(gets[2], "GetAcquisitionStart");
    EXPECT_EQ(gets.back(), "GetXmlDescriptorExpert");
    const auto sets = lines(Read(handle, "GetSetCommands"));
    ASSERT_EQ(sets.size(), 94u);
    EXPECT_EQ(sets.front(), "AnalyzeFading");
    EXPECT_EQ(sets.back(), "SetTriggerSoftware");
}

} // namespace
} // namespace qortest
