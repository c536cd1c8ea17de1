#include "SimSensorScanner.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace e2e {
namespace {

using Image = std::vector<unsigned char>;

const char* const kShadedSphere = ",scene=sphere:500:20:0:0";

// The scanner C API's camera image and point cloud against simsensor, whose frames follow the
// camera's exposure time and gain, the board's LED and the shading of the scene.
class ScannerLightTest : public SimSensorScannerTest {
protected:
    // Connected, database loaded, camera-image mode with acquisition running.
    void* StartCameraImages(const SensorSpec& sensor)
    {
        StartSimSensor({sensor});
        void* handle = Connect(sensor);
        if (handle == nullptr || LoadDatabase(handle, sensor) != 0 ||
            Mirelta3D_WriteData(handle, "SetCameraMode=0\rSetAcquisitionStart=1") != 0)
            return nullptr;
        return handle;
    }

    // A camera image taken after the last setting: the frame waiting and one in flight may be
    // older, so the third one counts.
    static Image SettledImage(void* handle, const SensorSpec& sensor)
    {
        Image image(std::size_t(sensor.width) * sensor.height);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(Mirelta3D_GetCameraImage(handle, image.data(), int(image.size()), "", 0), 0);
        return image;
    }

    static double Sum(const Image& image) { return std::accumulate(image.begin(), image.end(), 0.0); }

    // Exposure time times the gain's amplitude ratio: what sets the image's brightness.
    static double Exposure(void* handle)
    {
        return std::stod(Read(handle, "GetExposureTime")) * std::pow(10.0, std::stod(Read(handle, "GetGain")) / 20);
    }

    // The share of the image's pixels at or above a value.
    static double ShareAtLeast(const Image& image, unsigned char value)
    {
        return double(std::count_if(image.begin(), image.end(), [value](unsigned char p) { return p >= value; })) /
               double(image.size());
    }
};

class ScannerLightBothKindsTest : public ScannerLightTest, public ::testing::WithParamInterface<SensorSpec> {};

TEST_P(ScannerLightBothKindsTest, CameraImagesScaleWithTheExposureTime)
{
    void* handle = StartCameraImages(GetParam());
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(Mirelta3D_WriteData(handle, "SetExposureTime=3000"), 0);
    const Image shorter = SettledImage(handle, GetParam());
    ASSERT_EQ(Mirelta3D_WriteData(handle, "SetExposureTime=6000"), 0);
    const Image longer = SettledImage(handle, GetParam());

    ASSERT_EQ(ShareAtLeast(longer, 255), 0.0); // nothing saturated at the longer exposure
    EXPECT_GT(ShareAtLeast(shorter, 20), 0.9);
    EXPECT_NEAR(Sum(longer) / Sum(shorter), 2.0, 0.03);
}

// The stack grabber switches the LED off when it stops (through the network board's text command
// or the register board's byte command): the camera images after it hold the ambient light alone.
TEST_P(ScannerLightBothKindsTest, SwitchingTheLedOffLeavesTheAmbientLight)
{
    const SensorSpec& sensor = GetParam();
    void* handle = StartCameraImages(sensor);
    ASSERT_NE(handle, nullptr);
    const Image lit = SettledImage(handle, sensor);
    ASSERT_EQ(Mirelta3D_WriteData(handle, "SetAcquisitionStop"), 0);
    ASSERT_EQ(TriggerStack(handle), 0);
    ASSERT_EQ(Mirelta3D_WriteData(handle, "SetAcquisitionStop\rSetCameraMode=0\rSetAcquisitionStart=1"), 0);
    const Image dark = SettledImage(handle, sensor);

    EXPECT_GT(Sum(dark), 0.0);
    EXPECT_LT(Sum(dark), Sum(lit) / 10);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ScannerLightBothKindsTest, ::testing::Values(kSpinnaker, kFlyCapture),
                         [](const auto& info) {
                             return info.param.kind == SensorSpec::Kind::Spinnaker ? "Spinnaker" : "FlyCapture";
                         });

// From an exposure far too short and from one far too long the automatic exposure ends at about
// the same exposure, with the bright part of the image neither saturated nor dark. (The frames of
// register-board sensors are stamped with their counter, so automatic exposure finds none of them
// old enough: it is a network-board sensor's.)
TEST_F(ScannerLightTest, AutomaticExposureEndsInOneBandFromTooDarkAndTooBright)
{
    SensorSpec sensor = kSpinnaker;
    sensor.keys = kShadedSphere; // its shading spreads the histogram: no single bin holds the lit scene
    void* handle = StartCameraImages(sensor);
    ASSERT_NE(handle, nullptr);
    std::vector<double> exposures;
    for (const char* start : {"SetExposureTime=1000", "SetExposureTime=20000\rSetGain=12"}) {
        ASSERT_EQ(Mirelta3D_WriteData(handle, start), 0);
        ASSERT_EQ(Mirelta3D_WriteData(handle, "SetAutoExposure"), 0) << start;
        exposures.push_back(Exposure(handle));
        const Image image = SettledImage(handle, sensor);
        EXPECT_LT(ShareAtLeast(image, 255), 0.02) << start;
        EXPECT_GT(ShareAtLeast(image, 128), 0.1) << start;
    }
    EXPECT_LT(std::max(exposures[0], exposures[1]) / std::min(exposures[0], exposures[1]), 2.0)
        << exposures[0] << " " << exposures[1];
}

// The texture of a point cloud shows the shading of a sphere: facing the projector it is bright,
// towards its rim darker.
TEST_F(ScannerLightTest, PointCloudIntensitiesFollowTheShadingOfASphere)
{
    SensorSpec sensor = kSpinnaker;
    sensor.keys = kShadedSphere;
    StartSimSensor({sensor});
    void* handle = Connect(sensor);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(LoadDatabase(handle, sensor), 0);
    ASSERT_EQ(TriggerStack(handle), 0);

    const std::size_t points = std::size_t(sensor.width) * sensor.height;
    std::vector<double> xyz(3 * points);
    std::vector<unsigned short> intensity(points);
    PointCloudBuffers buffers{xyz.data(), intensity.data(), nullptr};
    const int size = int(points * (3 * sizeof(double) + sizeof(unsigned short)));
    ASSERT_EQ(Mirelta3D_GetPointCloud(handle, &buffers, size, "XYZI", 0), 0);

    std::vector<unsigned short> sphere; // points well above the plane at 500 mm
    for (std::size_t i = 0; i < points; ++i) {
        if (xyz[3 * i + 2] != -1.0 && xyz[3 * i + 2] < 495.0)
            sphere.push_back(intensity[i]);
    }
    ASSERT_GT(sphere.size(), points / 20);
    const auto range = std::minmax_element(sphere.begin(), sphere.end());
    EXPECT_LT(*range.first, *range.second / 2) << *range.first << " " << *range.second;
}

} // namespace
} // namespace e2e
