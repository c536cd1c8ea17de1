#include "SceneFixture.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "settings/DeviceModeHelper.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"
#include "simcam/Bus.h"
#include "simcam/SerialRegisterBoard.h"
#include "support/TempDir.h"

namespace {

// A sensor's database written to a file and the stack it records of a plane half a metre away.
struct RecordedSensor {
    qortest::TempDir dir;
    sim::SimSensor sensor;
    sim::RenderOptions options;
    sim::RenderedStack rendered;
    std::string database;

    RecordedSensor(int width, int height)
    {
        sensor.cameraWidth = width;
        sensor.cameraHeight = height;
        const sim::SensorDatabaseContent content = sim::SimSensorDatabase(sensor);
        database = dir.file("sensor.bin");
        sim::WriteSensorDatabase(database, content);

        options.width = width;
        options.height = height;
        options.format = sim::PixelFormat::Mono12Packed;
        // The sensor's stripe numbering as the built-in settings' reconstruction expects it.
        options.gcOffset = qor::SensorSettingsImpl().GetInt("Test:GCOffset");
        rendered = sim::StackRenderer(*content.calibration, options).Render(sim::Scene::Plane(500.0));
    }

    SceneTruth Truth() const
    {
        return SceneTruth{options.width, options.height, rendered.points.ptr<float>(),
                          rendered.lit.ptr<unsigned char>()};
    }
};

std::unique_ptr<RecordedSensor> files;
std::unique_ptr<RecordedSensor> camera;

// The frame the camera records for a request: the stack's frames in turn, one stack per board
// trigger. Packed 12-bit rows need no padding, so the rendered bytes are the camera's.
simcam::FrameSource StackSource(const sim::RenderedStack& rendered)
{
    return [&rendered](const simcam::FrameRequest& request) {
        const cv::Mat& frame = rendered.frames[request.index % rendered.frames.size()];
        return std::vector<std::uint8_t>(frame.datastart, frame.dataend);
    };
}

template <typename Body> int Reporting(const char* what, Body body)
{
    try {
        body();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", what, error.what());
        return 1;
    }
}

void CopyText(char (&destination)[512], const std::string& text)
{
    std::snprintf(destination, sizeof(destination), "%s", text.c_str());
}

} // namespace

int SceneFilesCreate(SceneFiles* scene)
{
    return Reporting("scene", [scene] {
        files = std::make_unique<RecordedSensor>(160, 128);
        const std::string stack = files->dir.file("plane.stack");
        sim::MakeImageStack(files->rendered, files->options, files->sensor.serial)->Save(stack);
        CopyText(scene->database, files->database);
        CopyText(scene->stack, stack);
        scene->truth = files->Truth();
    });
}

void SceneFilesDestroy(SceneFiles* scene)
{
    scene->truth = SceneTruth{};
    files.reset();
}

int SceneCameraCreate(SceneCamera* scene)
{
    // A Grasshopper3 whose mode "Regular_16" records 16-frame stacks of its whole 2448 x 2048
    // sensor in packed 12-bit pixels; its serial is the sensor's.
    const char* const model = "Grasshopper3 GS3-U3-50S5M";
    const char* const mode = "Regular_16";
    return Reporting("camera", [scene, model, mode] {
        const qor::CameraSettings row = qor::DeviceModeHelper::GetCamSettings(mode, model);
        camera = std::make_unique<RecordedSensor>(row.width, row.height);
        simcam::CameraSpec spec;
        spec.serial = camera->sensor.serial;
        spec.model = model;
        spec.sensorWidth = static_cast<std::uint32_t>(row.width);
        spec.sensorHeight = static_cast<std::uint32_t>(row.height);
        spec.source = StackSource(camera->rendered);
        simcam::Bus::Instance().Add(spec)->Board()->SetStackImages(static_cast<unsigned>(row.stackimages));
        scene->serial = spec.serial;
        scene->mode = mode;
        CopyText(scene->database, camera->database);
        scene->truth = camera->Truth();
    });
}

void SceneCameraDestroy(SceneCamera* scene)
{
    if (camera)
        simcam::Bus::Instance().Remove(camera->sensor.serial);
    scene->truth = SceneTruth{};
    camera.reset();
}
