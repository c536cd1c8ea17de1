#pragma once

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "qor/Export.h"

enum SYSTEM_LOG_LEVEL : int {
    LOG_ERROR = 0,
    LOG_WARN = 1,
    LOG_INFO = 2,
    LOG_DEBUG = 3,
};

// The process-wide log writer. Lines go to the open log file and, echoed, to standard output;
// while no file is open nothing is written anywhere.
class QOR_API SystemLogger {
public:
    static SystemLogger& getInstance();

    void writeLogFormat(SYSTEM_LOG_LEVEL level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool initLogger(const std::string& path);
    void finishLogger();
    bool isActive();
    void setLogLevel(SYSTEM_LOG_LEVEL level);

    // Local time as "hh:mm:ss.mmm".
    static std::string currentDateMsg();
    // Local time formatted with strftime rules.
    static std::string currentDateStr(const char* format);

    SystemLogger(const SystemLogger&) = delete;
    SystemLogger& operator=(const SystemLogger&) = delete;

private:
    SystemLogger() = default;

    std::FILE* file_ = nullptr;
    std::atomic<SYSTEM_LOG_LEVEL> maxLevel_{LOG_DEBUG};
    std::mutex mutex_;
};
