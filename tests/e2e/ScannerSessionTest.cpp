#include "SimSensorScanner.h"

#include <algorithm>
#include <vector>

namespace e2e {
namespace {

// What a user's program does with a sensor, for each kind of sensor: connect, load the database,
// set a few properties and read them back, trigger, take the point cloud and a camera image,
// disconnect.
class ScannerSessionTest : public SimSensorScannerTest, public ::testing::WithParamInterface<SensorSpec> {};

TEST_P(ScannerSessionTest, ConnectConfigureTriggerPointCloudCameraImageDisconnect)
{
    const SensorSpec sensor = GetParam();
    const sim::RenderedStack truth = sensor.Truth();
    StartSimSensor({sensor});
    void* handle = Connect(sensor);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(LoadDatabase(handle, sensor), 0);
    int status = 0;
    ASSERT_EQ(Mirelta3D_GetSensorStatus(handle, &status), 0);
    EXPECT_EQ(status & 3, 3) << status; // connected, database loaded

    struct Property {
        std::string write, read, value;
    };
    // The camera region of camera images is the whole (small) sensor.
    for (const Property& property :
         {Property{"SetExposureTime", "GetExposureTime", "12000"}, Property{"SetGain", "GetGain", "2"},
          Property{"SetRoi1Width", "GetRoi1Width", std::to_string(sensor.width)},
          Property{"SetRoi1Height", "GetRoi1Height", std::to_string(sensor.height)}}) {
        EXPECT_EQ(Mirelta3D_WriteData(handle, (property.write + "=" + property.value).c_str()), 0) << property.write;
        EXPECT_EQ(Read(handle, property.read), property.value) << property.read;
    }

    ASSERT_EQ(TriggerStack(handle), 0);
    ASSERT_NO_FATAL_FAILURE(ExpectPointCloudOnTruth(handle, truth));

    ASSERT_EQ(Mirelta3D_WriteData(handle, "SetAcquisitionStop"), 0);
    ASSERT_EQ(Mirelta3D_WriteData(handle, "SetCameraMode=0"), 0);
    ASSERT_EQ(Mirelta3D_WriteData(handle, "SetAcquisitionStart=1"), 0);
    std::vector<unsigned char> image(std::size_t(sensor.width) * sensor.height);
    ASSERT_EQ(Mirelta3D_GetCameraImage(handle, image.data(), int(image.size()), "", 0), 0);
    // The lit scene fills the frame.
    EXPECT_GT(std::count_if(image.begin(), image.end(), [](unsigned char pixel) { return pixel > 0; }),
              long(image.size() / 2));

    EXPECT_EQ(Disconnect(handle), 0);
    EXPECT_EQ(Mirelta3D_GetSensorStatus(handle, &status), -3);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, ScannerSessionTest, ::testing::Values(kSpinnaker, kFlyCapture),
                         [](const auto& info) {
                             return info.param.kind == SensorSpec::Kind::Spinnaker ? "Spinnaker" : "FlyCapture";
                         });

} // namespace
} // namespace e2e
