#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/streambuf.hpp>

#include "board/BoardDiscovery.h"
#include "board/BoardNetworkConfig.h"
#include "board/SerialPort.h"
#include "board/SocketOperationRunner.h"

namespace qor {

// The link to a network control board: found by UDP discovery or a given address, one TCP
// connection carrying carriage-return terminated commands and replies, file and settings
// transfers, and a watch thread that queries the temperature while the connection is idle.
//
// Threads: callers (serialised by the command lock), the status thread that reads the reply of a
// trigger or acquisition command in the background, and the temperature watch. The I/O context is
// run only inside the link's own calls, by one thread at a time: every exchange holds the command
// lock and first waits for a pending status read. A failed read closes the connection (without
// joining anything), so no thread ever waits for another while holding the command lock; input
// left over from an earlier reply is dropped before each exchange writes. The one exception to
// the command lock is the cancel of a running database download, which only raises a flag.
class SerialPortSpin : public SerialPort {
public:
    using SocketStarter = SocketOperationRunner::Starter;
    using ProgressCallback = std::function<void(unsigned short)>;

    explicit SerialPortSpin(const std::string& cameraSerial,
                            const BoardNetworkConfig& config = BoardNetworkConfig::FromEnvironment());
    ~SerialPortSpin() override;

    void Start() override;
    void Stop() override;
    bool Running() const override { return running_; }
    BoardStatus Send(const std::vector<std::uint8_t>& bytes) override;
    BoardStatus Send(const std::string& text) override;
    int SendBuffer(const std::vector<std::uint8_t>& bytes, bool readReply, int unused) override;
    void setTemperatureLoggingEnabled(bool enabled) override;

    // The board address to connect to; an empty address or port selects the default address.
    void SetBoardAdress(const std::string& ip, const std::string& port);
    void GetBoardAdress(std::string& ip, std::string& port) const;
    // Tries a TCP connect within timeoutMs (0: the default budget); true leaves the link connected.
    bool CheckBoardAddress(const std::string& ip, const std::string& port, int timeoutMs);

    // One numbered command with its reply; transfers take the local file's path as value.
    BoardReply SendSpecial(Command command, const std::string& value);
    // A raw query: the bytes and a carriage return, then an answer line and a status line.
    BoardReply ReadSerialPort(std::vector<std::uint8_t>& bytes, std::string& answer);
    // Erases the board's flash and uploads the sensor database file.
    bool UploadDatabaseToSensor(const std::string& path);

    // The texts of the last user and factory settings containers received.
    std::string GetSensorSettingsBuffer() const;
    std::string GetFactorySettingsBuffer() const;
    void SetProgressCallback(ProgressCallback callback);
    void UpdateProgress(unsigned short percent);

    void StartTemperatureThread();
    void SetTemperatureThreadEnabled(bool enabled);
    // The board's last answer line: temperature, another query's answer or a trigger time stamp.
    std::string GetTemperature();
    bool GetOverheated() const;

    // The value of one key (name, '=' and '"') of a discovery answer.
    static std::string ParseKexaValue(const std::string& text, const std::string& key);

    static const std::string deviceScanRequest_;
    static const std::string heartbeatCmd_;
    // Largest sizes a board may announce: a settings container (read whole into memory) and a
    // streamed file transfer.
    static constexpr std::uint64_t kMaxContainerBytes = 16u << 20;
    static constexpr std::uint64_t kMaxTransferBytes = 1ull << 32;

private:
    using Clock = std::chrono::steady_clock;

    // Engine: runs one socket operation to its end or its deadline on the calling thread.
    std::size_t RunAsyncSocketCommand(const SocketStarter& starter, bool check);
    bool RunAsyncSocketCommandConnect(const SocketStarter& starter, unsigned int budgetMs);
    void CancelPending();
    void CheckSocketErrAndTimeout(const boost::system::error_code& error);
    void CheckRunning();
    void Connect(const std::string& ip, const std::string& port);
    void GetBoardAddressWithUDP();
    bool AcceptDiscoveryAnswer(const std::string& text);

    std::size_t Write(const std::vector<std::uint8_t>& bytes, std::size_t count, bool log);
    std::size_t WriteText(const std::string& text);
    std::size_t Read(std::vector<std::uint8_t>& out, std::size_t count, bool log);
    std::string ReadLine();
    bool SendCommand(const std::vector<std::uint8_t>& bytes);
    void PostSendingActionByCommand(const std::vector<std::uint8_t>& bytes);
    void ListenHeartbeat();
    BoardStatus ReadBoardStatus(bool readTimestamp);
    BoardReply Exchange(Command command, const std::string& value);
    void DiscardStaleInput();
    void CloseConnection();
    void CloseConnectionExclusive();
    void WaitStatusThread();
    void StopLocked();

    std::uint64_t GetFileSize(const std::string& path);
    void FileUpload(const std::string& path, std::uint64_t size);
    // False when the download was cancelled: its file is removed, the rest of its data unread.
    bool SDBDownload(const std::string& path);
    bool CancelDatabaseDownload();
    BoardStatus AbandonCancelledDownload();
    void FileDownload(const std::string& path);
    // Streams size bytes into the file; false when cancel rose between two chunks.
    bool FileDataDownload(const std::string& path, std::uint64_t size, const std::atomic<bool>* cancel);
    void SettingsDownload(const std::string& path, Command command);
    void SettingDataDownload(const std::string& path, std::uint64_t size, Command command, bool save);
    std::uint64_t GetDownloadDataSize(std::uint64_t limit);
    void SpiFlashVerify(const std::string& path);
    void ReportProgress(std::uint64_t done, std::uint64_t total);

    void getTemperatureThreadFunc();
    bool WatchShouldRun() const;
    void AppendTemperatureLog();

    void SetLastReading(const std::string& reading);
    void SetOverheated(bool overheated);

    const BoardNetworkConfig config_;

    boost::asio::io_context ioService_;
    boost::asio::ip::tcp::socket socket_;
    SocketOperationRunner runner_;
    BoardDiscovery discovery_;
    std::atomic<std::int64_t> timeoutUs_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> timedOut_{false};
    // A database download is streaming, and a cancel asks it to end at its next chunk.
    std::atomic<bool> databaseDownloadRunning_{false};
    std::atomic<bool> downloadCancelled_{false};
    boost::asio::streambuf rxBuffer_;
    std::string boardIp_;
    std::string boardPort_;
    const std::string cameraSerial_;

    // Serialises exchanges on the connection; taken before statusMutex_ and stateMutex_.
    std::mutex commandMutex_;
    // Serialises Start, Stop and CheckBoardAddress; taken before commandMutex_.
    std::mutex lifecycleMutex_;
    // Guards statusThread_ so that only one thread ever joins it.
    std::mutex statusMutex_;
    std::thread statusThread_;

    // Guards what the link's threads share besides the connection; always taken last.
    mutable std::mutex stateMutex_;
    ProgressCallback progressCallback_;
    std::string userSettingsText_;
    std::string factorySettingsText_;
    std::string lastReading_ = "-1.0";
    bool overheated_ = false;
    bool temperatureLoggingEnabled_ = false;
    bool temperatureThreadEnabled_ = true;
    Clock::time_point lastActivity_{};
    Clock::time_point lastTemperatureLog_{};

    std::thread temperatureThread_;
    std::atomic<bool> watchRunning_{false};
    std::condition_variable watchWake_;
};

} // namespace qor
