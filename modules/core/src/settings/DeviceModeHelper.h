#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qor {

// One acquisition mode of a camera: region, pixel format, rate, exposure limit and stack size.
struct CameraSettings {
    float maxexposuretime = 0.0f; // milliseconds
    std::int32_t framerate = 0;   // frames per second
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t stackimages = 0;  // images of one pattern stack
    std::uint32_t pixelformat = 0; // FlyCapture2 pixel-format code
    std::uint32_t videomode = 0;   // FlyCapture2 Format7 mode, 0 to 7
    std::string sdkmode;           // mode name carried along, "mode_1" ...
    std::int64_t lastframedelay = 0;
};

// The supported camera models and their acquisition modes. The built-in rows are constant; a
// sensor's factory settings can override the rows of its mode names for the whole process until
// an internal settings file is loaded.
class DeviceModeHelper {
public:
    enum EDeviceVendor : std::int32_t { FlyCaptureCamera = 0, SpinnakerCamera = 1 };
    enum ESensorModel : std::int32_t {
        RoiOnly = 0,
        Grasshopper23S6Usb = 1,
        Grasshopper50S5Usb = 2,
        Grasshopper120S6Usb = 3,
        Grasshopper123S6Usb = 4,
        Grasshopper23S6GigE = 7,
        Oryx123S6 = 8,
        Oryx51S5 = 9,
        BlackflyS50S5 = 10,
    };

    static constexpr std::uint32_t PIXEL_FORMAT_MONO8 = 0x80000000u;
    static constexpr std::uint32_t PIXEL_FORMAT_RAW8 = 0x00400000u;
    static constexpr std::uint32_t PIXEL_FORMAT_RAW12 = 0x00080000u;
    static constexpr std::uint32_t PIXEL_FORMAT_RAW16 = 0x00200000u;

    using ModeTable = std::map<std::string, CameraSettings>;

    // ExceptionImpl code 3 "Unsupported sensor type <name>" for an unknown camera model.
    static ESensorModel GetSensorModel(const std::string& cameraModel);
    static EDeviceVendor GetSensorVendor(const std::string& cameraModel);
    // A copy of the mode's row: the overriding row while overriding rows are in force, else the
    // built-in row of the camera's sensor model. ExceptionImpl code 3 "Mode "<mode>" is not
    // supported" for a mode the table in force lacks.
    static CameraSettings GetCamSettings(const std::string& mode, const std::string& cameraModel);
    // Stores the overriding row of a mode and puts the overriding rows in force.
    static void SetCamSettings(const std::string& mode, const CameraSettings& settings);
    // true: the built-in rows are in force again (the overriding rows are kept); false: the
    // overriding rows are in force.
    static void SetCamSettingsLoaded(bool loaded);

    static const std::map<std::string, std::pair<ESensorModel, EDeviceVendor>>& camModelTypes();
    static const std::map<ESensorModel, ModeTable>& CAM_SETTINGS();

private:
    static std::mutex mutex_;
    static ModeTable current_cam_settings_;
    static bool cam_settings_set_externally_;
};

} // namespace qor
