/*
 * Keeps sensor settings as trees of text values and serves them by path: reads and writes look up
 * a node under the tree lock, and the typed readers convert the text that Get returns. User and
 * factory values reach the internal tree through the copy methods, which run at construction and
 * from ApplySettings. Writing an internal camera value also passes it on to the connected device.
 */
#include "settings/SensorSettingsImpl.h"

#include "device/DeviceImpl.h"
#include "settings/SensorDB.h"
#include "settings/SensorDefaults.h"
#include "settings/SettingValue.h"
#include "settings/SettingsPath.h"

namespace qor {

// The database object receives a reference to settings whose trees do not exist yet, so its
// constructor may keep the reference but must not read settings through it.
SensorSettingsImpl::SensorSettingsImpl() : sensorDatabase_(std::make_shared<SensorDB>(*this))
{
    // All three trees must exist before the two copies below map values between them.
    SetDefaults();
    SetUserSettingsDefaults();
    SetFactorySettingsDefaults();
    CopyUserSettingsToInternal();
    CopyFactorySettingsToInternal();
}

SensorSettingsImpl::~SensorSettingsImpl() = default;

std::string SensorSettingsImpl::Get(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(treeMutex_);
    return FindSetting(internalTree_, path)->value;
}

void SensorSettingsImpl::Set(const std::string& path, const std::string& value)
{
    {
        // The scope ends the tree lock before the device-reference lock is taken. The value is
        // stored first, so it is kept even when no device is connected, and a malformed path
        // throws here.
        std::lock_guard<std::mutex> lock(treeMutex_);
        FindSetting(internalTree_, path)->value = value;
    }
    // Declared before the lock: should this be the last owner, the device's destructor unbinds
    // these settings, which takes the device-reference lock again.
    std::shared_ptr<IDevice> device;
    // Held while the device is updated, so code reached from there must not call GetDevice,
    // SetDevice or Set on these settings.
    std::lock_guard<std::mutex> lock(deviceMutex_);
    device = device_.lock();
    if (!device || !device->Connected())
        return;
    const auto parsed = SettingsPath::Parse(path);
    // Only a path with the single section CameraSettings is forwarded: "CameraSettings:X" is,
    // "CameraSettings/A:X" is not.
    if (parsed.sections.size() == 1 && parsed.sections.front() == "CameraSettings")
        dynamic_cast<DeviceImpl&>(*device).UpdateCameraSetting(parsed.name, value);
}

void SensorSettingsImpl::SetDefaults()
{
    std::lock_guard<std::mutex> lock(treeMutex_);
    internalTree_ = MakeInternalDefaults();
}

std::shared_ptr<ISettings> SensorSettingsImpl::Copy()
{
    std::lock_guard<std::mutex> lock(treeMutex_);
    auto copy = std::make_shared<SensorSettingsImpl>();
    // Only the internal tree is cloned, so later writes to either object stay apart. The new
    // object has its own database object, default user and factory trees, and no bound device.
    copy->internalTree_ = internalTree_->Clone();
    return copy;
}

std::shared_ptr<ISensorDB> SensorSettingsImpl::SensorDatabase()
{
    return sensorDatabase_;
}

std::string SensorSettingsImpl::GetUserSetting(const std::string& path, const std::string& name, bool factory) const
{
    std::lock_guard<std::mutex> lock(treeMutex_);
    return FindUserSetting(factory ? factoryTree_ : userTree_, path, name)->value;
}

void SensorSettingsImpl::SetUserSetting(const std::string& path, const std::string& name, const std::string& value,
                                        bool factory)
{
    std::lock_guard<std::mutex> lock(treeMutex_);
    FindUserSetting(factory ? factoryTree_ : userTree_, path, name)->value = value;
}

void SensorSettingsImpl::ApplySettings(bool factory)
{
    if (factory)
        CopyFactorySettingsToInternal();
    else
        CopyUserSettingsToInternal();
}

void SensorSettingsImpl::SetSensorDatabasePath(const std::string& directory)
{
    sensorDatabasePath_ = directory;
}

std::string SensorSettingsImpl::GetSensorDatabasePath() const
{
    return sensorDatabasePath_;
}

int SensorSettingsImpl::GetInt(const std::string& path) const
{
    return ParseIntSetting(path, Get(path));
}

unsigned int SensorSettingsImpl::GetUInt(const std::string& path) const
{
    // The cast keeps the low 32 bits: where unsigned long has 64 bits, "4294967297" reads as 1.
    return static_cast<unsigned int>(ParseULongSetting(path, Get(path)));
}

double SensorSettingsImpl::GetDouble(const std::string& path) const
{
    return ParseDoubleSetting(path, Get(path));
}

bool SensorSettingsImpl::GetBool(const std::string& path) const
{
    return ParseBoolSetting(path, Get(path));
}

std::shared_ptr<IDevice> SensorSettingsImpl::GetDevice() const
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    return device_.lock();
}

void SensorSettingsImpl::SetDevice(std::shared_ptr<IDevice> device)
{
    std::lock_guard<std::mutex> lock(deviceMutex_);
    // Only a weak reference is stored, so binding does not keep the device alive. The by-value
    // parameter outlives the lock, so a last owner released here runs its destructor after the
    // unlock.
    device_ = device;
}

cv::Mat SensorSettingsImpl::GetProcessingMask() const
{
    std::lock_guard<std::mutex> lock(maskMutex_);
    // Copying a cv::Mat shares its pixels, so a clone is needed to keep callers apart from later
    // changes to the mask.
    return processingMask_.clone();
}

void SensorSettingsImpl::SetProcessingMask(int rows, int cols)
{
    std::lock_guard<std::mutex> lock(maskMutex_);
    // Reallocates only when the size or type changes, hence the fill that follows in either case.
    processingMask_.create(rows, cols, CV_8UC1);
    processingMask_.setTo(1);
}

std::string SensorSettingsImpl::GetNumberOfNodes(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(treeMutex_);
    // An empty path splits into one empty name, so it does not stand for the factory root.
    return std::to_string(Descend(factoryTree_, SplitAll(path, ":"))->SubSections().size());
}

void SensorSettingsImpl::SetUserSettingsDefaults()
{
    std::lock_guard<std::mutex> lock(treeMutex_);
    userTree_ = MakeUserDefaults();
}

void SensorSettingsImpl::SetFactorySettingsDefaults()
{
    std::lock_guard<std::mutex> lock(treeMutex_);
    factoryTree_ = MakeFactoryDefaults();
}

} // namespace qor
