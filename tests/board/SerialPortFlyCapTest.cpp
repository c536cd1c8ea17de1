/*
 * Tests a serial link that reaches its board through a camera's registers, with camera and board
 * both simulated. The fixture connects one camera, and StartLink builds a link whose receive
 * thread polls the board in the background. Tests send commands, choose how the board acknowledges
 * them, and then check the write log, the commands that arrived and the stack numbers the callback
 * recorded. A sent command closes a gate, which an acknowledge, a receive error or a time-out
 * opens again. Waiting bytes are read as four-byte words, lowest byte first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "FlyCapture2.h"
#include "board/SerialPortFlyCap.h"
#include "core/ExceptionImpl.h"
#include "simcam/Bus.h"
#include "simcam/SerialRegisterBoard.h"

namespace {

using namespace std::chrono_literals;
using qor::SerialPortFlyCap;
using Board = simcam::SerialRegisterBoard;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSerial = 77;
// Three bytes fit in one four-byte register write. With the first byte lowest and the missing one
// zero, they go out as 0xFEFF10.
const Bytes kTrigger = {0x10, 0xFF, 0xFE};
const Bytes kLedOn = {0x10, 0xFF, 0x01};
const Bytes kAck = {0xFF, 0xFF, 0xFF, 0xFF};

// Waits, without sleeping on a clock, until the condition holds; false after five seconds.
bool WaitUntil(const std::function<bool()>& condition)
{
    // The condition is tested before the clock, so one that already holds succeeds whatever the
    // time. The loop only yields, which keeps it quick enough to follow a link that polls every
    // millisecond.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Turns the exception of a call into its code, so that a test can compare it in one line.
// Exceptions of other types pass through and fail the test by themselves.
qor::ErrorType CodeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const qor::ExceptionImpl& e) {
        return e.type();
    }
    // The failure is recorded here because the value returned below is also a code that some tests
    // expect; without it, a call that threw nothing would pass as Generic.
    ADD_FAILURE() << "no exception";
    return qor::Generic;
}

// A FlyCapture-type camera on the simulated bus, connected, with its register board; the link polls
// every millisecond.
class SerialPortFlyCapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The bus is one instance shared by all tests in the process, so it is emptied before this
        // test's camera is added.
        auto& bus = simcam::Bus::Instance();
        bus.Clear();
        simcam::CameraSpec spec;
        spec.serial = kSerial;
        spec.model = "Grasshopper3 GS3-U3-23S6M";
        spec.sensorWidth = 16;
        spec.sensorHeight = 8;
        simulated = bus.Add(spec);
        board = simulated->Board();
        FlyCapture2::PGRGuid guid;
        // The link is given a camera that is already connected; looking it up by serial number
        // yields the identifier that Connect needs.
        ASSERT_EQ(FlyCapture2::BusManager().GetCameraFromSerialNumber(kSerial, &guid), FlyCapture2::ERROR_OK);
        ASSERT_EQ(camera->Connect(&guid), FlyCapture2::ERROR_OK);
    }
    void TearDown() override
    {
        // The link must go first, because its receive thread calls Record. The mutex and the stack
        // list are declared after the link and would be destroyed before it if this were left to
        // the destructor.
        link.reset();
        simcam::Bus::Instance().Clear();
    }

    // Only the acknowledge time-out varies here; the pause between receive passes and the ready
    // poll stay at one millisecond. Five seconds is long enough that a test without an acknowledge
    // problem does not run into it.
    SerialPortFlyCap& StartLink(std::chrono::milliseconds acknowledgeTimeout = 5s)
    {
        return StartLink(SerialPortFlyCap::Timing{acknowledgeTimeout, 1ms, 1ms});
    }
    // A new link whose callback records the stack numbers it is given from now on.
    SerialPortFlyCap& StartLink(SerialPortFlyCap::Timing timing)
    {
        // Assigning destroys a previous link and so ends its callbacks. The list is cleared after
        // that, otherwise the old link could still add a number to the new record.
        link = std::make_unique<SerialPortFlyCap>(camera, timing);
        {
            std::lock_guard<std::mutex> lock(mutex);
            stacks.clear();
        }
        // Set before Start, so that even the first receive pass finds the callback in place.
        link->SetOnStackFinished([this](unsigned int number) { Record(number); });
        link->Start();
        return *link;
    }
    void Record(unsigned int number)
    {
        std::lock_guard<std::mutex> lock(mutex);
        stacks.push_back(number);
    }
    std::vector<unsigned int> Stacks()
    {
        // Returns a copy made under the lock, since the receive thread may append while the test
        // compares.
        std::lock_guard<std::mutex> lock(mutex);
        return stacks;
    }
    bool Logged(const std::string& line) const
    {
        const auto log = simulated->WriteLog();
        return std::find(log.begin(), log.end(), line) != log.end();
    }
    // The control register values written, in order.
    std::vector<std::uint32_t> ControlWrites() const
    {
        // The trailing space keeps a longer register address from matching. What follows is parsed
        // as hexadecimal, and base 16 accepts the 0x in front of it.
        const std::string prefix = "WriteRegister 0x3004 ";
        std::vector<std::uint32_t> values;
        for (const auto& line : simulated->WriteLog()) {
            if (line.compare(0, prefix.size(), prefix) == 0)
                values.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(prefix.size()), nullptr, 16)));
        }
        return values;
    }
    // Receive passes seen in the write log: each writes the control register back.
    std::size_t Passes() const { return ControlWrites().size(); }
    // Whether receive was switched off (the camera's receive buffer cleared).
    bool ReceiveBufferCleared() const
    {
        // Looks for a write with the top bit clear: 0x80000000 does not count, 0x00000000 does.
        // The log keeps old entries, so a test clears it before the event it wants to observe.
        const auto values = ControlWrites();
        return std::any_of(values.begin(), values.end(), [](std::uint32_t v) { return (v & 0x80000000u) == 0; });
    }

    std::shared_ptr<FlyCapture2::Camera> camera = std::make_shared<FlyCapture2::Camera>();
    std::shared_ptr<simcam::Camera> simulated;
    std::shared_ptr<Board> board;
    std::unique_ptr<SerialPortFlyCap> link;
    // Guards stacks, which the receive thread writes and the test thread reads.
    std::mutex mutex;
    std::vector<unsigned int> stacks;
};

TEST(SerialPortFlyCapDecoders, ModeRegisterFields)
{
    // The rows fit this layout: top byte baud code, next byte character length, then two bits of
    // parity and two of stop bits, and the buffer size in the lowest byte. In 0x0A089010 the third
    // byte 0x90 is binary 1001 0000, so parity is 2 and stop code 1 means 1.5. Codes without a
    // meaning decode to 0, as baud code 0x0B, length 9 and stop code 3 do.
    struct Case {
        std::uint32_t mode;
        unsigned int baud, length, parity;
        float stop;
        unsigned int buffer;
    };
    const Case cases[] = {
        {0x090800FFu, 115200, 8, 0, 1.0f, 255}, {0x00074000u, 300, 7, 1, 1.0f, 0},
        {0x0A089010u, 230400, 8, 2, 1.5f, 16},  {0x0B09E000u, 0, 0, 0, 2.0f, 0},
        {0x0508F000u, 9600, 8, 0, 0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        EXPECT_EQ(SerialPortFlyCap::GetBaudRate(c.mode), c.baud);
        EXPECT_EQ(SerialPortFlyCap::GetCharacterLength(c.mode), c.length);
        EXPECT_EQ(SerialPortFlyCap::GetParity(c.mode), c.parity);
        EXPECT_EQ(SerialPortFlyCap::GetStopBit(c.mode), c.stop);
        EXPECT_EQ(SerialPortFlyCap::GetBufferSize(c.mode), c.buffer);
    }
}

TEST_F(SerialPortFlyCapTest, StartNeedsACameraAndItsBlockRegisters)
{
    // Construction accepts a null camera; the error comes from Start. The message is compared
    // here, which CodeOf cannot do.
    SerialPortFlyCap noCamera(nullptr);
    try {
        noCamera.Start();
        ADD_FAILURE() << "no exception";
    } catch (const qor::ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Camera object not initialized at Serial Port");
    }
    // Running does not tell whether Start succeeded: it is true even after the failed one above.
    EXPECT_TRUE(noCamera.Running());

    SerialPortFlyCap failing(camera);
    // Makes the next register read fail, which is one that Start performs.
    simulated->FailNext(simcam::Operation::ReadRegister);
    EXPECT_EQ(CodeOf([&] { failing.Start(); }), qor::CommunicationError);
    // A failed Start leaves the link unusable, and the three ways of sending report it
    // differently: bytes throw Generic, text throws a runtime_error, and SendBuffer returns 0.
    EXPECT_EQ(CodeOf([&] { failing.Send(kLedOn); }), qor::Generic) << "not started";
    EXPECT_THROW(failing.Send(std::string("SetLED=1")), std::runtime_error);
    EXPECT_EQ(failing.SendBuffer(kLedOn, true, 0), 0);
}

TEST_F(SerialPortFlyCapTest, ShortCommandsAreOneQuadletLongerOnesOneBlockTooLongOnesRefused)
{
    auto& port = StartLink();
    EXPECT_EQ(port.Send(kTrigger), qor::SerialPort::BoardStatus::Ok);
    EXPECT_TRUE(Logged("WriteRegister 0x3100 0xfeff10"));
    EXPECT_TRUE(Logged("WriteRegister 0x300c 0x0")) << "transmit register written back";
    port.Send(Bytes{1, 2, 3, 4, 5});
    // A command over four bytes goes out as one block of whole words, so five bytes are filled up
    // with three zeros to eight.
    EXPECT_TRUE(Logged("WriteBlock 0x3104 1:2:3:4:5:0:0:0"));

    // One byte over the limit is refused before the gate closes. If it closed the gate, the send
    // of the longest permitted command below would wait for an acknowledge that nobody sends.
    EXPECT_EQ(CodeOf([&] { port.Send(Bytes(SerialPortFlyCap::kMaxCommandBytes + 1, 'x')); }), qor::Generic);
    port.Send(Bytes(SerialPortFlyCap::kMaxCommandBytes, 'x'));
    const auto commands = board->Commands();
    ASSERT_EQ(commands.size(), 3u) << "the refused command neither reached the board nor closed the gate";
    EXPECT_EQ(commands[0], kTrigger);
    EXPECT_EQ(commands[1], (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(commands[2].size(), SerialPortFlyCap::kMaxCommandBytes);
}

TEST_F(SerialPortFlyCapTest, SecondCommandWaitsForTheAcknowledge)
{
    board->SetAckMode(Board::AckMode::Held);
    auto& port = StartLink();
    port.Send(kLedOn);
    auto second = std::async(std::launch::async, [&] { return port.Send(kTrigger); });
    // The time-out is the expected result: the second send must still be blocked while the
    // acknowledge is held back. Should a later assertion fail, the future's destructor waits for
    // that send, which its own five-second time-out ends.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(board->Commands().size(), 1u);
    board->ReleaseAcknowledges();
    ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(second.get(), qor::SerialPort::BoardStatus::Ok);
    EXPECT_EQ(board->Commands().size(), 2u);
}

TEST_F(SerialPortFlyCapTest, UnacknowledgedCommandTimesOutWithCode16AndOpensTheGate)
{
    board->SetAckMode(Board::AckMode::Never);
    auto& port = StartLink(20ms);
    port.Send(kLedOn);
    // This command waits 20 ms for the gate and is given up without being written. Its bytes
    // differ from the other two, so its absence from the board's list can be seen.
    EXPECT_EQ(CodeOf([&] { port.Send(Bytes{0x10, 0xFF, 0x02}); }), qor::SerialPortTimeout);
    // The time-out itself opened the gate, so this send needs no acknowledge for the first
    // command.
    EXPECT_EQ(port.Send(kTrigger), qor::SerialPort::BoardStatus::Ok) << "written at once";
    EXPECT_EQ(board->Commands(), (std::vector<Bytes>{kLedOn, kTrigger}));
}

TEST_F(SerialPortFlyCapTest, EightWaitingBytesAreOneBlockReadGivingTheAcknowledgeThenTheStackNumber)
{
    board->SetAckMode(Board::AckMode::Never);
    auto& port = StartLink(200ms);
    port.Send(kLedOn);
    // With the board's own acknowledges off, the first word here is the sole one. The second word,
    // 5 0 0 0 with the lowest byte first, is stack number 5.
    board->SendBytes({0xFF, 0xFF, 0xFF, 0xFF, 5, 0, 0, 0});
    ASSERT_TRUE(WaitUntil([&] { return !Stacks().empty(); }));
    EXPECT_EQ(Stacks(), std::vector<unsigned int>{5});
    // The byte count sits in the upper half of the value: 8 shifted left by 16 is 0x80000. Two
    // reads of four bytes would have written 0x40000 instead.
    EXPECT_TRUE(Logged("WriteRegister 0x3008 0x80000")) << "eight bytes asked for at once";
    EXPECT_EQ(port.Send(kTrigger), qor::SerialPort::BoardStatus::Ok) << "the acknowledge opened the gate";
}

TEST_F(SerialPortFlyCapTest, SixWaitingBytesWaitForTheRestOfTheirWord)
{
    StartLink();
    board->SendBytes({0x09, 0, 0, 0, 0x0A, 0});
    // Counted after the bytes are waiting, so the passes that follow had the chance to take the
    // complete first word and left it with the rest.
    const std::size_t passes = Passes();
    ASSERT_TRUE(WaitUntil([&] { return Passes() >= passes + 3; }));
    EXPECT_EQ(board->BytesWaiting(), 6u);
    EXPECT_TRUE(Stacks().empty());
    // Completes the second word, and one read then gives both: 9 and 0x0A, which is 10.
    board->SendBytes({0, 0});
    ASSERT_TRUE(WaitUntil([&] { return Stacks().size() == 2; }));
    EXPECT_EQ(Stacks(), (std::vector<unsigned int>{9, 10}));
}

// Line noise that stays short of a whole word would hold back every word after it.
TEST_F(SerialPortFlyCapTest, CharactersThatStayShortOfAWordAreDroppedAndLaterWordsRead)
{
    StartLink();
    board->SendBytes({0x01, 0x7F, '#'});
    ASSERT_TRUE(WaitUntil([&] { return board->BytesWaiting() == 0; }));
    EXPECT_TRUE(Stacks().empty());
    // Had the three characters stayed, the 0x09 would have completed their word as 0x09237F01 and
    // shifted all later words by three bytes.
    board->SendBytes({0x09, 0, 0, 0});
    ASSERT_TRUE(WaitUntil([&] { return Stacks().size() == 1; }));
    EXPECT_EQ(Stacks(), std::vector<unsigned int>{9});
}

TEST_F(SerialPortFlyCapTest, TriggeredStackReportsItsNumberToTheCallback)
{
    board->SetStackImages(2);
    FlyCapture2::TriggerMode trigger;
    // The simulated camera has to be in trigger mode and capturing before the command, so that the
    // stack's two images can be retrieved afterwards.
    trigger.onOff = true;
    ASSERT_EQ(camera->SetTriggerMode(&trigger), FlyCapture2::ERROR_OK);
    ASSERT_EQ(camera->StartCapture(), FlyCapture2::ERROR_OK);
    auto& port = StartLink();
    port.Send(kTrigger);
    ASSERT_TRUE(WaitUntil([&] { return !Stacks().empty(); }));
    EXPECT_EQ(Stacks(), std::vector<unsigned int>{1});
    FlyCapture2::Image image;
    EXPECT_EQ(camera->RetrieveBuffer(&image), FlyCapture2::ERROR_OK);
    EXPECT_EQ(camera->RetrieveBuffer(&image), FlyCapture2::ERROR_OK);

    // An empty function removes the callback while the link runs. The stack number must still be
    // read from the board, or it would stay in front of later acknowledges.
    link->SetOnStackFinished({});
    port.Send(kTrigger);
    // Two stacks of two images make frame four; the empty receive buffer shows that the second
    // stack's number was consumed too.
    ASSERT_TRUE(WaitUntil([&] { return board->BytesWaiting() == 0 && simulated->FrameCounter() == 4; }));
    EXPECT_EQ(port.Send(kLedOn), qor::SerialPort::BoardStatus::Ok) << "acknowledges still handled";
}

TEST_F(SerialPortFlyCapTest, ErrorBitsClearTheReceiveBufferAndGiveUpTheCommandInFlight)
{
    for (std::uint32_t bit : {0x00080000u, 0x00040000u, 0x00020000u}) {
        SCOPED_TRACE(bit);
        board->SetAckMode(Board::AckMode::Never);
        auto& port = StartLink();
        // Leaves a command in flight that the board will not acknowledge, so that only the error
        // can open the gate before the five seconds are over.
        port.Send(kLedOn);
        // Removes earlier control writes, so that ReceiveBufferCleared reports only what the error
        // caused.
        simulated->ClearWriteLog();
        // Corrupt characters that would read as stack number 7 and as an acknowledge.
        board->RaiseErrors(bit, {7, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
        ASSERT_TRUE(WaitUntil([&] { return ReceiveBufferCleared(); }));
        ASSERT_TRUE(WaitUntil([&] { return board->BytesWaiting() == 0; }));
        EXPECT_TRUE(Stacks().empty());
        // Not a trigger: its stack number would reach the callback while the link stops.
        EXPECT_EQ(port.Send(kLedOn), qor::SerialPort::BoardStatus::Ok) << "gate opened without an acknowledge";
        // The next round raises another bit on a fresh link; this one is stopped first, so that it
        // adds nothing to the log being cleared.
        link.reset();
        simulated->ClearWriteLog();
    }
}

TEST_F(SerialPortFlyCapTest, StackFinishedCallbackMaySendACommand)
{
    auto& port = StartLink();
    std::promise<bool> callbackSawTheSend;
    std::thread sender;
    port.SetOnStackFinished([&](unsigned int) {
        // The send runs on a thread of its own and the callback waits for it with a bound, so that
        // a link holding its registers during the callback fails this test instead of hanging it.
        std::promise<void> sent;
        // Taken before the promise moves into the thread's lambda, after which the local one has
        // no state to give a future.
        auto done = sent.get_future();
        sender = std::thread([&port, sent = std::move(sent)]() mutable {
            port.Send(kLedOn);
            sent.set_value();
        });
        callbackSawTheSend.set_value(done.wait_for(5s) == std::future_status::ready);
    });
    board->SendWord(3);
    auto result = callbackSawTheSend.get_future();
    // Longer than the callback's own five-second bound, so a callback whose send is stuck still
    // gets to report false here.
    const bool called = result.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(called && result.get());
    if (called) {
        sender.join();
        EXPECT_EQ(board->Commands(), std::vector<Bytes>{kLedOn});
        EXPECT_EQ(port.Send(kTrigger), qor::SerialPort::BoardStatus::Ok) << "its acknowledge was taken";
    }
    link.reset(); // joins the receive thread: the callback, which uses the locals, has returned
    if (sender.joinable())
        sender.join();
}

TEST_F(SerialPortFlyCapTest, ThrowingCallbackLeavesTheReceiveThreadRunning)
{
    board->SetAckMode(Board::AckMode::Held);
    auto& port = StartLink();
    port.SetOnStackFinished([&](unsigned int number) {
        // Recorded before the throw, so the test can wait for number 1 and know that the callback
        // was entered.
        Record(number);
        if (number == 1)
            throw std::runtime_error("callback failed");
    });
    port.Send(kLedOn);
    board->SendWord(1);
    ASSERT_TRUE(WaitUntil([&] { return Stacks().size() == 1; }));
    board->SendWord(2);
    // The acknowledge is released after the throwing callback, so a receive thread that had ended
    // would leave the last send to time out.
    board->ReleaseAcknowledges();
    ASSERT_TRUE(WaitUntil([&] { return Stacks().size() == 2; }));
    EXPECT_EQ(Stacks(), (std::vector<unsigned int>{1, 2}));
    EXPECT_EQ(port.Send(kLedOn), qor::SerialPort::BoardStatus::Ok) << "the acknowledge after it opened the gate";
}

// Before writing, the sender reads the control register for the ready bit three times at most,
// with the ready poll between the reads, and then writes whatever the bit shows.
TEST_F(SerialPortFlyCapTest, CommandWaitsForTheReadyBitAtMostThreeReads)
{
    EXPECT_EQ(SerialPortFlyCap::Timing().readyPoll, 100ms);
    const struct {
        unsigned readyDelay;  // control reads that find the ready bit clear
        unsigned senderReads; // the transmit-enable read, then the ready reads
    } cases[] = {{0, 2}, {2, 3}, {3, 4}, {10, 4}};
    // The delay counts the transmit-enable read as well. With 2, that read and the first ready
    // read find the bit clear and the second ready read finds it set: three in all. With 10 the
    // limit applies: one read plus three.
    for (const auto& row : cases) {
        SCOPED_TRACE(row.readyDelay);
        // The receive thread waits an hour between passes, so every read after Start is the sender's.
        auto& port = StartLink(SerialPortFlyCap::Timing{5s, 1h, 1ms});
        // The board outlives the link of each row, so its command list is emptied for the
        // comparison below.
        board->ClearCommands();
        const unsigned before = board->ControlReads();
        board->DelayReady(row.readyDelay);
        port.Send(kLedOn);
        EXPECT_EQ(board->ControlReads() - before, row.senderReads);
        EXPECT_EQ(board->Commands(), std::vector<Bytes>{kLedOn}) << "written after the reads";
        link.reset();
    }
}

TEST_F(SerialPortFlyCapTest, FailedRegisterWriteThrowsCode2AndLeavesTheGateClosed)
{
    auto& port = StartLink(20ms);
    // Five bytes take the block path, so the failure hits the command itself and not one of the
    // single-register writes around it.
    simulated->FailNext(simcam::Operation::WriteBlock);
    EXPECT_EQ(CodeOf([&] { port.Send(Bytes{1, 2, 3, 4, 5}); }), qor::CommunicationError);
    // The failed command left the gate closed and no acknowledge will come, so this send times out
    // after 20 ms; that opens the gate for the next one.
    EXPECT_EQ(CodeOf([&] { port.Send(kLedOn); }), qor::SerialPortTimeout);
    EXPECT_EQ(port.Send(kLedOn), qor::SerialPort::BoardStatus::Ok);
    port.UnlockReceive(false);
}

TEST_F(SerialPortFlyCapTest, ConcurrentSendersKeepOneCommandInFlight)
{
    board->SetAckMode(Board::AckMode::Held);
    auto& port = StartLink();
    constexpr unsigned kSenders = 4, kEach = 5;
    std::vector<std::future<void>> senders;
    for (unsigned s = 0; s < kSenders; ++s) {
        senders.push_back(std::async(std::launch::async, [&port, s] {
            for (unsigned i = 0; i < kEach; ++i)
                port.Send(Bytes{0x10, 0x01, static_cast<std::uint8_t>(s + 1)});
        }));
    }
    for (unsigned released = 0; released < kSenders * kEach; ++released) {
        ASSERT_TRUE(WaitUntil([&] { return board->Commands().size() >= released + 1; }));
        // The wait above accepts more than expected, so the exact count is checked here: a second
        // command in flight would make it released + 2.
        ASSERT_EQ(board->Commands().size(), released + 1);
        board->ReleaseAcknowledges();
    }
    for (auto& sender : senders)
        EXPECT_EQ(sender.wait_for(5s), std::future_status::ready);
}

TEST_F(SerialPortFlyCapTest, StopJoinsTheReceiveLoopWhileCommandsWaitAndStartRunsItAgain)
{
    board->SetAckMode(Board::AckMode::Never);
    auto& port = StartLink(100ms);
    port.Send(kLedOn);
    // Waits at the closed gate while the link is stopped. It must end by its own 100 ms time-out
    // rather than stay blocked for want of a receive loop.
    auto waiting = std::async(std::launch::async, [&] { return CodeOf([&] { port.Send(kTrigger); }); });
    port.Stop();
    // Stopping a stopped link must do nothing.
    port.Stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), qor::SerialPortTimeout);

    simulated->ClearWriteLog();
    board->SetAckMode(Board::AckMode::Immediate);
    port.Start();
    port.Send(kLedOn);
    // Needs the acknowledge of the send before it, which proves that the restarted loop is
    // reading.
    EXPECT_EQ(port.Send(kLedOn), qor::SerialPort::BoardStatus::Ok) << "the new receive loop takes acknowledges";
    board->SetAckMode(Board::AckMode::Never);
    port.Send(kTrigger);
    // Destroying the link with a command in flight joins its receive loop too.
    link.reset();
}

} // namespace
