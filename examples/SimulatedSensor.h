// The stand-in for a real sensor that the examples use when they are given no files: a small
// simulated camera whose sensor database is written to a file and loaded like a real one, and
// the image stacks it records of a sphere lying on a plane half a metre in front of it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "settings/SensorSettingsImpl.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"

namespace example {

class SimulatedSensor {
public:
    // Writes the database of a width x height camera to databasePath.
    SimulatedSensor(int width, int height, const std::string& databasePath) : databasePath_(databasePath)
    {
        sensor_.cameraWidth = width;
        sensor_.cameraHeight = height;
        const sim::SensorDatabaseContent content = sim::SimSensorDatabase(sensor_);
        calibration_ = *content.calibration;
        sim::WriteSensorDatabase(databasePath_, content);
    }

    std::uint32_t Serial() const { return sensor_.serial; }

    // A settings object with the sensor's database loaded, as an application makes one.
    std::shared_ptr<qor::SensorSettingsImpl> LoadSettings() const
    {
        auto settings = std::make_shared<qor::SensorSettingsImpl>();
        settings->SensorDatabase()->setCheckCRC(false);
        if (settings->SensorDatabase()->Load(databasePath_, false) != 0)
            throw std::runtime_error("cannot load the sensor database " + databasePath_);
        // Keeps noise in the projector's shadows out of the cloud (5 % of full scale).
        settings->Set("Processing/GB:Threshold", "3276");
        return settings;
    }

    // How the camera records a stack: 12-bit packed frames, coded for the gray-code offset the
    // settings carry.
    sim::RenderOptions StackOptions(const qor::SensorSettingsImpl& settings) const
    {
        sim::RenderOptions options;
        options.width = sensor_.cameraWidth;
        options.height = sensor_.cameraHeight;
        options.format = sim::PixelFormat::Mono12Packed;
        options.gcOffset = settings.GetInt("Test:GCOffset");
        options.noise = 0.002;
        return options;
    }

    // The frames of one stack and the surface points they show.
    sim::RenderedStack Record(const sim::RenderOptions& options) const
    {
        return sim::StackRenderer(calibration_, options).Render(sim::Scene::SphereOnPlane(500.0, 8.0, 0.0, 0.0));
    }

private:
    sim::SimSensor sensor_;
    qor::CalibrationDataImpl calibration_;
    std::string databasePath_;
};

} // namespace example
