#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "AcquisitionOnlineFixture.h"
#include "PointCloudTruth.h"
#include "reconstruction/PointCloudProcessor.h"
#include "sim/SensorDatabaseWriter.h"
#include "sim/SimulatedCalibration.h"
#include "sim/StackRenderer.h"

namespace spintest {
namespace {

// The library's grabbers and a point-cloud processor.
class ProcessingBackend : public GrabberBackend {
public:
    std::shared_ptr<qor::IPointCloudProcessor> CreatePointCloudProcessor() override
    {
        return std::make_shared<qor::PointCloudProcessor>();
    }
};

// The online scanner over a camera whose sensor is the simulated sensor's: each board trigger
// makes the camera record the stack rendered of a tilted plane, frame by frame in turn.
class OnlineTruthTest : public AcquisitionOnlineTest {
protected:
    static constexpr int kSceneWidth = 160;
    static constexpr int kSceneHeight = 128;

    OnlineTruthTest()
    {
        backend = std::make_shared<ProcessingBackend>();
        sensor.cameraWidth = kSceneWidth;
        sensor.cameraHeight = kSceneHeight;
        content = sim::SimSensorDatabase(sensor);
        database = dir.file("sensor.bin");
        sim::WriteSensorDatabase(database, content);
        // The board reports the file's checksum, as a sensor that holds this database.
        board.SetAnswer("SdbGetChecksum",
                        sim::ChecksumText(sim::SensorDatabaseChecksum(sim::BuildSensorDatabase(content))));

        options.width = kSceneWidth;
        options.height = kSceneHeight;
        options.frameCount = 28;
        // The camera's stack mode 1 records packed 12-bit pixels.
        options.format = sim::PixelFormat::Mono12Packed;
        options.gcOffset = qor::SensorSettingsImpl().GetInt("Test:GCOffset");
        rendered =
            sim::StackRenderer(*content.calibration, options).Render(sim::Scene::TiltedPlane(480.0, 0.25, -0.15));
    }

    void AdjustSpec(simcam::CameraSpec& spec) override
    {
        spec.sensorWidth = kSceneWidth;
        spec.sensorHeight = kSceneHeight;
        // Packed 12-bit rows need no padding, so the rendered bytes are the camera's.
        spec.source = [this](const simcam::FrameRequest& request) {
            const cv::Mat& frame = rendered.frames[request.index % rendered.frames.size()];
            return std::vector<std::uint8_t>(frame.datastart, frame.dataend);
        };
    }

    void AdjustBoardSettings(qor::SensorSettingsImpl& texts) override
    {
        AcquisitionOnlineTest::AdjustBoardSettings(texts);
        texts.SetUserSetting("factory:stackacquisitionmode:mode1", "width", std::to_string(kSceneWidth), true);
        texts.SetUserSetting("factory:stackacquisitionmode:mode1", "height", std::to_string(kSceneHeight), true);
    }

    qortest::TempDir dir;
    sim::SimSensor sensor;
    sim::SensorDatabaseContent content;
    std::string database;
    sim::RenderOptions options;
    sim::RenderedStack rendered;
};

// A triggered stack gives the point cloud the scene's truth: every measured point lies on it.
TEST_F(OnlineTruthTest, TriggeredStackGivesTheScenesPointCloud)
{
    ASSERT_EQ(Write("SetLoadSdb=" + database), 0);
    ASSERT_EQ(Write("SetCameraMode=1\rSetAcquisitionStart=1"), 0);
    ASSERT_EQ(backend->stackGrabber->ExpectedFrames(), rendered.frames.size());
    ASSERT_EQ(Write("SetTriggerSoftware"), 0);

    ASSERT_NO_FATAL_FAILURE(qortest::ExpectPointCloudOnTruth(*scanner, handle, rendered));
}

} // namespace
} // namespace spintest
