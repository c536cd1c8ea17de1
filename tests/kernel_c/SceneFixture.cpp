#include "SceneFixture.h"

#include <cstdio>
#include <exception>
#include <memory>

#include <opencv2/core.hpp>

#include "settings/SensorSettingsImpl.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"
#include "support/TempDir.h"

namespace {

struct SceneState {
    qortest::TempDir dir;
    sim::RenderedStack rendered;
};

std::unique_ptr<SceneState> state;

} // namespace

int SceneFilesCreate(SceneFiles* scene)
{
    try {
        state = std::make_unique<SceneState>();
        sim::SimSensor sensor;
        sensor.cameraWidth = 160;
        sensor.cameraHeight = 128;
        const sim::SensorDatabaseContent content = sim::SimSensorDatabase(sensor);
        const std::string database = state->dir.file("sensor.bin");
        sim::WriteSensorDatabase(database, content);

        sim::RenderOptions options;
        options.width = sensor.cameraWidth;
        options.height = sensor.cameraHeight;
        options.format = sim::PixelFormat::Mono12Packed;
        // The sensor's stripe numbering as the built-in settings' reconstruction expects it.
        options.gcOffset = qor::SensorSettingsImpl().GetInt("Test:GCOffset");
        state->rendered = sim::StackRenderer(*content.calibration, options).Render(sim::Scene::Plane(500.0));
        const std::string stack = state->dir.file("plane.stack");
        sim::MakeImageStack(state->rendered, options, sensor.serial)->Save(stack);

        std::snprintf(scene->database, sizeof(scene->database), "%s", database.c_str());
        std::snprintf(scene->stack, sizeof(scene->stack), "%s", stack.c_str());
        scene->width = options.width;
        scene->height = options.height;
        scene->truth = state->rendered.points.ptr<float>();
        scene->lit = state->rendered.lit.ptr<unsigned char>();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "scene: %s\n", error.what());
        return 1;
    }
}

void SceneFilesDestroy(SceneFiles* scene)
{
    scene->truth = nullptr;
    scene->lit = nullptr;
    state.reset();
}
