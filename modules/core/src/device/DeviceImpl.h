#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "qor/IDevice.h"

namespace qor {

// The common base of every device: receives the camera settings that a bound settings object
// forwards and hands each to the handler the device registered for its name.
class DeviceImpl : public IDevice, public std::enable_shared_from_this<DeviceImpl> {
public:
    // name is the setting name after "CameraSettings:". A name without a handler is ignored;
    // otherwise the device must be held by a std::shared_ptr (std::bad_weak_ptr) and connected
    // (ExceptionImpl code 5) before the handler receives the value.
    void UpdateCameraSetting(const std::string& name, const std::string& value);

protected:
    using SettingHandler = std::function<void(const std::string& value)>;

    // Registers (or replaces) the handler of one camera setting.
    void SetSettingHandler(const std::string& name, SettingHandler handler);

private:
    std::map<std::string, SettingHandler> settingHandlers_;
};

} // namespace qor
