#include "device/DeviceImpl.h"

#include "core/ExceptionImpl.h"

namespace qor {

void DeviceImpl::UpdateCameraSetting(const std::string& name, const std::string& value)
{
    const auto handler = settingHandlers_.find(name);
    if (handler == settingHandlers_.end())
        return;
    const std::shared_ptr<DeviceImpl> self = shared_from_this();
    if (!self)
        throw ExceptionImpl(DeviceIsNull);
    if (!self->Connected())
        throw ExceptionImpl(DeviceNotConnected);
    handler->second(value);
}

void DeviceImpl::SetSettingHandler(const std::string& name, SettingHandler handler)
{
    settingHandlers_[name] = std::move(handler);
}

} // namespace qor
