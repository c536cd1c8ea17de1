// The cloud of a rendered scene is the same, bit for bit, at every thread count; the input's own
// checksum is pinned, so that a change of the renderer shows as such (ReferenceCloudTest holds the
// clouds themselves). The reuse of released clouds leaves every cloud's points as they are, and a
// reused cloud holds nothing of the call that used it before.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RenderedSensor.h"
#include "core/FrameCVImpl.h"
#include "reconstruction/PointCloudImpl.h"

namespace {

struct Case {
    std::string name;
    qortest::SensorScene scene;
    std::uint64_t stackChecksum;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class ProcessorReproducibility : public qortest::RenderedSensor, public testing::WithParamInterface<Case> {};

TEST_P(ProcessorReproducibility, CloudIsTheSameAtEveryThreadCount)
{
    const Case& c = GetParam();
    Prepare(c.scene);
    ASSERT_EQ(qortest::StackChecksum(*stack_), c.stackChecksum) << "the renderer's output changed";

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
}

constexpr int WIDTH = 640, HEIGHT = 512;
constexpr auto M8 = sim::PixelFormat::Mono8;
constexpr auto M12 = sim::PixelFormat::Mono12Packed;
constexpr auto M16 = sim::PixelFormat::Mono16;
const qortest::SensorScene DEFAULT_16_FRAMES{
    WIDTH, HEIGHT, 16, M16, 10, qortest::FULL_CAMERA_LENS, qortest::PROJECTOR_LENS, 0.0, {}};

INSTANTIATE_TEST_SUITE_P(Scenes, ProcessorReproducibility,
                         testing::Values(
                             // The default settings: pseudo-median and outlier filters, volumetric correction.
                             Case{"Default16Frames", DEFAULT_16_FRAMES, 0x656f4523873e7d15},
                             // The stack filters: prefilter, fading compensation, confidence mask, erosion.
                             Case{"StackFilters28Frames",
                                  {WIDTH,
                                   HEIGHT,
                                   28,
                                   M12,
                                   10,
                                   qortest::K1_ONLY_LENS,
                                   qortest::PROJECTOR_LENS,
                                   0.01,
                                   {{"Processing/PhaseImagePrefilter:Enabled", "1"},
                                    {"Processing/FadingCompensation:Enabled", "1"},
                                    {"Processing/ConfidenceFilter:Enabled", "1"},
                                    {"Processing/ConfidenceFilter:Threshold", "0.2"},
                                    {"Processing/Erosion:Enabled", "1"},
                                    {"Processing/Erosion:KernelSize", "2"}}},
                                  0x14ff9bc0f6eb2077},
                             // Model 6 at half size with every point-cloud filter of the default order switched on.
                             Case{"Model6Resized",
                                  {WIDTH,
                                   HEIGHT,
                                   28,
                                   M8,
                                   6,
                                   qortest::NO_LENS,
                                   qortest::NO_LENS,
                                   0.0,
                                   {{"Processing:ResizeFactor", "2"},
                                    {"Processing/SOR:Enabled", "1"},
                                    {"Processing/MSAL2:Enabled", "1"},
                                    {"Processing/MSAL2:it", "1"}}},
                                  0x740b0efb017d9419}),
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
using Reconstruction = qortest::RenderedSensor;

TEST_F(Reconstruction, CloudsAreReusedOnlyOnceReleased)
{
    Prepare(DEFAULT_16_FRAMES);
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

// A released cloud that comes back from a call with a narrower mask holds that call's points
// only: the points it measured before where the mask is now unset read as unmeasured, and the
// whole cloud is that of a processor's first call with the same mask.
TEST_F(Reconstruction, ReusedCloudKeepsNoPointOfTheCallBefore)
{
    Prepare(DEFAULT_16_FRAMES);
    settings_->Set("Test:NumThreads", "8");
    // Not aligned to vectors: its edges fall inside vectors that are partly measured.
    const cv::Rect hole(WIDTH / 4 + 3, HEIGHT / 4, WIDTH / 2 - 5, HEIGHT / 2);
    cv::Mat mask(HEIGHT, WIDTH, CV_8U, cv::Scalar(1));
    mask(hole).setTo(0);
    const auto narrow = std::make_shared<qor::FrameCVImpl>(mask);
    std::vector<qor::Point3d> expected;
    {
        qor::PointCloudProcessor first;
        expected = PointsOf(*first.Process(stack_, settings_, narrow));
    }

    const auto inHole = [&hole](const qor::IPointCloud& cloud, float z) {
        int count = 0;
        for (int row = hole.y; row < hole.br().y; ++row)
            for (int column = hole.x; column < hole.br().x; ++column)
                count += cloud.GetPoint(row * WIDTH + column).z == z;
        return count;
    };
    const qor::IPointCloud* released = nullptr;
    {
        const auto whole = processor_.Process(stack_, settings_);
        released = whole.get();
        ASSERT_GT(hole.area() - inHole(*whole, -1.0f), hole.area() / 2) << "measured in the hole";
    }
    const auto narrowed = processor_.Process(stack_, settings_, narrow);
    EXPECT_EQ(narrowed.get(), released);
    EXPECT_EQ(inHole(*narrowed, -1.0f), hole.area());
    EXPECT_TRUE(SamePoints(PointsOf(*narrowed), expected));
}

} // namespace
