/*
 * Runs a SerialPortSpin link against a fake network board on loopback and checks both ends: the
 * lines the board received and the status, answer or error the caller got. The fixture's Connected
 * starts the link, and tests then choose faults, line ends, delays or heartbeats on the board. A
 * reply is a status line, with an answer line before it for queries, so many tests follow an odd
 * reply with a second exchange to show that no leftover line is taken for an answer. Time-outs are
 * part of the fixture's configuration and must be changed before the link is made.
 */
#include <stdexcept>

#include "board/BoardLinkFixture.h"

using namespace boardtest;
using sim::BoardFault;

namespace {

// What a row expects: a status line alone, an answer before the status, the argument appended to
// the text, or no text at all. The loop treats Status and Value alike; their difference shows in
// the wire text.
enum class Handling { Status, Answer, Value, NoText };

struct CommandCase {
    Command command;
    Handling handling;
    const char* wire; // the line the board receives
    // The expected answer, empty where the reply is a status line alone.
    const char* answer;
};

} // namespace

// Passes the argument 55 to all rows, so the table also shows which commands ignore it:
// SetTemperatureLimit= goes out with 55, SetLEDPower= goes out bare.
TEST_F(BoardLinkTest, EveryPlainCommandGoesOutAsItsTextAndReadsItsReplies)
{
    const CommandCase cases[] = {
        {Command::SetSensorMode0, Handling::NoText, "", ""},
        {Command::SetSensorMode5, Handling::NoText, "", ""},
        {Command::SetLEDOn, Handling::Status, "SetLED=1", ""},
        {Command::SetLEDOff, Handling::Status, "SetLED=0", ""},
        {Command::SetLEDPower, Handling::Status, "SetLEDPower=", ""}, // the value is not appended
        {Command::SetCalibrationStart, Handling::Status, "SetCalibrationStart", ""},
        {Command::SetAcquisitionContStart, Handling::Status, "SetAcquisitionContStart", ""},
        {Command::SetAcquisitionContStop, Handling::Status, "SetAcquisitionContStop", ""},
        {Command::SetTriggerSource, Handling::Status, "SetTriggerSource=1", ""},
        {Command::SetTriggerSourceStop, Handling::Status, "SetTriggerSourceStop", ""},
        {Command::SetDLPShowTestPattern, Handling::Status, "SetDLPShowTestPattern=", ""},
        {Command::SetDLPShowTestPatternStart, Handling::Status, "SetDLPShowTestPatternStart=", ""},
        {Command::SetDLPShowTestPatternStop, Handling::Status, "SetDLPShowTestPatternStop", ""},
        {Command::SetTriggerCameraOnly, Handling::Status, "SetTriggerCameraOnly", ""},
        {Command::TestBulbTrigger, Handling::Status, "TestBulbTrigger", ""},
        {Command::SdbSpiFlashErase, Handling::Status, "SdbSpiFlashErase", ""},
        {Command::SdbDownloadCancel, Handling::Status, "SdbDownloadCancel", ""},
        {Command::SensorSerialWrite, Handling::Status, "SensorSerialWrite", ""},
        {Command::SensorModelWrite, Handling::Status, "SensorModelWrite", ""},
        {Command::FPGAConfigurationSpiFlashErase, Handling::Status, "FPGAConfigurationSpiFlashErase", ""},
        {Command::SpiFlashEraseAll, Handling::Status, "SpiFlashEraseAll", ""},
        {Command::SetSettingsToFactory, Handling::Status, "SetSettingsToFactory", ""},
        {Command::SensorSerialRead, Handling::Answer, "SensorSerialRead", "20000001"},
        {Command::SensorModelRead, Handling::Answer, "SensorModelRead", "Mirelta3D-S"},
        {Command::GetFirmwareVersion, Handling::Answer, "GetFirmwareVersion", "1.4.2"},
        {Command::GetFirmwareVersionFPGA, Handling::Answer, "GetFirmwareVersionFPGA", "2.0.7"},
        {Command::GetFirmwareVersionUB, Handling::Answer, "GetFirmwareVersionUB", "0.9.1"},
        {Command::GetTemperature, Handling::Answer, "GetTemperature", "41.5"},
        {Command::SetTemperatureLimit, Handling::Value, "SetTemperatureLimit=55", ""},
        {Command::SetSocketConnectionTimeout, Handling::Value, "SetSocketConnectionTimeout=55", ""},
        {Command::Reserved42, Handling::NoText, "", ""},
        {Command::Reserved44, Handling::NoText, "", ""},
    };
    auto& port = Connected();
    for (const auto& row : cases) {
        const auto number = static_cast<unsigned>(row.command);
        // The board's list grows over the whole test; its length now marks where this row's lines
        // begin.
        const std::size_t before = board.Received().size();
        if (row.handling == Handling::NoText) {
            // A command without text is refused with its number in the message, and nothing may
            // reach the board. The link stays usable for the rows that follow.
            EXPECT_EQ(ErrorOf([&] { port.SendSpecial(row.command, "55"); }),
                      "Cannot find appropriate serial command for Spinnaker device: " + std::to_string(number));
            EXPECT_TRUE(ReceivedFrom(before).empty()) << number;
            continue;
        }
        const auto reply = port.SendSpecial(row.command, "55");
        EXPECT_EQ(reply.status, Status::Ok) << number;
        EXPECT_EQ(reply.answer, row.answer) << number;
        EXPECT_EQ(ReceivedFrom(before), std::vector<std::string>{row.wire}) << number;
        if (row.handling == Handling::Answer) {
            // The link keeps one last answer for all queries, so after GetFirmwareVersion this
            // returns 1.4.2 and not a temperature.
            EXPECT_EQ(port.GetTemperature(), row.answer); // the last answer line, whatever the query
        }
    }
    EXPECT_TRUE(port.Running());
}

// Every line but the three status lines is Bad at once; the link stays up and the next exchange
// is in step.
TEST_F(BoardLinkTest, StatusLinesMapToBoardStatus)
{
    const struct {
        BoardFault fault;
        const char* line; // the status line of OddStatusLine
        Status status;
    } cases[] = {
        {BoardFault::Bad, "", Status::Bad},
        {BoardFault::HighTemperature, "", Status::HighTemperature},
        {BoardFault::Garbage, "", Status::Bad},
        {BoardFault::OddStatusLine, "ok", Status::Bad},
        {BoardFault::OddStatusLine, "OK ", Status::Bad},
        {BoardFault::OddStatusLine, " OK", Status::Bad},
        {BoardFault::OddStatusLine, "\x01\x7F#garbage", Status::Bad},
    };
    auto& port = Connected();
    // The odd lines differ from OK by case, a space on either side or control characters, so the
    // comparison has to be exact, without trimming.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.line);
        board.SetOddStatusLine(row.line);
        board.InjectFault("SetLED", row.fault);
        EXPECT_EQ(port.SendSpecial(Command::SetLEDOn, "").status, row.status);
        EXPECT_TRUE(port.Running());
        // Detects a link out of step: an unread line from the faulty reply would come back here in
        // place of the version.
        EXPECT_EQ(port.SendSpecial(Command::GetFirmwareVersion, "").answer, "1.4.2");
        if (row.fault == BoardFault::Garbage) {
            continue; // it replaces the whole reply: a raw query would miss its status line
        }
        // The same fault on a query read raw, where the status line follows an answer line and
        // must be judged in the same way.
        board.InjectFault("SdbGetChecksum", row.fault);
        Bytes query = ToBytes("SdbGetChecksum");
        std::string answer;
        // The query buffer is also an output and is overwritten with the last line read, hence a
        // fresh one for each row.
        EXPECT_EQ(port.ReadSerialPort(query, answer).status, row.status);
        EXPECT_TRUE(port.Running());
    }
    EXPECT_FALSE(link->GetOverheated()); // only the watch and a trigger's stamp maintain it
    // A text the board does not know is sent as it stands, and the board's refusal comes back as
    // Bad, not as an exception.
    EXPECT_EQ(link->Send(ToBytes("NoSuchCommand")), Status::Bad);
}

// A board that ends its lines with CR LF: the line feed starts the next line, so a status line
// after an answer reads "\nOK", which is Bad at once; a line feed left over is dropped before the
// next exchange, and the link stays in step.
TEST_F(BoardLinkTest, LinesEndedByCrLf)
{
    board.SetLineEnd("\r\n");
    auto& port = Connected();
    // A one-line reply is read as plain OK, because its line feed comes after the carriage return
    // that ends the line.
    EXPECT_EQ(port.SendSpecial(Command::SetLEDOn, "").status, Status::Ok);
    const auto reply = port.SendSpecial(Command::GetFirmwareVersion, "");
    EXPECT_EQ(reply.answer, "1.4.2");
    EXPECT_EQ(reply.status, Status::Bad);
    // The link feed after the previous reply must be gone by now, or this status would read as a
    // line feed and OK, and be Bad.
    EXPECT_EQ(port.Send(ToBytes("SetLED=0")), Status::Ok);
    EXPECT_TRUE(port.Running());
}

TEST_F(BoardLinkTest, ReplyTimeOutStopsTheLinkAndNothingStaleIsReadAfterReconnect)
{
    for (const BoardFault fault : {BoardFault::NoReply, BoardFault::LateReply}) {
        // Twice the 300 ms command time-out, so the late reply is sent 600 ms after the command,
        // when the link has already given up.
        board.SetLateReplyDelay(std::chrono::duration_cast<std::chrono::milliseconds>(config.timeouts.command * 2));
        auto& port = Connected();
        board.InjectFault("SetLED", fault);
        EXPECT_EQ(port.SendSpecial(Command::SetLEDOn, "").status, Status::Bad);
        // After a missed reply the link cannot tell whose line comes next, so it stops instead of
        // going on with the same connection.
        EXPECT_FALSE(port.Running());
        EXPECT_EQ(ErrorOf([&] { port.Send(ToBytes("SetLED=1")); }), "Serial port is not running");
        // Starts the same link object again, so port stays valid, and waits until the board has
        // counted a new connection.
        Connected();
        EXPECT_EQ(port.SendSpecial(Command::GetFirmwareVersion, "").answer, "1.4.2");
    }
}

TEST_F(BoardLinkTest, ExtraLinesFromTheBoardAreNotTakenForTheNextAnswer)
{
    auto& port = Connected();
    board.InjectFault("SetLED", BoardFault::ExtraLines);
    EXPECT_EQ(port.SendSpecial(Command::SetLEDOn, "").status, Status::Ok);
    // Shows that the board has taken the command; the reply and its extra line may still be on
    // their way.
    EXPECT_TRUE(Eventually([&] { return board.Received().size() == 1; }));
    std::this_thread::sleep_for(20ms); // the extra line arrives with the reply
    const auto reply = port.SendSpecial(Command::GetFirmwareVersionUB, "");
    // The extra line must be dropped before this query is written, otherwise it would be returned
    // as the answer and the status would be one line behind.
    EXPECT_EQ(reply.answer, "0.9.1");
    EXPECT_EQ(reply.status, Status::Ok);
}

TEST_F(BoardLinkTest, LongCommandsWaitLongerForTheirReplyUntilTheNextCommand)
{
    // The link takes its configuration when it is made, so this comes before Connected. The
    // board's delay of 400 ms lies between the two time-outs: a late reply succeeds under the long
    // one and fails under the ordinary one.
    config.timeouts.command = 150ms;
    config.timeouts.longCommand = 1500ms;
    board.SetLateReplyDelay(400ms);
    auto& port = Connected();
    for (const Command command : {Command::SetCalibrationStart, Command::SetTriggerSource,
                                  Command::SetDLPShowTestPatternStop, Command::FPGAConfigurationSpiVerify}) {
        const auto text = qor::SerialPort::GetCommand(qor::SerialPort::DeviceVendor::Spinnaker, command);
        // The board's faults go by the name in front of the equals sign, so SetTriggerSource=1
        // becomes SetTriggerSource. A text without the sign is used whole.
        const std::string name(text.begin(), std::find(text.begin(), text.end(), '='));
        board.InjectFault(name, BoardFault::LateReply);
        if (command == Command::FPGAConfigurationSpiVerify) {
            // This command compares a file with what the board holds, so both are made empty and
            // match; its argument is the path.
            board.SetStored("FPGA", "");
            const std::string path = dir.file("empty.bit");
            qortest::WriteFile(path, "");
            EXPECT_EQ(port.SendSpecial(command, path).status, Status::Ok);
        } else {
            EXPECT_EQ(port.SendSpecial(command, "").status, Status::Ok) << name;
        }
    }
    // A long text sent raw leaves the long time-out to a raw buffer right after it ...
    board.InjectFault("SetTriggerSource", BoardFault::LateReply);
    EXPECT_EQ(port.Send(ToBytes("SetTriggerSource=2")), Status::Ok);
    board.InjectFault("SetLED", BoardFault::LateReply);
    // The positive result depends on the long time-out still being in force: at 150 ms the reply
    // would be missed and the result would be 0.
    EXPECT_GT(port.SendBuffer(ToBytes("SetLED=1\r"), true, 0), 0);
    // ... while every numbered command starts from the ordinary one.
    board.InjectFault("SetLED", BoardFault::LateReply);
    // The same late reply is now waited for at most 150 ms, so the exchange is Bad and the link
    // stops.
    EXPECT_EQ(port.SendSpecial(Command::SetLEDOn, "").status, Status::Bad);
    EXPECT_FALSE(port.Running());
}

TEST_F(BoardLinkTest, TriggerReturnsAtOnceAndItsStampArrivesInTheBackground)
{
    auto& port = Connected();
    // Delays the trigger's reply to 100 ms, so returning within 90 ms proves that Send did not
    // wait for it.
    board.SetLateReplyDelay(100ms);
    board.InjectFault("SetTriggerSoftware", BoardFault::LateReply);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(port.Send(ToBytes("SetTriggerSoftware")), Status::Ok);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 90ms);
    // The next exchange waits for the background status read before it writes.
    EXPECT_EQ(port.SendSpecial(Command::SetAcquisitionStop, "").status, Status::Ok);
    // The stamp has taken the place of the last answer. Reading it is reliable here because the
    // exchange above had to wait for the background read to finish.
    EXPECT_EQ(port.GetTemperature(), "1001");

    board.InjectFault("SetTriggerSoftware", BoardFault::HighTemperature);
    // Ok although the board reports an alarm, since the call returns before the reply is read; the
    // alarm shows in GetOverheated instead.
    EXPECT_EQ(port.SendSpecial(Command::SetTriggerSoftware, "").status, Status::Ok);
    EXPECT_EQ(port.SendSpecial(Command::SetLEDOn, "").status, Status::Ok); // no status line followed the alarm
    // Checked after the LED command, which waited for the background read that sets this state.
    EXPECT_TRUE(port.GetOverheated());

    // With anything appended the text is an ordinary command: its first reply line (the stamp) is
    // no status line, so the exchange is Bad; the status line after it is dropped before the next.
    EXPECT_EQ(port.Send(ToBytes("SetTriggerSoftware=1")), Status::Bad);
    EXPECT_TRUE(port.Running());
    EXPECT_EQ(board.Received().back(), "SetTriggerSoftware=1");
    EXPECT_EQ(port.SendSpecial(Command::GetFirmwareVersion, "").answer, "1.4.2");
}

// During the erase the board sends a count that must rise by one until done; the final status is
// read after that. A gap, as from 2 to 4, is an error, while 2abc passes because stoi stops at the
// first character that is not a digit.
TEST_F(BoardLinkTest, HeartbeatsDuringTheFlashErase)
{
    const struct {
        std::vector<std::string> beats;
        const char* error; // nullptr: the erase succeeds
    } cases[] = {
        {{"1", "2", "3", "done"}, nullptr},          {{"done"}, nullptr}, {{"1", "2abc", "done"}, nullptr},
        {{"1", "2", "4", "done"}, "Heartbeat fail"}, {{"x"}, "stoi"},
    };
    for (const auto& row : cases) {
        board.SetHeartbeats(row.beats);
        // Connects anew for each row. After a failed erase the link is stopped, and after a good
        // one the helper expects another connection all the same.
        auto& port = Connected();
        if (row.error == nullptr) {
            EXPECT_EQ(port.SendSpecial(Command::FPGAConfigurationSpiFlashErase, "").status, Status::Ok);
            // Succeeds only if the erase consumed all its lines, including the status after done.
            EXPECT_EQ(port.Send(ToBytes("SetLED=1")), Status::Ok);
        } else {
            // For the beat x the expected text is what stoi itself puts into its exception in
            // libstdc++; the link passes it on unchanged.
            EXPECT_EQ(ErrorOf([&] { port.SendSpecial(Command::FPGAConfigurationSpiFlashErase, ""); }), row.error);
            EXPECT_FALSE(port.Running()); // the rest of the erase's lines cannot be read as later answers
        }
    }
    board.SetHeartbeats({"1", "2", "done"});
    EXPECT_EQ(Connected().SendSpecial(Command::FPGAConfigurationSpiFlashErase, "").status, Status::Ok);
    // Silence from the board ends in the same error as a wrong count, so the caller is not left
    // waiting.
    board.InjectFault("FPGAConfigurationSpiFlashErase", BoardFault::NoReply);
    EXPECT_EQ(ErrorOf([&] { link->SendSpecial(Command::FPGAConfigurationSpiFlashErase, ""); }), "Heartbeat fail");
}

TEST_F(BoardLinkTest, RawBufferResults)
{
    auto& port = Connected();
    // Nine is the number of bytes sent, the carriage return included. With false the call returns
    // without reading the reply.
    EXPECT_EQ(port.SendBuffer(ToBytes("SetLED=1\r"), false, 0), 9);
    // The reply nobody read is dropped before the next exchange once it has arrived.
    EXPECT_TRUE(Eventually([&] { return board.Received().size() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(port.SendBuffer(ToBytes("SetLED=1\r"), true, 0), 9);
    board.InjectFault("SetLED", BoardFault::Bad);
    // With true the count is returned only for a good status. A refusal gives 0, as do an empty
    // buffer and a missing reply, so 0 does not say whether bytes went out.
    EXPECT_EQ(port.SendBuffer(ToBytes("SetLED=1\r"), true, 0), 0);
    EXPECT_EQ(port.SendBuffer({}, true, 0), 0);
    board.InjectFault("SetLED", BoardFault::NoReply);
    EXPECT_EQ(port.SendBuffer(ToBytes("SetLED=1\r"), true, 0), 0); // no reply is no success
    EXPECT_FALSE(port.Running());
    // Distinct from 0: here the sending itself failed. The link was stopped by the missing reply
    // just before.
    EXPECT_EQ(port.SendBuffer(ToBytes("SetLED=1\r"), false, 0), -1); // the send fails on the closed link
}

TEST_F(BoardLinkTest, RawQueryReadsAnswerAndStatus)
{
    auto& port = Connected();
    Bytes query = ToBytes("SdbGetChecksum");
    std::string answer;
    auto reply = port.ReadSerialPort(query, answer);
    EXPECT_EQ(reply.status, Status::Ok);
    EXPECT_EQ(reply.answer, "1A2B3C4D");
    EXPECT_EQ(answer, "1A2B3C4D");
    // The query is replaced by the last line read, here the status, so it has to be filled again
    // before the next call.
    EXPECT_EQ(query, ToBytes("OK"));

    query = ToBytes("UnknownQuery");
    reply = port.ReadSerialPort(query, answer);
    EXPECT_EQ(reply.status, Status::Bad);
    EXPECT_EQ(reply.answer, "");
    // The first line was already a status line, so it appears in the output string while
    // reply.answer stays empty. Waiting for a second line would time out and stop the link.
    EXPECT_EQ(answer, "BAD");
    EXPECT_TRUE(port.Running()); // no second line was awaited

    board.InjectFault("SdbGetChecksum", BoardFault::HighTemperature);
    query = ToBytes("SdbGetChecksum");
    EXPECT_EQ(port.ReadSerialPort(query, answer).status, Status::HighTemperature);
}

TEST_F(BoardLinkTest, CommandsOnAStoppedLinkFail)
{
    // Made but not started. Numbered commands and byte sends throw, while a raw query returns
    // Disconnected and a raw buffer -1, so callers of those two must check the result.
    auto port = MakeLink();
    EXPECT_EQ(ErrorOf([&] { port->SendSpecial(Command::SetLEDOn, ""); }), "Serial port is not running");
    EXPECT_EQ(ErrorOf([&] { port->Send(ToBytes("SetLED=1")); }), "Serial port is not running");
    Bytes query = ToBytes("SdbGetChecksum");
    std::string answer;
    EXPECT_EQ(port->ReadSerialPort(query, answer).status, Status::Disconnected);
    EXPECT_EQ(port->SendBuffer(ToBytes("x"), false, 0), -1);
    EXPECT_THROW(port->Send(std::string("SetLED=1")), std::runtime_error);
}
