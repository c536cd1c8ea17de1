// The board's side of the network link: the fuzzer's bytes are a discovery answer (after a
// two-byte little-endian length) and everything the board sends on the command connection. A
// fake board on loopback plays them to a link that runs through discovery, every kind of command
// and every transfer; the link must refuse or accept, never crash, hang or over-allocate.
#include <chrono>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "board/SerialPortSpin.h"
#include "sim/FakeNetworkBoard.h"

namespace {

using Command = qor::SerialPort::Command;
using namespace std::chrono_literals;

qor::BoardNetworkConfig LoopbackConfig(const sim::FakeNetworkBoard& board)
{
    qor::BoardNetworkConfig config;
    config.broadcastAddress = "127.0.0.1";
    config.discoveryPort = board.DiscoveryPort();
    config.localDiscoveryPort = 0;
    config.localAddresses = {"127.0.0.1"};
    config.defaultBoardIp = "127.0.0.1";
    config.defaultBoardPort = std::to_string(board.CommandPort());
    config.timeouts.command = 30ms;
    config.timeouts.longCommand = 30ms;
    config.timeouts.discovery = 5ms;
    config.timeouts.stopPause = 0ms;
    return config;
}

// Discovery runs only when the answer cannot lead the link off loopback.
bool StaysOnLoopback(const std::string& answer)
{
    try {
        return qor::SerialPortSpin::ParseKexaValue(answer, "IPADDR=\"") == "127.0.0.1";
    } catch (const std::exception&) {
        return true; // refused by the link, no connect follows
    }
}

void Discover(sim::FakeNetworkBoard& board, const qor::BoardNetworkConfig& config, const std::string& answer)
{
    if (!StaysOnLoopback(answer)) {
        return;
    }
    board.SetDiscoveryAnswers({answer});
    qor::SerialPortSpin link("1", config);
    qorfuzz::ExpectRefusalOrSuccess([&] { link.Start(); });
}

void DriveCommands(sim::FakeNetworkBoard& board, const qor::BoardNetworkConfig& config, const std::string& file,
                   const std::string& folder)
{
    qor::SerialPortSpin link("1", config);
    link.SetProgressCallback([](unsigned short percent) {
        if (percent > 100) {
            __builtin_trap();
        }
    });
    link.SetBoardAdress("127.0.0.1", std::to_string(board.CommandPort()));
    const std::string download = folder + "/download.bin";
    const std::vector<std::pair<Command, std::string>> commands = {
        {Command::GetTemperature, ""},
        {Command::SetTriggerSoftware, ""},
        {Command::FPGAConfigurationSpiFlashErase, ""},
        {Command::ReadUserSettings, download},
        {Command::ReadFactorySettings, ""},
        {Command::SdbDownload, download},
        {Command::FPGAConfigurationSpiVerify, file},
        {Command::WriteUserSettings, file},
    };
    qorfuzz::ExpectRefusalOrSuccess([&] { link.Start(); });
    for (const auto& command : commands) {
        qorfuzz::ExpectRefusalOrSuccess([&] { link.SendSpecial(command.first, command.second); });
    }
    std::vector<std::uint8_t> query{'S', 'd', 'b', 'G', 'e', 't', 'C', 'h', 'e', 'c', 'k', 's', 'u', 'm'};
    std::string answer;
    link.ReadSerialPort(query, answer);
    link.SendBuffer(query, true, 0);
    qorfuzz::ExpectRefusalOrSuccess([&] { link.UploadDatabaseToSensor(file); });
    link.Stop();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static sim::FakeNetworkBoard board;
    static const qor::BoardNetworkConfig config = LoopbackConfig(board);
    if (size < 2) {
        return 0;
    }
    const std::size_t answerSize = std::min<std::size_t>(size - 2, data[0] | data[1] << 8);
    const std::string answer(reinterpret_cast<const char*>(data + 2), answerSize);
    const std::string script(reinterpret_cast<const char*>(data + 2 + answerSize), size - 2 - answerSize);
    const qorfuzz::InputFile file(data, size, "upload.bin");

    board.PlayScript(script);
    Discover(board, config, answer);
    DriveCommands(board, config, file.path(), file.folder().string());
    return 0;
}
