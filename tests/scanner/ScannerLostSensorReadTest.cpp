#include <gtest/gtest.h>

#include "ScannerFixture.h"
#include "core/ExceptionImpl.h"

namespace qortest {
namespace {

// A sensor whose board exchange fails with an exception that leaves it disconnected, as a
// camera-register link does when the camera has gone.
class VanishingDevice : public OnlineDevice {
protected:
    BoardReply ReadNetworkBoard(Bytes&, std::string&) override
    {
        connected = false;
        throw qor::ExceptionImpl(qor::CommunicationError);
    }
};

using LostSensorReadTest = ScannerTest;

// A query the link could not carry has no answer: -4, the read table's queries and raw ones alike,
// while the device itself still reports connected.
TEST_F(LostSensorReadTest, AQueryOverALinkThatIsDownAnswersNotConnected)
{
    void* handle = ConnectOnline();
    ASSERT_NE(handle, nullptr);
    device->networkReply = {qor::SerialPort::BoardStatus::Disconnected, ""};
    for (const char* query : {"GetFirmwareVersion", "GetHardwareVersion", "BoardThing"})
        EXPECT_EQ(Read(handle, query, -4), "") << query;
    // Once the board answers again, so does the scanner (the poll finds the device connected).
    device->networkReply = {qor::SerialPort::BoardStatus::Ok, "FirmwareVersion=2.1.0"};
    ASSERT_TRUE(WaitForStatus([](std::uint32_t s) { return (s & DeviceInterface::StatusConnected) != 0; }));
    EXPECT_EQ(Read(handle, "GetFirmwareVersion"), "2.1.0");
}

// An exchange that threw and left the device disconnected: -4 and the connected bit falls at once.
TEST_F(LostSensorReadTest, AnExchangeThatLostTheSensorAnswersNotConnected)
{
    device = std::make_shared<VanishingDevice>();
    backend->devices = {device};
    scanner = std::make_unique<DeviceInterface>(backend, FastTiming());
    void* handle = scanner->Connect("127.0.0.1", "4000", 0);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(Read(handle, "BoardThing", -4), "");
    EXPECT_EQ(scanner->Status() & DeviceInterface::StatusConnected, 0u);
}

} // namespace
} // namespace qortest
