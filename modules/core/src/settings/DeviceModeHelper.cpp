/*
 * Maps a camera's model name to a sensor model and vendor, and a mode name to the acquisition
 * settings for that model. A settings lookup takes one of two paths: the process-wide overriding
 * table while its flag is set, otherwise the constant built-in rows of the camera's model.
 * SetCamSettings fills the overriding table and raises the flag, and SetCamSettingsLoaded switches
 * the flag without touching the rows. Unknown cameras and modes end in an exception, not in
 * default settings.
 */
#include "settings/DeviceModeHelper.h"

#include "core/ExceptionImpl.h"

namespace qor {

// Guards both the overriding table and its flag, so that a reader never sees one changed without
// the other. The built-in tables need no lock, as they are constant once built.
std::mutex DeviceModeHelper::mutex_;
DeviceModeHelper::ModeTable DeviceModeHelper::current_cam_settings_;
bool DeviceModeHelper::cam_settings_set_externally_ = false;

namespace {

using Model = DeviceModeHelper::ESensorModel;
using Vendor = DeviceModeHelper::EDeviceVendor;

// The arguments are positional and many share a type, so swapped values compile silently. After
// the exposure and the rate come width, height, left, top and the stack size.
CameraSettings Row(float maxExposure, int frameRate, int width, int height, int left, int top, int stackImages,
                   std::uint32_t pixelFormat, std::uint32_t videoMode, const char* sdkMode, std::int64_t delay)
{
    CameraSettings row;
    row.maxexposuretime = maxExposure;
    row.framerate = frameRate;
    row.width = width;
    row.height = height;
    row.left = left;
    row.top = top;
    row.stackimages = stackImages;
    row.pixelformat = pixelFormat;
    row.videomode = videoMode;
    row.sdkmode = sdkMode;
    row.lastframedelay = delay;
    return row;
}

std::map<Model, DeviceModeHelper::ModeTable> BuildModeRows()
{
    constexpr auto RAW8 = DeviceModeHelper::PIXEL_FORMAT_RAW8;
    constexpr auto RAW12 = DeviceModeHelper::PIXEL_FORMAT_RAW12;
    constexpr auto RAW16 = DeviceModeHelper::PIXEL_FORMAT_RAW16;
    std::map<Model, DeviceModeHelper::ModeTable> rows;
    // These rows read a window of the image: left 368 with width 1184 covers columns 368 to 1551,
    // and top 226 with height 750 covers rows 226 to 975. No name in camModelTypes leads to this
    // model, so the rows are reached through CAM_SETTINGS.
    rows[DeviceModeHelper::RoiOnly] = {
        {"ROI", Row(9.0f, 200, 1184, 750, 368, 226, 16, RAW8, 0, "mode_4", 20)},
        {"ROI2", Row(9.0f, 200, 1184, 750, 368, 226, 28, RAW8, 0, "mode_2", 20)},
    };
    rows[DeviceModeHelper::Grasshopper23S6Usb] = {
        {"Regular_28", Row(9.0f, 106, 1920, 1200, 0, 0, 28, RAW12, 7, "mode_1", 20)},
        {"Regular8", Row(9.0f, 109, 1920, 1200, 0, 0, 28, RAW8, 0, "mode_2", 20)},
        {"HS1", Row(9.0f, 111, 1920, 1200, 0, 0, 16, RAW12, 0, "mode_3", 20)},
        {"HS2", Row(9.0f, 111, 960, 600, 0, 0, 16, RAW8, 1, "mode_4", 20)},
    };
    rows[DeviceModeHelper::Grasshopper50S5Usb] = {
        {"Regular_28", Row(20.0f, 50, 2448, 2048, 0, 0, 28, RAW12, 7, "mode_1", 20)},
        {"Regular_16", Row(20.0f, 50, 2448, 2048, 0, 0, 16, RAW12, 7, "mode_3", 20)},
    };
    rows[DeviceModeHelper::Grasshopper120S6Usb] = {
        {"Regular", Row(143.0f, 7, 4240, 2824, 0, 0, 28, RAW16, 0, "mode_1", 200)},
        {"HS1", Row(143.0f, 7, 4240, 2824, 0, 0, 16, RAW16, 0, "mode_3", 200)},
    };
    rows[DeviceModeHelper::Grasshopper123S6Usb] = {
        {"Regular_28", Row(143.0f, 30, 4096, 3000, 0, 0, 28, RAW12, 0, "mode_1", 200)},
        {"HS1", Row(143.0f, 30, 4096, 3000, 0, 0, 16, RAW16, 0, "mode_3", 200)},
    };
    rows[DeviceModeHelper::Grasshopper23S6GigE] = {
        {"Regular_28", Row(34.0f, 29, 1920, 1200, 0, 0, 28, RAW12, 7, "mode_1", 200)},
        {"Regular8", Row(34.0f, 29, 1920, 1200, 0, 0, 28, RAW8, 0, "mode_2", 200)},
        {"HS1", Row(34.0f, 29, 1920, 1200, 0, 0, 16, RAW12, 0, "mode_3", 200)},
        {"HS2", Row(34.0f, 29, 960, 600, 0, 0, 16, RAW8, 1, "mode_4", 20)},
    };
    // "Regular" and "Regular_28" hold equal values, so either name gives the same mode; a change
    // to one has to be repeated in the other.
    rows[DeviceModeHelper::Oryx123S6] = {
        {"Regular", Row(20.0f, 49, 4096, 3000, 0, 0, 28, RAW12, 0, "mode_1", 200)},
        {"Regular8", Row(14.0f, 68, 4096, 3000, 0, 0, 28, RAW8, 0, "mode_2", 200)},
        {"Regular_16", Row(20.0f, 89, 4096, 3000, 0, 0, 16, RAW12, 0, "mode_3", 200)},
        {"Regular_28", Row(20.0f, 49, 4096, 3000, 0, 0, 28, RAW12, 0, "mode_1", 200)},
    };
    rows[DeviceModeHelper::Oryx51S5] = {
        {"Regular_28", Row(20.0f, 89, 2448, 2048, 0, 0, 28, RAW12, 0, "mode_1", 200)},
        {"Regular_16", Row(20.0f, 89, 2448, 2048, 0, 0, 16, RAW12, 0, "mode_3", 200)},
        {"HS2_28", Row(20.0f, 89, 2448, 2048, 0, 0, 28, RAW12, 0, "mode_1", 200)},
        {"HS2_16", Row(20.0f, 89, 2448, 2048, 0, 0, 16, RAW12, 0, "mode_3", 200)},
    };
    rows[DeviceModeHelper::BlackflyS50S5] = {
        {"Regular", Row(30.0f, 16, 2448, 2048, 0, 0, 28, RAW12, 0, "mode_1", 200)},
        {"Regular8", Row(14.0f, 24, 2448, 2048, 0, 0, 28, RAW8, 0, "mode_2", 200)},
        {"Regular16", Row(30.0f, 12, 2448, 2048, 0, 0, 28, RAW16, 0, "mode_3", 200)},
    };
    return rows;
}

ExceptionImpl ModeNotSupported(const std::string& mode)
{
    return ExceptionImpl("Mode \"" + mode + "\" is not supported");
}

// Returns a copy, so the result stays valid after the caller releases the lock or the overriding
// row is replaced.
CameraSettings FindMode(const DeviceModeHelper::ModeTable& table, const std::string& mode)
{
    const auto found = table.find(mode);
    if (found == table.end())
        throw ModeNotSupported(mode);
    return found->second;
}

} // namespace

const std::map<std::string, std::pair<Model, Vendor>>& DeviceModeHelper::camModelTypes()
{
    // Built on the first call, which C++ makes thread-safe, and so usable during the start-up of
    // other static objects. Several names may share a model: the 50S5M and 51S5M USB cameras both
    // use the rows of Grasshopper50S5Usb.
    static const std::map<std::string, std::pair<Model, Vendor>> table = {
        {"Grasshopper3 GS3-U3-23S6M", {Grasshopper23S6Usb, FlyCaptureCamera}},
        {"Grasshopper3 GS3-PGE-23S6M", {Grasshopper23S6GigE, FlyCaptureCamera}},
        {"Grasshopper3 GS3-U3-50S5M", {Grasshopper50S5Usb, FlyCaptureCamera}},
        {"Grasshopper3 GS3-U3-51S5M", {Grasshopper50S5Usb, FlyCaptureCamera}},
        {"Grasshopper3 GS3-U3-120S6M", {Grasshopper120S6Usb, FlyCaptureCamera}},
        {"Grasshopper3 GS3-U3-123S6M", {Grasshopper123S6Usb, FlyCaptureCamera}},
        {"Oryx ORX-10G-123S6C", {Oryx123S6, SpinnakerCamera}},
        {"Oryx ORX-10G-123S6M", {Oryx123S6, SpinnakerCamera}},
        {"Oryx ORX-10G-51S5M", {Oryx51S5, SpinnakerCamera}},
        {"Blackfly S BFS-PGE-50S5M", {BlackflyS50S5, SpinnakerCamera}},
    };
    return table;
}

const std::map<Model, DeviceModeHelper::ModeTable>& DeviceModeHelper::CAM_SETTINGS()
{
    static const std::map<Model, ModeTable> table = BuildModeRows();
    return table;
}

namespace {

const std::pair<Model, Vendor>& CameraModelEntry(const std::string& cameraModel)
{
    const auto& models = DeviceModeHelper::camModelTypes();
    // The whole name must match exactly, including case and spaces. The returned reference points
    // into the static table and so stays valid.
    const auto found = models.find(cameraModel);
    if (found == models.end())
        throw ExceptionImpl("Unsupported sensor type " + cameraModel);
    return found->second;
}

} // namespace

DeviceModeHelper::ESensorModel DeviceModeHelper::GetSensorModel(const std::string& cameraModel)
{
    return CameraModelEntry(cameraModel).first;
}

DeviceModeHelper::EDeviceVendor DeviceModeHelper::GetSensorVendor(const std::string& cameraModel)
{
    return CameraModelEntry(cameraModel).second;
}

CameraSettings DeviceModeHelper::GetCamSettings(const std::string& mode, const std::string& cameraModel)
{
    {
        // Held until FindMode has copied the row, since SetCamSettings may change the table from
        // another thread. On this path the camera model is not looked at, so an unknown camera
        // raises no error here.
        std::lock_guard<std::mutex> lock(mutex_);
        if (cam_settings_set_externally_)
            return FindMode(current_cam_settings_, mode);
    }
    const auto& rows = CAM_SETTINGS();
    // GetSensorModel throws for an unknown camera before any mode is looked up.
    const auto modelRows = rows.find(GetSensorModel(cameraModel));
    // Covers a model that is listed in camModelTypes but has no rows in BuildModeRows.
    if (modelRows == rows.end())
        throw ModeNotSupported(mode);
    return FindMode(modelRows->second, mode);
}

void DeviceModeHelper::SetCamSettings(const std::string& mode, const CameraSettings& settings)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // One call puts the whole overriding table in force, not just this mode. If "HS1" is the only
    // row ever set, a lookup of "Regular_28" then throws, even for a camera whose built-in rows
    // have it.
    current_cam_settings_[mode] = settings;
    cam_settings_set_externally_ = true;
}

void DeviceModeHelper::SetCamSettingsLoaded(bool loaded)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is the inverse of the argument. Because the rows are kept, a later SetCamSettings
    // brings back the earlier overriding rows along with its own.
    cam_settings_set_externally_ = !loaded;
}

} // namespace qor
