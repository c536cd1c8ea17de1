/*
 * Logging is switched on at connect by the presence of a control file, and later on or off by
 * commands. Both ways store their wishes in loggingEnabled_ and logFileName_ under loggingMutex_,
 * then call activateLogging, which opens the stored name or, if there is none, builds one from the
 * connected sensor's numbers. The control file is looked for in a folder set for the whole
 * process, or else beside the executable.
 */
#include <unistd.h>

#include <fstream>

#include "core/system_logger.h"
#include "qor/ISettings.h"
#include "scanner/DeviceInterface.h"
#include "scanner/NumberText.h"
#include "settings/SensorDB.h"

namespace {

const char* const kControlFileName = "Mirelta3DDllDebug.txt";
const char* const kLogPrefix = "Mirelta3DDllOutputFile_";

std::mutex controlDirectoryMutex;
boost::filesystem::path controlDirectory;

std::string TimeStamp()
{
    return SystemLogger::currentDateStr("%Y-%m-%d_%H-%M");
}

std::string LogFileName(const std::string& nameParts)
{
    return kLogPrefix + nameParts + ".log";
}

// The running executable's directory with its final '/'; empty (the working directory) when
// "/proc/self/exe" cannot be read.
std::string ExecutableDirectory()
{
    char buffer[1024];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return {};
    const std::string path(buffer, static_cast<std::size_t>(length));
    // "/opt/app/run" gives "/opt/app/". Without a slash, npos + 1 wraps to 0 and the result is
    // empty.
    return path.substr(0, path.rfind('/') + 1);
}

// The default name of a log switched on by command: the sensor's order and serial numbers and
// the time stamp. Those numbers are the board's texts, so a text that could lead the name out of
// the working folder leaves both out.
std::string SensorLogFileName(const qor::ISettings& settings)
{
    const std::string order = settings.GetUserSetting("general", "ordernumber", true);
    const std::string serial = settings.GetUserSetting("general", "serialnumber", true);
    if (!qor::SensorDB::IsSafeFileNamePart(order) || !qor::SensorDB::IsSafeFileNamePart(serial))
        return LogFileName(TimeStamp());
    return LogFileName(order + "_" + serial + "_" + TimeStamp());
}

} // namespace

void DeviceInterface::SetDebugControlDirectory(const boost::filesystem::path& folder)
{
    const std::lock_guard<std::mutex> lock(controlDirectoryMutex);
    controlDirectory = folder;
}

boost::filesystem::path DeviceInterface::DebugControlFile()
{
    const std::lock_guard<std::mutex> lock(controlDirectoryMutex);
    if (!controlDirectory.empty())
        return controlDirectory / kControlFileName;
    return ExecutableDirectory() + kControlFileName;
}

void DeviceInterface::resetLogging()
{
    const std::string stamp = TimeStamp();
    std::ifstream control(DebugControlFile().string());
    // The file's existence is the switch: even an empty one turns logging on, and without one the
    // current logging state is left alone.
    if (!control)
        return;
    {
        const std::lock_guard<std::mutex> lock(loggingMutex_);
        loggingEnabled_ = true;
        std::string line;
        while (std::getline(control, line)) {
            // Splitting at the first '=' lets the value contain more of them: "filename=a=b.log"
            // names "a=b.log". If several lines give a filename, the last one wins.
            const auto separator = line.find('=');
            const std::string key = separator == std::string::npos ? line : line.substr(0, separator);
            const std::string value = separator == std::string::npos ? line : line.substr(separator + 1);
            if (key == "filename" && !value.empty())
                logFileName_ = value;
        }
        // A name must be settled here, because Connect calls this before it has published its
        // device, and the fallback in activateLogging needs one. A name stored earlier is kept.
        if (logFileName_.empty())
            logFileName_ = LogFileName(stamp);
    }
    // Called after the lock is released, since activateLogging takes the same non-recursive mutex
    // and would deadlock.
    activateLogging();
}

void DeviceInterface::activateLogging()
{
    std::string name;
    {
        const std::lock_guard<std::mutex> lock(loggingMutex_);
        name = logFileName_;
    }
    // Reached just when no name is stored; a device must then be present to supply the settings.
    if (name.empty())
        name = SensorLogFileName(*Device()->GetSettings());
    SystemLogger::getInstance().initLogger(name);
}

void DeviceInterface::deactivateLogging()
{
    SystemLogger::getInstance().finishLogger();
}

int DeviceInterface::functionLoggingEnabled(const std::string& value)
{
    const auto number = CommandIsNumber(value) ? LeadingInteger(value) : std::nullopt;
    // Text that is not a number is refused before loggingEnabled_ or the open log is touched.
    if (!number)
        return -12;
    {
        const std::lock_guard<std::mutex> lock(loggingMutex_);
        loggingEnabled_ = *number != 0;
    }
    if (*number != 0)
        activateLogging();
    else
        deactivateLogging();
    return 0;
}

int DeviceInterface::functionLogFilename(const std::string& value)
{
    bool enabled = false;
    {
        const std::lock_guard<std::mutex> lock(loggingMutex_);
        // An empty value brings back the sensor-based default name. With logging on, the log is
        // reopened at once under the new name; otherwise the name waits for the next activation.
        logFileName_ = value;
        enabled = loggingEnabled_;
    }
    if (enabled)
        activateLogging();
    return 0;
}
