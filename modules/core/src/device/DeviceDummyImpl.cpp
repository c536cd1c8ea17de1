/*
 * Gives the offline device its few working parts: a fixed model name, both forms of Connect
 * reduced to one GetSettings call, and GetInfo answered from the settings text instead of
 * hardware.
 */
#include "device/DeviceDummyImpl.h"

namespace qor {

DeviceDummyImpl::DeviceDummyImpl() : DeviceImpl(SerialPort::DeviceVendor::Dummy, 0.0, 0.0, {})
{
    SetModelName("Dummy Device");
}

void DeviceDummyImpl::Connect()
{
    GetSettings();
}

void DeviceDummyImpl::Connect(const char* /*ip*/, const char* /*port*/)
{
    Connect();
}

int DeviceDummyImpl::GetInfo(std::string& out, const std::string& kind) const
{
    return GetSettingsText(out, kind);
}

bool DeviceDummyImpl::CheckBoardAddress(const std::string& /*ip*/, const std::string& /*port*/, int& /*serial*/,
                                        int /*timeoutMs*/)
{
    return false;
}

} // namespace qor
