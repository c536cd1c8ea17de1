/*
 * Checks the way from a camera name and a mode name to the settings of that mode. The name leads
 * to a sensor model, and the model to its own set of modes; MODE_ROWS holds the expected content
 * of those sets. Rows given to SetCamSettings take over from the built-in ones until
 * SetCamSettingsLoaded(true) puts the built-in ones back in force. Because the mode table is
 * shared by the whole process, the tests that look up modes run in the ModeTables fixture.
 */
#include <gtest/gtest.h>

#include "ExpectError.h"
#include "settings/DeviceModeHelper.h"

using qor::CameraSettings;
using qor::DeviceModeHelper;
using qortest::ExpectError;

namespace {

using ModeTables = qortest::ModeTableReset;

constexpr auto RAW8 = DeviceModeHelper::PIXEL_FORMAT_RAW8;
constexpr auto RAW12 = DeviceModeHelper::PIXEL_FORMAT_RAW12;
constexpr auto RAW16 = DeviceModeHelper::PIXEL_FORMAT_RAW16;

// A camera name of every sensor model that one names.
const std::map<int, std::string> CAMERA_OF_MODEL = {
    {1, "Grasshopper3 GS3-U3-23S6M"},  {2, "Grasshopper3 GS3-U3-50S5M"},  {3, "Grasshopper3 GS3-U3-120S6M"},
    {4, "Grasshopper3 GS3-U3-123S6M"}, {7, "Grasshopper3 GS3-PGE-23S6M"}, {8, "Oryx ORX-10G-123S6M"},
    {9, "Oryx ORX-10G-51S5M"},         {10, "Blackfly S BFS-PGE-50S5M"},
};

// The rows below fill this by position. Many neighbouring fields are plain integers, so a changed
// field order would still compile but compare the wrong values.
struct ModeRow {
    int model;
    const char* mode;
    float maxExposure;
    int frameRate, width, height, left, top, stackImages;
    std::uint32_t pixelFormat, videoMode;
    const char* sdkMode;
    std::int64_t delay;
};

// 27 rows for 9 models. Mode names belong to a model: models 2, 8 and 9 have "Regular_16", while
// model 10 has "Regular16". Model 0 has no entry in CAMERA_OF_MODEL and is therefore compared in
// the table itself, not through a camera name.
const ModeRow MODE_ROWS[] = {
    {0, "ROI", 9.0f, 200, 1184, 750, 368, 226, 16, RAW8, 0, "mode_4", 20},
    {0, "ROI2", 9.0f, 200, 1184, 750, 368, 226, 28, RAW8, 0, "mode_2", 20},
    {1, "Regular_28", 9.0f, 106, 1920, 1200, 0, 0, 28, RAW12, 7, "mode_1", 20},
    {1, "Regular8", 9.0f, 109, 1920, 1200, 0, 0, 28, RAW8, 0, "mode_2", 20},
    {1, "HS1", 9.0f, 111, 1920, 1200, 0, 0, 16, RAW12, 0, "mode_3", 20},
    {1, "HS2", 9.0f, 111, 960, 600, 0, 0, 16, RAW8, 1, "mode_4", 20},
    {2, "Regular_28", 20.0f, 50, 2448, 2048, 0, 0, 28, RAW12, 7, "mode_1", 20},
    {2, "Regular_16", 20.0f, 50, 2448, 2048, 0, 0, 16, RAW12, 7, "mode_3", 20},
    {3, "Regular", 143.0f, 7, 4240, 2824, 0, 0, 28, RAW16, 0, "mode_1", 200},
    {3, "HS1", 143.0f, 7, 4240, 2824, 0, 0, 16, RAW16, 0, "mode_3", 200},
    {4, "Regular_28", 143.0f, 30, 4096, 3000, 0, 0, 28, RAW12, 0, "mode_1", 200},
    {4, "HS1", 143.0f, 30, 4096, 3000, 0, 0, 16, RAW16, 0, "mode_3", 200},
    {7, "Regular_28", 34.0f, 29, 1920, 1200, 0, 0, 28, RAW12, 7, "mode_1", 200},
    {7, "Regular8", 34.0f, 29, 1920, 1200, 0, 0, 28, RAW8, 0, "mode_2", 200},
    {7, "HS1", 34.0f, 29, 1920, 1200, 0, 0, 16, RAW12, 0, "mode_3", 200},
    {7, "HS2", 34.0f, 29, 960, 600, 0, 0, 16, RAW8, 1, "mode_4", 20},
    {8, "Regular", 20.0f, 49, 4096, 3000, 0, 0, 28, RAW12, 0, "mode_1", 200},
    {8, "Regular8", 14.0f, 68, 4096, 3000, 0, 0, 28, RAW8, 0, "mode_2", 200},
    {8, "Regular_16", 20.0f, 89, 4096, 3000, 0, 0, 16, RAW12, 0, "mode_3", 200},
    {8, "Regular_28", 20.0f, 49, 4096, 3000, 0, 0, 28, RAW12, 0, "mode_1", 200},
    {9, "Regular_28", 20.0f, 89, 2448, 2048, 0, 0, 28, RAW12, 0, "mode_1", 200},
    {9, "Regular_16", 20.0f, 89, 2448, 2048, 0, 0, 16, RAW12, 0, "mode_3", 200},
    {9, "HS2_28", 20.0f, 89, 2448, 2048, 0, 0, 28, RAW12, 0, "mode_1", 200},
    {9, "HS2_16", 20.0f, 89, 2448, 2048, 0, 0, 16, RAW12, 0, "mode_3", 200},
    {10, "Regular", 30.0f, 16, 2448, 2048, 0, 0, 28, RAW12, 0, "mode_1", 200},
    {10, "Regular8", 14.0f, 24, 2448, 2048, 0, 0, 28, RAW8, 0, "mode_2", 200},
    {10, "Regular16", 30.0f, 12, 2448, 2048, 0, 0, 28, RAW16, 0, "mode_3", 200},
};

void ExpectRow(const CameraSettings& actual, const ModeRow& expected)
{
    // Puts model and mode into each failure message, since the same checks run for many rows.
    SCOPED_TRACE(std::to_string(expected.model) + " " + expected.mode);
    EXPECT_FLOAT_EQ(actual.maxexposuretime, expected.maxExposure);
    EXPECT_EQ(actual.framerate, expected.frameRate);
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height);
    EXPECT_EQ(actual.left, expected.left);
    EXPECT_EQ(actual.top, expected.top);
    EXPECT_EQ(actual.stackimages, expected.stackImages);
    EXPECT_EQ(actual.pixelformat, expected.pixelFormat);
    EXPECT_EQ(actual.videomode, expected.videoMode);
    EXPECT_EQ(actual.sdkmode, expected.sdkMode);
    EXPECT_EQ(actual.lastframedelay, expected.delay);
}

std::string NotSupported(const std::string& mode)
{
    return "Mode \"" + mode + "\" is not supported";
}

} // namespace

TEST(DeviceModeHelper, EveryCameraModelMapsToItsSensorModelAndSdk)
{
    // Several names may share a model, as 50S5M and 51S5M do with 2. The same sensor part can also
    // lead to different models: 23S6M is 1 with U3 but 7 with PGE, so the whole name counts.
    const struct {
        const char* name;
        int model;
        DeviceModeHelper::EDeviceVendor vendor;
    } table[] = {
        {"Grasshopper3 GS3-U3-23S6M", 1, DeviceModeHelper::FlyCaptureCamera},
        {"Grasshopper3 GS3-PGE-23S6M", 7, DeviceModeHelper::FlyCaptureCamera},
        {"Grasshopper3 GS3-U3-50S5M", 2, DeviceModeHelper::FlyCaptureCamera},
        {"Grasshopper3 GS3-U3-51S5M", 2, DeviceModeHelper::FlyCaptureCamera},
        {"Grasshopper3 GS3-U3-120S6M", 3, DeviceModeHelper::FlyCaptureCamera},
        {"Grasshopper3 GS3-U3-123S6M", 4, DeviceModeHelper::FlyCaptureCamera},
        {"Oryx ORX-10G-123S6C", 8, DeviceModeHelper::SpinnakerCamera},
        {"Oryx ORX-10G-123S6M", 8, DeviceModeHelper::SpinnakerCamera},
        {"Oryx ORX-10G-51S5M", 9, DeviceModeHelper::SpinnakerCamera},
        {"Blackfly S BFS-PGE-50S5M", 10, DeviceModeHelper::SpinnakerCamera},
    };
    for (const auto& row : table) {
        EXPECT_EQ(DeviceModeHelper::GetSensorModel(row.name), row.model) << row.name;
        EXPECT_EQ(DeviceModeHelper::GetSensorVendor(row.name), row.vendor) << row.name;
    }
    // The loop shows that these ten names are known; the size shows that there are no others.
    EXPECT_EQ(DeviceModeHelper::camModelTypes().size(), 10u);
}

TEST(DeviceModeHelper, UnknownCameraNamesAreUnsupported)
{
    // Names are matched exactly: a lower-case first letter, a trailing space or an empty name is
    // enough to be refused.
    for (const std::string name : {"oryx ORX-10G-51S5M", "Oryx ORX-10G-51S5M ", ""}) {
        ExpectError([&] { DeviceModeHelper::GetSensorModel(name); }, qor::Generic, "Unsupported sensor type " + name);
        ExpectError([&] { DeviceModeHelper::GetSensorVendor(name); }, qor::Generic, "Unsupported sensor type " + name);
    }
}

TEST_F(ModeTables, EveryBuiltInModeRow)
{
    // The loop further down can't notice a row that MODE_ROWS lacks, so the totals are compared as
    // well. A new built-in mode needs both a row there and a new count here.
    std::size_t rows = 0;
    for (const auto& model : DeviceModeHelper::CAM_SETTINGS())
        rows += model.second.size();
    EXPECT_EQ(DeviceModeHelper::CAM_SETTINGS().size(), 9u);
    EXPECT_EQ(rows, 27u);

    for (const auto& expected : MODE_ROWS) {
        // at() throws when a model or mode is missing, whereas operator[] would add an empty one
        // to the table.
        const auto& modes = DeviceModeHelper::CAM_SETTINGS().at(DeviceModeHelper::ESensorModel(expected.model));
        ExpectRow(modes.at(expected.mode), expected);
        // Where the model has a camera name, the same row must also come out of the lookup by
        // name.
        const auto camera = CAMERA_OF_MODEL.find(expected.model);
        if (camera != CAMERA_OF_MODEL.end())
            ExpectRow(DeviceModeHelper::GetCamSettings(expected.mode, camera->second), expected);
    }
}

TEST_F(ModeTables, BuiltInLookupErrors)
{
    // HS1 exists for models 1, 3, 4 and 7, but this camera is model 9.
    ExpectError([] { DeviceModeHelper::GetCamSettings("HS1", "Oryx ORX-10G-51S5M"); }, qor::Generic,
                NotSupported("HS1"));
    ExpectError([] { DeviceModeHelper::GetCamSettings("Regular_16", "Blackfly S BFS-PGE-50S5M"); }, qor::Generic,
                NotSupported("Regular_16"));
    // Several models have this mode, so the error must be about the camera.
    ExpectError([] { DeviceModeHelper::GetCamSettings("Regular_28", "Unknown"); }, qor::Generic,
                "Unsupported sensor type Unknown");
}

TEST_F(ModeTables, OverridingRowsServeEveryCameraUntilSettingsAreLoaded)
{
    CameraSettings row;
    row.width = 640;
    row.sdkmode = "first";
    DeviceModeHelper::SetCamSettings("Regular_28", row);
    // While overriding rows are in force the camera name plays no part, so even an unknown one is
    // served.
    EXPECT_EQ(DeviceModeHelper::GetCamSettings("Regular_28", "not a camera").width, 640);

    // The second row replaces the first as a whole. The width goes from 640 back to its default 0
    // and the sdkmode becomes empty, instead of both being kept beside the new height.
    CameraSettings replacement;
    replacement.height = 480;
    DeviceModeHelper::SetCamSettings("Regular_28", replacement);
    const CameraSettings now = DeviceModeHelper::GetCamSettings("Regular_28", "");
    EXPECT_EQ(now.width, 0);
    EXPECT_EQ(now.height, 480);
    EXPECT_EQ(now.sdkmode, "");

    // A mode the overriding rows lack is refused instead of being added.
    ExpectError([] { DeviceModeHelper::GetCamSettings("NoSuchMode", "Oryx ORX-10G-51S5M"); }, qor::Generic,
                NotSupported("NoSuchMode"));
    // Asked a second time because a first lookup that had inserted an empty row would let this one
    // succeed.
    ExpectError([] { DeviceModeHelper::GetCamSettings("NoSuchMode", "Oryx ORX-10G-51S5M"); }, qor::Generic,
                NotSupported("NoSuchMode"));

    // Back to the built-in rows: model 9 gives width 2448, and the camera name has to be known
    // again.
    DeviceModeHelper::SetCamSettingsLoaded(true);
    EXPECT_EQ(DeviceModeHelper::GetCamSettings("Regular_28", "Oryx ORX-10G-51S5M").width, 2448);
    EXPECT_THROW(DeviceModeHelper::GetCamSettings("Regular_28", "not a camera"), qor::ExceptionImpl);

    // The overriding rows were set aside, not deleted, so the replacement with height 480 is
    // served again.
    DeviceModeHelper::SetCamSettingsLoaded(false);
    EXPECT_EQ(DeviceModeHelper::GetCamSettings("Regular_28", "not a camera").height, 480);
}
