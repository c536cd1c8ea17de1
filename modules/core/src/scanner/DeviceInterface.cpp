/*
 * Provides the basics of the scanner object: set-up and shutdown, splitting of command text, and
 * guarded access to the device pointer and the status word. Device() hands out a shared copy of
 * the pointer under its lock, and IsOwnHandle works on such a copy, so the device stays alive for
 * the caller without the lock being held.
 */
#include "scanner/DeviceInterface.h"

#include <clocale>

#include "core/ExceptionImpl.h"
#include "core/system_logger.h"
#include "device/DeviceImpl.h"

std::atomic<std::int32_t> DeviceInterface::progressUpdate_{0};

namespace {

// The text split at every separator; see getMultiString.
std::vector<std::string> SplitFields(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    // For '=', the text "a==b=" gives "a", "" and "b"; empty text gives no parts at all.
    while (begin < text.size()) {
        const auto end = text.find(separator, begin);
        if (end == std::string::npos) {
            parts.push_back(text.substr(begin));
            break;
        }
        parts.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return parts;
}

} // namespace

DeviceInterface::DeviceInterface(std::shared_ptr<ScannerBackend> backend, Timing timing)
    : backend_(std::move(backend)), timing_(timing), setCmdMap_(WriteCommandNames()), getCmdMap_(ReadCommandNames())
{
    SetNumericLocale();
}

DeviceInterface::~DeviceInterface()
{
    StopPolling();
}

std::string DeviceInterface::SetNumericLocale()
{
    // setlocale acts on the whole process and returns null, changing nothing, when the locale is
    // not available.
    if (const char* locale = std::setlocale(LC_NUMERIC, "en_US.UTF-8"))
        return locale;
    return std::setlocale(LC_NUMERIC, "C");
}

std::vector<std::string> DeviceInterface::getMultiString(const std::string& text)
{
    return SplitFields(text, '=');
}

std::vector<std::string> DeviceInterface::getMultiCommands(const std::string& text)
{
    return SplitFields(text, '\r');
}

void DeviceInterface::errorHandler(const std::exception& error)
{
    SystemLogger::getInstance().writeLogFormat(LOG_ERROR, "[!]: errorHandler %s", error.what());
}

std::shared_ptr<qor::IDevice> DeviceInterface::Device() const
{
    const std::lock_guard<std::mutex> lock(deviceMutex_);
    return device_;
}

qor::DeviceImpl& DeviceInterface::DeviceBase(const std::shared_ptr<qor::IDevice>& device) const
{
    if (!device)
        throw qor::ExceptionImpl(qor::DeviceIsNull);
    // The cast to a reference throws std::bad_cast when the device is not a DeviceImpl.
    return dynamic_cast<qor::DeviceImpl&>(*device);
}

bool DeviceInterface::IsOwnHandle(void* handle) const
{
    const auto device = Device();
    // While no device is connected no handle matches, not even a null one.
    return handle && device && handle == static_cast<void*>(device.get());
}

void DeviceInterface::SetStatusBits(std::uint32_t bits, bool on)
{
    const std::lock_guard<std::mutex> lock(statusMutex_);
    if (on)
        status_.fetch_or(bits);
    else
        status_.fetch_and(~bits);
}

void DeviceInterface::SetStatus(std::uint32_t status)
{
    const std::lock_guard<std::mutex> lock(statusMutex_);
    status_.store(status);
}
