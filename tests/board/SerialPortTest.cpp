/*
 * Checks the command tables of SerialPort and the lookup on them, then what the base class itself
 * gives a transport: the stack callback, the log and the refused text send. The table tests call
 * the static GetCommand for both vendors and turn a refusal into its message through ErrorText, so
 * a missing entry is compared as plainly as a present one. The base tests need an object, and
 * ProbePort supplies one that talks to no device.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/SerialPort.h"
#include "core/ExceptionImpl.h"

using qor::SerialPort;
using Command = SerialPort::Command;
using Vendor = SerialPort::DeviceVendor;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Copies the characters without the terminating zero, so a comparison with a table entry is exact
// in length too.
Bytes TextBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Returns the message of a refused lookup. A lookup that succeeds gives "no error", which equals
// none of the expected messages, so the caller's comparison fails instead of passing unnoticed.
std::string ErrorText(Vendor vendor, Command command)
{
    try {
        SerialPort::GetCommand(vendor, command);
    } catch (const qor::ExceptionImpl& error) {
        EXPECT_EQ(error.type(), qor::Generic);
        return error.what();
    }
    return "no error";
}

// The smallest transport, to reach the base's callback handling.
class ProbePort : public SerialPort {
public:
    void Start() override {}
    void Stop() override {}
    bool Running() const override { return true; }
    BoardStatus Send(const std::vector<std::uint8_t>&) override { return BoardStatus::Ok; }
    // The base's helper leaves by an exception, so no status has to be returned here.
    BoardStatus Send(const std::string&) override { ThrowNotImplemented(); }
    int SendBuffer(const std::vector<std::uint8_t>&, bool, int) override { return 0; }
    void setTemperatureLoggingEnabled(bool) override {}
    // Raises the base's notification directly, without a stack having to finish.
    void Report(unsigned int number) { NotifyStackFinished(number); }
};

} // namespace

TEST(SerialPortCommands, TablesHoldEveryFormAndOnlyThose)
{
    // The rows below name only some of the entries; the sizes reveal an addition or a loss among
    // the others.
    EXPECT_EQ(SerialPort::spCommandsSpinnaker_.size(), 42u);
    EXPECT_EQ(SerialPort::spCommandsFlyCap_.size(), 15u);
    const struct {
        Command command;
        const char* text; // nullptr: no text form
        Bytes bytes;      // empty: no byte form
    } table[] = {
        {Command::SetSensorMode0, nullptr, {0x10, 0x01, 0x01}},
        {Command::SetSensorMode5, nullptr, {0x10, 0x01, 0x06}},
        {Command::SetLEDOn, "SetLED=1", {0x10, 0xFF, 0x01}},
        {Command::SetLEDOff, "SetLED=0", {0x10, 0xFF, 0x02}},
        {Command::SetLEDPower, "SetLEDPower=", {0xA0, 0x00}},
        {Command::SetTriggerSoftware, "SetTriggerSoftware", {0x10, 0xFF, 0xFE}},
        {Command::SetAcquisitionStart, "SetAcquisitionStart", {0x10, 0xFF, 0x03}},
        {Command::SetAcquisitionStop, "SetAcquisitionStop", {0x10, 0xFF, 0x04}},
        {Command::SetCalibrationStart, "SetCalibrationStart", {0x10, 0xFF, 0x05}},
        {Command::SetAcquisitionContStart, "SetAcquisitionContStart", {}},
        {Command::SetTriggerSource, "SetTriggerSource=1", {0x10, 0xFF, 0x10}},
        {Command::SetTriggerSourceStop, "SetTriggerSourceStop", {0x10, 0xFF, 0x11}},
        {Command::SetDLPShowTestPatternStart, "SetDLPShowTestPatternStart=", {}},
        {Command::FPGAConfigurationSpiFlashErase, "FPGAConfigurationSpiFlashErase", {}},
        {Command::GetTemperature, "GetTemperature", {}},
        {Command::SetSocketConnectionTimeout, "SetSocketConnectionTimeout", {}},
        {Command::Reserved43, nullptr, {}},
        {Command::ReadFactorySettings, "ReadFactorySettings", {}},
        {Command::WriteUserSettings, "WriteUserSettings", {}},
    };
    for (const auto& row : table) {
        // The messages name a command by its enum value in decimal, so the expected texts are
        // built from the same number.
        const auto number = static_cast<unsigned>(row.command);
        if (row.text != nullptr) {
            EXPECT_EQ(SerialPort::GetCommand(Vendor::Spinnaker, row.command), TextBytes(row.text)) << number;
        } else {
            // A form that one vendor lacks must be refused even if the other has it:
            // SetSensorMode0 throws here but yields 0x10, 0x01, 0x01 below, and Reserved43 throws
            // for both.
            EXPECT_EQ(ErrorText(Vendor::Spinnaker, row.command),
                      "Cannot find appropriate serial command for Spinnaker device: " + std::to_string(number));
        }
        if (!row.bytes.empty()) {
            EXPECT_EQ(SerialPort::GetCommand(Vendor::FlyCapture, row.command), row.bytes) << number;
        } else {
            EXPECT_EQ(ErrorText(Vendor::FlyCapture, row.command),
                      "Cannot find appropriate serial command for FlyCapture device: " + std::to_string(number));
        }
    }
}

TEST(SerialPortCommands, TextFormsCarryNoLineEndOrTerminator)
{
    for (const auto& row : SerialPort::spCommandsSpinnaker_) {
        const std::string text(row.second.begin(), row.second.end());
        // An empty text would pass both searches below, so it is ruled out first.
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        // The search is for a character because the string literal "\0" would count as an empty
        // string, which is found at position 0 of every text.
        EXPECT_EQ(text.find('\0'), std::string::npos) << text;
    }
}

TEST(SerialPortCommands, OfflineVendorHasNoCommands)
{
    // The 6 is written out here, so this line also fixes the numeric value of SetLEDOn.
    EXPECT_EQ(ErrorText(Vendor::Dummy, Command::SetLEDOn),
              "Cannot find appropriate serial command for Dummy device: 6");
}

TEST(SerialPortCommands, LookupsReturnIndependentCopies)
{
    auto first = SerialPort::GetCommand(Vendor::FlyCapture, Command::SetLEDPower);
    // The added byte must stay in this copy: a later lookup and the table entry itself still hold
    // two bytes.
    first.push_back(0x7F);
    EXPECT_EQ(first, (Bytes{0xA0, 0x00, 0x7F}));
    EXPECT_EQ(SerialPort::GetCommand(Vendor::FlyCapture, Command::SetLEDPower), (Bytes{0xA0, 0x00}));
    EXPECT_EQ(SerialPort::spCommandsFlyCap_.at(Command::SetLEDPower), (Bytes{0xA0, 0x00}));
}

TEST(SerialPortBase, StackFinishedNumbersReachOnlyTheCurrentCallback)
{
    ProbePort port;
    port.Report(1); // no callback yet: dropped
    std::vector<unsigned> seen;
    port.SetOnStackFinished([&](unsigned number) { seen.push_back(number); });
    port.Report(7);
    port.Report(8);
    // An empty function removes the callback, so 9 is dropped and only 7 and 8 remain. The
    // callback refers to seen, which is destroyed before port, so it must not be called after seen
    // is gone.
    port.SetOnStackFinished({});
    port.Report(9);
    EXPECT_EQ(seen, (std::vector<unsigned>{7, 8}));
}

TEST(SerialPortBase, TextSendIsNotImplementedAndLogStaysSilent)
{
    ProbePort port;
    port.Log("a line that goes nowhere");
    try {
        port.Send(std::string("SetLED=1"));
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Method is not implemented");
    }
}
