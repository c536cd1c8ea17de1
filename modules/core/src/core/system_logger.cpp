/*
 * Filters, formats and writes log lines, and supplies time texts. The mutex guards the file
 * pointer and keeps lines of different threads from mixing, while the level is atomic and is
 * checked without it. Lines written before initLogger has opened a file or after finishLogger are
 * dropped, and a later initLogger closes the previous file before opening the next.
 */
#include "core/system_logger.h"

#include <chrono>
#include <cstdarg>
#include <ctime>

namespace {

// Includes the terminating zero, so vsnprintf cuts a message after 2047 characters.
constexpr std::size_t MESSAGE_BUFFER_SIZE = 2048;

const char* LevelName(SYSTEM_LOG_LEVEL level)
{
    switch (level) {
    case LOG_ERROR:
        return "LOG_ERROR";
    case LOG_WARN:
        return "LOG_WARN";
    case LOG_INFO:
        return "LOG_INFO";
    case LOG_DEBUG:
        return "LOG_DEBUG";
    }
    return "LOG_UNKNOWN";
}

std::tm LocalTime(std::time_t seconds)
{
    std::tm local{};
    // localtime_r fills the caller's own structure; localtime would share one static result
    // between threads, and currentDateStr runs without the mutex.
    localtime_r(&seconds, &local);
    return local;
}

} // namespace

SystemLogger& SystemLogger::getInstance()
{
    // Constructed on the first call; the language makes this initialisation thread-safe.
    static SystemLogger instance;
    return instance;
}

void SystemLogger::writeLogFormat(SYSTEM_LOG_LEVEL level, const char* format, ...)
{
    // Larger numbers are less severe: with the level at LOG_WARN (1), a LOG_INFO (2) line is
    // dropped here, before any locking or formatting.
    if (level > maxLevel_)
        return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr)
        return;
    const std::string time = currentDateMsg();
    char message[MESSAGE_BUFFER_SIZE];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    const char* name = LevelName(level);
    std::fprintf(file_, "%s [%s]: %s\r", time.c_str(), name, message);
    // Flushed line by line, so that lines already logged survive a crash of the process.
    std::fflush(file_);
    std::printf("%s [%s]: %s\r\n", time.c_str(), name, message);
    std::fflush(stdout);
}

bool SystemLogger::initLogger(const std::string& path)
{
    // Declared outside the block so that the lock is released before writeLogFormat, which takes
    // the same non-recursive mutex.
    bool opened = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (file_ != nullptr)
            std::fclose(file_);
        file_ = std::fopen(path.c_str(), "a+");
        opened = file_ != nullptr;
    }
    if (!opened)
        writeLogFormat(LOG_ERROR, "Failed open log file: %s", path.c_str());
    return true;
}

void SystemLogger::finishLogger()
{
    // Comes before the lock for the same reason, and before the close so that the line still
    // reaches the file.
    writeLogFormat(LOG_INFO, "Program terminated");
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool SystemLogger::isActive()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

void SystemLogger::setLogLevel(SYSTEM_LOG_LEVEL level)
{
    maxLevel_ = level;
}

std::string SystemLogger::currentDateMsg()
{
    const auto now = std::chrono::system_clock::now();
    const std::tm local = LocalTime(std::chrono::system_clock::to_time_t(now));
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Keeps only the part within the second: 1234567890 ns is 1234 ms, which leaves 234.
    const unsigned milliseconds = static_cast<unsigned>((nanoseconds / 1000000) % 1000);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03u", local.tm_hour, local.tm_min, local.tm_sec, milliseconds);
    return text;
}

std::string SystemLogger::currentDateStr(const char* format)
{
    const std::tm local = LocalTime(std::time(nullptr));
    char text[256];
    // strftime answers 0 when the text does not fit and leaves the buffer unspecified, so the
    // string is built from the length and is empty then.
    const std::size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}
