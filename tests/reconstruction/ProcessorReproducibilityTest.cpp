// The cloud of a rendered scene is the same, bit for bit, at every thread count, and the same as
// the cloud the reconstruction gave before its stages were spread over threads, fused and
// vectorised (the pinned checksums). A pinned checksum changes only when the reconstruction's
// results change on purpose; the input's own checksum is pinned too, so that a change of the
// renderer shows as such. The reuse of released clouds leaves every cloud's points as they are.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "core/ImageStackImpl.h"
#include "reconstruction/PointCloudImpl.h"
#include "reconstruction/PointCloudProcessor.h"
#include "settings/SensorSettingsImpl.h"
#include "sim/RenderedImageStack.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/StackRenderer.h"
#include "support/TempDir.h"

namespace {

constexpr int WIDTH = 640, HEIGHT = 512;

// FNV-1a over bytes, continued from hash.
std::uint64_t Fnv1a(const void* data, std::size_t bytes, std::uint64_t hash = 14695981039346656037ull)
{
    const auto* byte = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i)
        hash = (hash ^ byte[i]) * 1099511628211ull;
    return hash;
}

std::uint64_t StackChecksum(const qor::ImageStackImpl& stack)
{
    std::uint64_t hash = Fnv1a(nullptr, 0);
    for (std::uint32_t i = 0; i < stack.Size(); ++i) {
        const cv::Mat frame = stack.GetReadyMat(i);
        hash = Fnv1a(frame.ptr(), frame.total() * frame.elemSize(), hash);
    }
    return hash;
}

std::uint64_t CloudChecksum(const qor::IPointCloud& cloud)
{
    const std::vector<qor::Point3d>& points = dynamic_cast<const qor::PointCloudImpl&>(cloud);
    const long long valid = cloud.GetNumberOfValidPoints();
    return Fnv1a(points.data(), points.size() * sizeof(qor::Point3d), Fnv1a(&valid, sizeof valid));
}

struct Lens {
    double k1, k2, p1, p2, k3;
};

struct Case {
    std::string name;
    int frames;
    sim::PixelFormat format;
    std::uint32_t model; // 6: pattern mode 3, points in the sensor's frame
    Lens camera, projector;
    double fading;
    // Settings beyond the defaults (path, value).
    std::vector<std::pair<std::string, std::string>> settings;
    std::uint64_t stackChecksum, cloudChecksum;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class Reconstruction : public testing::Test {
protected:
    void SetUp() override
    {
        previous_ = boost::filesystem::current_path();
        boost::filesystem::current_path(dir_.path());
    }
    void TearDown() override { boost::filesystem::current_path(previous_); }

    // The simulated sensor of the case with its database loaded into new settings (user copy
    // applied, so the default filters run), and its rendered stack.
    void Prepare(const Case& c)
    {
        sim::SimSensor sensor;
        sensor.cameraWidth = WIDTH;
        sensor.cameraHeight = HEIGHT;
        sensor.sensorModel = c.model;
        if (c.model == 6)
            sensor.geometry.projectorCentreColumn = 1400;
        sim::SensorDatabaseContent content = sim::SimSensorDatabase(sensor);
        SetLens(content.calibration->camera, c.camera);
        SetLens(content.calibration->projector, c.projector);
        const std::string path = dir_.file("sensor.bin");
        sim::WriteSensorDatabase(path, content);
        settings_ = std::make_shared<qor::SensorSettingsImpl>();
        settings_->SensorDatabase()->setCheckCRC(false);
        ASSERT_EQ(settings_->SensorDatabase()->Load(path, false), 0);
        settings_->ApplySettings(false);
        for (const auto& setting : c.settings)
            settings_->Set(setting.first, setting.second);

        sim::RenderOptions options;
        options.width = WIDTH;
        options.height = HEIGHT;
        options.frameCount = c.frames;
        options.format = c.format;
        options.patternMode = c.model == 6 ? 3 : 2;
        options.codeVariant = c.model == 6 ? 2 : 1;
        options.gcOffset = settings_->GetInt("Test:GCOffset");
        options.noise = 0.004;
        options.fading = c.fading;
        const sim::Scene scene = sim::Scene::SphereOnPlane(510.0, 25.0, 3.0, -2.0);
        stack_ = sim::MakeImageStack(sim::StackRenderer(*content.calibration, options).Render(scene), options,
                                     sensor.serial);
    }

    static void SetLens(qor::SCalibrationParameterBlock& block, const Lens& lens)
    {
        block.k1 = lens.k1;
        block.k2 = lens.k2;
        block.p1 = lens.p1;
        block.p2 = lens.p2;
        block.k3 = lens.k3;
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
};

class ProcessorReproducibility : public Reconstruction, public testing::WithParamInterface<Case> {};

TEST_P(ProcessorReproducibility, CloudIsTheSameAtEveryThreadCountAndAsPinned)
{
    const Case& c = GetParam();
    Prepare(c);
    ASSERT_EQ(StackChecksum(*stack_), c.stackChecksum) << "the renderer's output changed";

    const auto one = Process(1);
    EXPECT_GT(one->GetNumberOfValidPoints(), one->GetWidth() * one->GetHeight() / 4);
    const std::vector<qor::Point3d>& reference = dynamic_cast<const qor::PointCloudImpl&>(*one);
    for (unsigned int threads : {3u, 8u}) {
        const auto many = Process(threads);
        ASSERT_EQ(many->GetNumberOfValidPoints(), one->GetNumberOfValidPoints()) << threads << " threads";
        const std::vector<qor::Point3d>& points = dynamic_cast<const qor::PointCloudImpl&>(*many);
        for (std::size_t i = 0; i < points.size(); ++i)
            ASSERT_EQ(std::memcmp(&points[i], &reference[i], sizeof(qor::Point3d)), 0)
                << threads << " threads, point " << i;
    }
    EXPECT_EQ(CloudChecksum(*one), c.cloudChecksum) << std::hex << CloudChecksum(*one);
}

constexpr Lens NONE{0, 0, 0, 0, 0};
constexpr Lens FULL_CAMERA{-0.08, 0.12, 0.0004, -0.0003, 0.0};
constexpr Lens K1_ONLY{-0.05, 0, 0, 0, 0};
constexpr Lens PROJECTOR{0.04, -0.02, 0, 0, 0};
constexpr auto M8 = sim::PixelFormat::Mono8;
constexpr auto M12 = sim::PixelFormat::Mono12Packed;
constexpr auto M16 = sim::PixelFormat::Mono16;

INSTANTIATE_TEST_SUITE_P(
    Scenes, ProcessorReproducibility,
    testing::Values(
        // The default settings: pseudo-median and outlier filters, volumetric correction.
        Case{"Default16Frames", 16, M16, 10, FULL_CAMERA, PROJECTOR, 0.0, {}, 0x656f4523873e7d15, 0x5836e97fab8f1cd4},
        // The stack filters: prefilter, fading compensation, confidence mask, erosion.
        Case{"StackFilters28Frames",
             28,
             M12,
             10,
             K1_ONLY,
             PROJECTOR,
             0.01,
             {{"Processing/PhaseImagePrefilter:Enabled", "1"},
              {"Processing/FadingCompensation:Enabled", "1"},
              {"Processing/ConfidenceFilter:Enabled", "1"},
              {"Processing/ConfidenceFilter:Threshold", "0.2"},
              {"Processing/Erosion:Enabled", "1"},
              {"Processing/Erosion:KernelSize", "2"}},
             0x14ff9bc0f6eb2077,
             0x11c64a8fd86d875a},
        // Model 6 at half size with every point-cloud filter of the default order switched on.
        Case{"Model6Resized",
             28,
             M8,
             6,
             NONE,
             NONE,
             0.0,
             {{"Processing:ResizeFactor", "2"},
              {"Processing/SOR:Enabled", "1"},
              {"Processing/MSAL2:Enabled", "1"},
              {"Processing/MSAL2:it", "1"}},
             0x740b0efb017d9419,
             0xe94dbb3248067583}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

std::vector<qor::Point3d> PointsOf(const qor::IPointCloud& cloud)
{
    return dynamic_cast<const qor::PointCloudImpl&>(cloud);
}

bool SamePoints(const std::vector<qor::Point3d>& a, const std::vector<qor::Point3d>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(qor::Point3d)) == 0;
}

// The processor reuses the memory of a cloud only once its caller has let it go: a held cloud
// stays as it is through later calls, a released one comes back from the next call with that
// call's points, and a cloud outlives the processor that made it.
TEST_F(Reconstruction, CloudsAreReusedOnlyOnceReleased)
{
    Prepare(Case{"Default16Frames", 16, M16, 10, FULL_CAMERA, PROJECTOR, 0.0, {}, 0, 0});
    std::shared_ptr<qor::IPointCloud> held = Process(8);
    const std::vector<qor::Point3d> expected = PointsOf(*held);
    const long long valid = held->GetNumberOfValidPoints();

    settings_->Set("Processing:ResizeFactor", "2");
    const auto other = Process(8);
    settings_->Set("Processing:ResizeFactor", "1");
    const auto second = Process(8);
    EXPECT_NE(second.get(), held.get());
    EXPECT_TRUE(SamePoints(PointsOf(*held), expected));
    EXPECT_TRUE(SamePoints(PointsOf(*second), expected));

    const qor::IPointCloud* released = held.get();
    held.reset();
    const auto third = Process(8);
    EXPECT_EQ(third.get(), released);
    EXPECT_EQ(third->GetNumberOfValidPoints(), valid);
    EXPECT_TRUE(SamePoints(PointsOf(*third), expected));
    EXPECT_TRUE(SamePoints(PointsOf(*second), expected));

    std::shared_ptr<qor::IPointCloud> survivor;
    {
        qor::PointCloudProcessor own;
        survivor = own.Process(stack_, settings_);
    }
    EXPECT_TRUE(SamePoints(PointsOf(*survivor), expected));
}

} // namespace
