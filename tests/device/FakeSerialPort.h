#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/SerialPort.h"

namespace qortest {

// A board link that records what it is sent and answers with a set status.
class FakeSerialPort : public qor::SerialPort {
public:
    using Bytes = std::vector<std::uint8_t>;
    struct Buffer {
        Bytes bytes;
        bool readReply;
        int extra;
    };

    void Start() override { running = true; }
    void Stop() override
    {
        running = false;
        ++stops;
    }
    bool Running() const override { return running; }
    BoardStatus Send(const Bytes& bytes) override
    {
        sent.push_back(bytes);
        if (onSend)
            onSend(bytes);
        return status;
    }
    BoardStatus Send(const std::string&) override { ThrowNotImplemented(); }
    int SendBuffer(const Bytes& bytes, bool readReply, int extra) override
    {
        buffers.push_back({bytes, readReply, extra});
        return bufferResult;
    }
    void setTemperatureLoggingEnabled(bool) override {}

    // Reports a stack-finished number as the board would.
    void ReportStackFinished(unsigned int number) { NotifyStackFinished(number); }

    // The sent commands as texts (the network form is ASCII).
    std::vector<std::string> SentTexts() const
    {
        std::vector<std::string> texts;
        for (const Bytes& bytes : sent)
            texts.emplace_back(bytes.begin(), bytes.end());
        return texts;
    }

    bool running = true;
    int stops = 0;
    BoardStatus status = BoardStatus::Ok;
    int bufferResult = 7;
    std::vector<Bytes> sent;
    std::vector<Buffer> buffers;
    // Called with every byte command after it is recorded (a board that acts on commands).
    std::function<void(const Bytes&)> onSend;
};

} // namespace qortest
