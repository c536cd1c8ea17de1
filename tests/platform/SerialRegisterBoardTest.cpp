/*
 * Drives the serial port of a simulated camera through its register window and checks what the
 * board behind it decodes and answers. The fixture connects one camera; Send writes a command and
 * starts it, Receive fetches the waiting characters, and the tests compare both with what the
 * board object reports. Some tests also act on the board directly, to queue characters, hold
 * acknowledges, raise error bits or delay the ready bit.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "SimcamFixture.h"
#include "simcam/SerialRegisterBoard.h"

using namespace simcam;
using Board = SerialRegisterBoard;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t kBlock = Camera::kSerialBlockOffset;

class SerialRegisterBoardTest : public SimcamFixture {
protected:
    // The base SetUp has to run first because it clears the bus; clearing after AddCamera would
    // remove the new camera. The camera is connected before any test touches a register.
    void SetUp() override
    {
        SimcamFixture::SetUp();
        camera = AddCamera(11);
        ASSERT_EQ(camera->Connect(), Status::Ok);
        board = camera->Board();
        ASSERT_NE(board, nullptr);
    }

    // A failed read is recorded as a non-fatal failure and the test goes on, since ASSERT macros
    // cannot be used in a function that returns a value.
    std::uint32_t Read(std::uint32_t offset)
    {
        std::uint32_t value = 0;
        EXPECT_EQ(camera->ReadRegister(kBlock + offset, value), Status::Ok);
        return value;
    }
    void Write(std::uint32_t offset, std::uint32_t value)
    {
        EXPECT_EQ(camera->WriteRegister(kBlock + offset, value), Status::Ok);
    }
    // A command as the link sends it: one quadlet (first byte in bits 7..0) or a block, then the
    // transmit register written back.
    void Send(const Bytes& command)
    {
        if (command.size() <= 4) {
            std::uint32_t quadlet = 0;
            // {0x10, 0xFF, 0x01} packs to 0x0001FF10, so a three-byte command leaves the top byte
            // zero.
            for (std::size_t i = 0; i < command.size(); ++i)
                quadlet |= std::uint32_t(command[i]) << (8 * i);
            Write(Board::Data, quadlet);
        } else {
            // Block writes go out in whole quadlets: six command bytes are padded with zeros to
            // eight.
            Bytes padded(command);
            padded.resize((command.size() + 3) / 4 * 4);
            ASSERT_EQ(camera->WriteBlock(kBlock + Board::DataBlock, padded.data(), padded.size()), Status::Ok);
        }
        Write(Board::TransmitControl, Read(Board::TransmitControl));
    }
    // The characters waiting, read as the link does: the count to read, then the block.
    Bytes Receive()
    {
        const std::uint32_t waiting = Read(Board::ReceiveControl) >> 24;
        // The count arrives in bits 31..24 and goes back in bits 23..16: 20 waiting characters are
        // requested as 0x00140000.
        Write(Board::ReceiveControl, waiting << 16);
        Bytes bytes((waiting + 3) / 4 * 4);
        EXPECT_EQ(camera->ReadBlock(kBlock + Board::DataBlock, bytes.data(), bytes.size()), Status::Ok);
        bytes.resize(waiting);
        return bytes;
    }

    std::shared_ptr<Camera> camera;
    std::shared_ptr<Board> board;
};

const Bytes kAck = {0xFF, 0xFF, 0xFF, 0xFF};

TEST_F(SerialRegisterBoardTest, BlockPointerAndModeRegisterDescribeTheSerialPort)
{
    std::uint32_t pointer = 0;
    ASSERT_EQ(camera->ReadRegister(Camera::kSerialBlockPointer, pointer), Status::Ok);
    // The pointer register counts in quadlets, so it is multiplied by 4, and only the low 20 bits
    // of the result are compared with the block offset.
    EXPECT_EQ((pointer * 4) & 0xFFFFFu, kBlock);
    EXPECT_EQ(Read(Board::Mode), Board::kDefaultMode);
    EXPECT_NE(Read(Board::Control) & Board::kReady, 0u);
}

TEST_F(SerialRegisterBoardTest, DecodesRecordsAndAcknowledgesEachCommand)
{
    Send({0x10, 0xFF, 0x01});                   // LED on, one quadlet
    Send({0xA0, 0x00, 0x00});                   // LED power 0: its zero value byte is kept
    Send({0x10, 0x01, 0x03, 0x10, 0xFF, 0x02}); // two commands in one block
    Send({'S', 'e', 't', 'X', '=', '1'});       // raw text, one command
    const std::vector<Bytes> expected = {
        {0x10, 0xFF, 0x01}, {0xA0, 0x00, 0x00}, {0x10, 0x01, 0x03}, {0x10, 0xFF, 0x02}, {'S', 'e', 't', 'X', '=', '1'}};
    EXPECT_EQ(board->Commands(), expected);
    Bytes acks;
    // Four sends carried five commands, so five acknowledges of four bytes, 20 in all, are
    // waiting.
    for (int i = 0; i < 5; ++i)
        acks.insert(acks.end(), kAck.begin(), kAck.end());
    EXPECT_EQ(Receive(), acks);
}

TEST_F(SerialRegisterBoardTest, QuadletReadGivesTheFirstWaitingCharacterInTheTopByte)
{
    board->SendBytes({0x01, 0x02, 0x03, 0x04, 0x05});
    EXPECT_EQ(Read(Board::ReceiveControl) >> 24, 5u);
    EXPECT_EQ(Read(Board::Data), 0x01020304u);
    // One quadlet read takes four characters from the buffer, so one of the five is left.
    EXPECT_EQ(Read(Board::ReceiveControl) >> 24, 1u);
}

TEST_F(SerialRegisterBoardTest, HeldAcknowledgesComeOnReleaseAndNeverModeSendsNone)
{
    board->SetAckMode(Board::AckMode::Held);
    Send({0x10, 0xFF, 0x01});
    EXPECT_EQ(board->BytesWaiting(), 0u);
    board->ReleaseAcknowledges();
    EXPECT_EQ(Receive(), kAck);
    board->SetAckMode(Board::AckMode::Never);
    Send({0x10, 0xFF, 0x02});
    board->ReleaseAcknowledges();
    EXPECT_EQ(board->BytesWaiting(), 0u);
    EXPECT_EQ(board->Commands().size(), 2u);
}

TEST_F(SerialRegisterBoardTest, SoftwareTriggerRendersOneStackThenReportsItsNumber)
{
    board->SetStackImages(3);
    TriggerState trigger;
    trigger.on = true;
    ASSERT_EQ(camera->SetTrigger(trigger), Status::Ok);
    ASSERT_EQ(camera->StartCapture(nullptr), Status::Ok);
    for (std::uint32_t stack = 1; stack <= 2; ++stack) {
        Send({0x10, 0xFF, 0xFE});
        for (int i = 0; i < 3; ++i) {
            FramePtr frame;
            ASSERT_EQ(camera->Retrieve(std::chrono::milliseconds(5000), frame), Status::Ok);
        }
        // The stack number follows its last frame; wait for it without sleeping on a clock.
        Bytes received;
        // Acknowledge and stack number may be picked up by different polls, so the pieces are
        // collected until eight bytes are in. The poll limit ends the loop if they never come.
        for (int polls = 0; received.size() < 8 && polls < 100000; ++polls) {
            const Bytes more = Receive();
            received.insert(received.end(), more.begin(), more.end());
        }
        const Bytes expected = {0xFF, 0xFF, 0xFF, 0xFF, std::uint8_t(stack), 0, 0, 0};
        EXPECT_EQ(received, expected);
    }
    EXPECT_EQ(camera->FrameCounter(), 6u);
}

TEST_F(SerialRegisterBoardTest, ErrorBitsStayUntilWrittenZeroAndDisablingReceiveEmptiesTheBuffer)
{
    Write(Board::Control, Board::kReceiveEnable);
    board->RaiseErrors(0x00080000u | 0x00020000u);
    EXPECT_EQ(Read(Board::Control) & Board::kErrorBits, 0x000A0000u);
    Write(Board::Control, Read(Board::Control) | 0x00080000u); // writing ones keeps them
    EXPECT_EQ(Read(Board::Control) & Board::kErrorBits, 0x000A0000u);
    Write(Board::Control, Read(Board::Control) & ~Board::kErrorBits);
    EXPECT_EQ(Read(Board::Control) & Board::kErrorBits, 0u);

    board->SendWord(0x12345678u);
    // Clearing the receive enable bit discards the word queued above; enabling again must not
    // bring it back.
    Write(Board::Control, 0);
    Write(Board::Control, Board::kReceiveEnable);
    EXPECT_EQ(board->BytesWaiting(), 0u);

    // The delay is counted in reads of the control register: two report not ready, the third
    // ready.
    board->DelayReady(2);
    EXPECT_EQ(Read(Board::Control) & Board::kReady, 0u);
    EXPECT_EQ(Read(Board::Control) & Board::kReady, 0u);
    EXPECT_NE(Read(Board::Control) & Board::kReady, 0u);
}

} // namespace
