#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"
#include "support/TempDir.h"

namespace qortest {

struct Lens {
    double k1, k2, p1, p2, k3;
};

constexpr Lens NO_LENS{0, 0, 0, 0, 0};
constexpr Lens FULL_CAMERA_LENS{-0.08, 0.12, 0.0004, -0.0003, 0.0};
constexpr Lens K1_ONLY_LENS{-0.05, 0, 0, 0, 0};
constexpr Lens PROJECTOR_LENS{0.04, -0.02, 0, 0, 0};

// FNV-1a over bytes, continued from hash.
inline std::uint64_t Fnv1a(const void* data, std::size_t bytes, std::uint64_t hash = 14695981039346656037ull)
{
    const auto* byte = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i)
        hash = (hash ^ byte[i]) * 1099511628211ull;
    return hash;
}

// Checksum of a stack's frames as the reconstruction reads them.
inline std::uint64_t StackChecksum(const qor::ImageStackImpl& stack)
{
    std::uint64_t hash = Fnv1a(nullptr, 0);
    for (std::uint32_t i = 0; i < stack.Size(); ++i) {
        const cv::Mat frame = stack.GetReadyMat(i);
        hash = Fnv1a(frame.ptr(), frame.total() * frame.elemSize(), hash);
    }
    return hash;
}

// What a rendered scene is made of: image size, stack, sensor model and lenses, fading, and the
// settings beyond the defaults (path, value).
struct SensorScene {
    int width, height;
    int frames;
    sim::PixelFormat format;
    std::uint32_t model; // 6: pattern mode 3, points in the sensor's frame
    Lens camera, projector;
    double fading;
    std::vector<std::pair<std::string, std::string>> settings;
};

// A simulated sensor with its database loaded into new settings (user copy applied, so the default
// filters run), a stack rendered of a sphere on a plane, and a processor; the working directory is
// a temporary folder while the test runs.
class RenderedSensor : public testing::Test {
protected:
    void SetUp() override
    {
        previous_ = boost::filesystem::current_path();
        boost::filesystem::current_path(dir_.path());
    }
    void TearDown() override { boost::filesystem::current_path(previous_); }

    void Prepare(const SensorScene& s)
    {
        sim::SimSensor sensor;
        sensor.cameraWidth = s.width;
        sensor.cameraHeight = s.height;
        sensor.sensorModel = s.model;
        if (s.model == 6)
            sensor.geometry.projectorCentreColumn = 1400;
        sim::SensorDatabaseContent content = sim::SimSensorDatabase(sensor);
        SetLens(content.calibration->camera, s.camera);
        SetLens(content.calibration->projector, s.projector);
        const std::string path = dir_.file("sensor.bin");
        sim::WriteSensorDatabase(path, content);
        settings_ = std::make_shared<qor::SensorSettingsImpl>();
        settings_->SensorDatabase()->setCheckCRC(false);
        ASSERT_EQ(settings_->SensorDatabase()->Load(path, false), 0);
        settings_->ApplySettings(false);
        for (const auto& setting : s.settings)
            settings_->Set(setting.first, setting.second);

        sim::RenderOptions options;
        options.width = s.width;
        options.height = s.height;
        options.frameCount = s.frames;
        options.format = s.format;
        options.patternMode = s.model == 6 ? 3 : 2;
        options.codeVariant = s.model == 6 ? 2 : 1;
        options.gcOffset = settings_->GetInt("Test:GCOffset");
        options.noise = 0.004;
        options.fading = s.fading;
        const sim::Scene scene = sim::Scene::SphereOnPlane(510.0, 25.0, 3.0, -2.0);
        stack_ = sim::MakeImageStack(sim::StackRenderer(*content.calibration, options).Render(scene), options,
                                     sensor.serial);
    }

    std::shared_ptr<qor::IPointCloud> Process(unsigned int threads)
    {
        settings_->Set("Test:NumThreads", std::to_string(threads));
        return processor_.Process(stack_, settings_);
    }

    qortest::TempDir dir_;
    boost::filesystem::path previous_;
    std::shared_ptr<qor::SensorSettingsImpl> settings_;
    std::shared_ptr<qor::ImageStackImpl> stack_;
    qor::PointCloudProcessor processor_;

private:
    static void SetLens(qor::SCalibrationParameterBlock& block, const Lens& lens)
    {
        block.k1 = lens.k1;
        block.k2 = lens.k2;
        block.p1 = lens.p1;
        block.p2 = lens.p2;
        block.k3 = lens.k3;
    }
};

} // namespace qortest
