#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <opencv2/core.hpp>
#include <pugixml.hpp>

#include "qor/IDevice.h"
#include "qor/ISensorDB.h"
#include "qor/ISettings.h"
#include "settings/SensorSection.h"

namespace qor {

// The settings of one sensor in three trees: internal (root "SensorSettings", read by path such as
// "Processing/SOR:Enabled"), user (root "device") and factory (root "factory"). It owns the
// sensor's database object, refers weakly to the device it is bound to and forwards
// "CameraSettings:" values to that device while it is connected.
//
// Locks, never recursive, taken in this order: XML documents, mapping, device reference, tree.
// Set releases the tree lock before it takes the device-reference lock.
class SensorSettingsImpl : public ISettings, private boost::noncopyable {
public:
    SensorSettingsImpl();
    ~SensorSettingsImpl() override;

    std::string Get(const std::string& path) const override;
    void Set(const std::string& path, const std::string& value) override;
    void SetDefaults() override;
    std::shared_ptr<ISettings> Copy() override;
    void Load(const std::string& fileName) override;
    void Save(const std::string& fileName) override;
    std::shared_ptr<ISensorDB> SensorDatabase() override;
    std::string GetUserSetting(const std::string& path, const std::string& name, bool factory) const override;
    void SetUserSetting(const std::string& path, const std::string& name, const std::string& value,
                        bool factory) override;
    void ApplySettings(bool factory) override;
    void SetSensorDatabasePath(const std::string& directory) override;
    std::string GetSensorDatabasePath() const override;

    // Typed readers of internal settings: stoi, stoul (low 32 bits), stod; booleans "on"/"1" and
    // "off"/"0". A text that does not convert throws ExceptionImpl naming the path and the text.
    int GetInt(const std::string& path) const;
    unsigned int GetUInt(const std::string& path) const;
    double GetDouble(const std::string& path) const;
    bool GetBool(const std::string& path) const;

    // The bound device, empty when none is bound or it is gone; SetDevice with empty unbinds.
    std::shared_ptr<IDevice> GetDevice() const;
    void SetDevice(std::shared_ptr<IDevice> device);

    // A copy of the processing mask (8-bit, one channel, 1 everywhere, sized after the last mode).
    cv::Mat GetProcessingMask() const;

    // The user and factory settings as "device" XML text, and back. The user text carries the
    // internal values mapped back and a copy of the factory "general" section.
    std::string GetSensorSettingsBuffer();
    std::string GetFactorySettingsBuffer();
    void SetUserSettings(const std::string& text);
    void SetFactorySettings(const std::string& text);
    // The settings file name as given when it exists, else below the install folder; code 0 else.
    std::string ConstructSensorParametersPath(const std::string& fileName) const;

    // The mappings between the trees.
    void CopyUserSettingsToInternal();
    void CopyFactorySettingsToInternal();
    void CopyInternalToUserSettings();
    // Number of direct sub-sections of a factory section (path of ':'-separated names), as text.
    std::string GetNumberOfNodes(const std::string& path) const;

    // The built-in trees.
    void SetUserSettingsDefaults();
    void SetFactorySettingsDefaults();

private:
    // Clears the document, writes the factory tree below its "device" element.
    void BuildFactoryDocument();
    // Parses a "device" text into the document and reads it into the tree.
    void ReadDeviceText(pugi::xml_document& document, const std::string& text, const SensorSection::Ptr& tree,
                        bool deviceRequired);
    void SetProcessingMask(int rows, int cols);

    pugi::xml_document fileDocument_;
    pugi::xml_document factoryDocument_;
    pugi::xml_document userDocument_;
    std::shared_ptr<ISensorDB> sensorDatabase_;
    SensorSection::Ptr internalTree_;
    SensorSection::Ptr userTree_;
    SensorSection::Ptr factoryTree_;
    mutable std::mutex treeMutex_;
    std::mutex xmlMutex_;
    mutable std::mutex deviceMutex_;
    // Serialises the mappings between the trees and guards what they keep between runs.
    std::mutex mappingMutex_;
    mutable std::mutex maskMutex_;
    std::weak_ptr<IDevice> device_;
    cv::Mat processingMask_;
    std::string sensorDatabasePath_;
    std::string lastLedPower_ = "10";
};

} // namespace qor
