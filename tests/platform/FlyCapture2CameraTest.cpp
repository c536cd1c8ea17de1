/*
 * Tests a camera layer with the FlyCapture2 interface against cameras simulated inside the
 * process. A test puts cameras on the simulated bus, connects a camera object through the bus
 * manager, makes calls on it and then looks at the other side: the simulated camera's write log,
 * its connection and capture state, or the frames it was told to send. Both the camera objects and
 * the tests reach the simulation through the one simcam::Bus instance. Failures are injected there
 * too, such as a failing read, an incomplete frame or a camera that vanishes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "FlyCapture2.h"
#include "SimcamFixture.h"
#include "simcam/SerialRegisterBoard.h"

using namespace FlyCapture2;
using std::chrono::milliseconds;

namespace {

// Adds connecting to the shared fixture; the template serves both Camera and GigECamera.
class FlyCapture2CameraTest : public SimcamFixture {
protected:
    // Connects a camera object to the simulated camera of a serial, through the bus manager.
    template <class CameraType> void ConnectTo(CameraType& camera, std::uint32_t serial)
    {
        BusManager bus;
        PGRGuid guid;
        // A failed ASSERT returns from this helper only, so the calling test carries on with an
        // unconnected camera and its later checks fail too.
        ASSERT_EQ(bus.GetCameraFromSerialNumber(serial, &guid), ERROR_OK);
        ASSERT_EQ(camera.Connect(&guid), ERROR_OK);
        // Drops whatever connecting wrote, so that a log compared later holds only the test's own
        // calls.
        simcam::Bus::Instance().Find(serial)->ClearWriteLog();
    }
};

TEST_F(FlyCapture2CameraTest, BusManagerListsTheCamerasItSeesWithSerialGuidAndInterface)
{
    AddCamera(10, simcam::Sdk::FlyCapture2);
    AddCamera(20, simcam::Sdk::Spinnaker);
    simcam::CameraSpec gige = Spec(30, simcam::Sdk::Both);
    gige.interfaceType = simcam::InterfaceType::GigE;
    simcam::Bus::Instance().Add(gige);

    BusManager bus;
    unsigned int count = 0;
    ASSERT_EQ(bus.GetNumOfCameras(&count), ERROR_OK);
    ASSERT_EQ(count, 2u);
    // Of the three cameras, 20 is only visible to the other SDK, so the manager counts two and
    // serial 30 moves up to index 1.
    const std::pair<unsigned int, InterfaceType> expected[] = {{10, INTERFACE_USB3}, {30, INTERFACE_GIGE}};
    for (unsigned int index = 0; index < count; ++index) {
        unsigned int serial = 0;
        PGRGuid guid;
        InterfaceType type = INTERFACE_UNKNOWN;
        ASSERT_EQ(bus.GetCameraSerialNumberFromIndex(index, &serial), ERROR_OK);
        ASSERT_EQ(bus.GetCameraFromIndex(index, &guid), ERROR_OK);
        ASSERT_EQ(bus.GetInterfaceTypeFromGuid(&guid, &type), ERROR_OK);
        EXPECT_EQ(serial, expected[index].first);
        EXPECT_EQ(type, expected[index].second);
    }
    unsigned int serial = 0;
    // With two cameras the valid indices are 0 and 1, so 2 is the first one outside.
    EXPECT_EQ(bus.GetCameraSerialNumberFromIndex(2, &serial), ERROR_INVALID_PARAMETER);
    simcam::Bus::Instance().FailNextListings(1);
    EXPECT_EQ(bus.GetNumOfCameras(&count), ERROR_FAILED);
    EXPECT_STRNE(bus.GetNumOfCameras(&count).GetDescription(), "");

    // The manager hands out no guid for camera 20, so one is put together by hand with the serial
    // in its first word. Connecting must not reach the camera that way either.
    PGRGuid spinnakerOnly;
    spinnakerOnly.value[0] = 20;
    Camera camera;
    EXPECT_EQ(camera.Connect(&spinnakerOnly), ERROR_NOT_FOUND);
}

// One call of the layer and the lines it must add to the camera's write log.
struct CallCase {
    const char* name;
    std::function<Error(Camera&)> call;
    // The comparison is exact in content and order; an empty list means that the call must write
    // nothing.
    std::vector<std::string> log;
    // Cases that expect success leave this out.
    ErrorType result = ERROR_OK;
};

TEST_F(FlyCapture2CameraTest, CallsReachTheSimulatedCameraAsTheWriteLogShows)
{
    // The cases run in order on one connected camera, and only its log is cleared in between.
    // Settings made by one case are still in force for the next, which matters when a case is
    // added or moved.
    const std::vector<CallCase> cases = {
        {"absolute shutter",
         [](Camera& c) {
             Property p;
             p.type = SHUTTER;
             p.onOff = true;
             p.absControl = true;
             // With absControl on, the value logged is this one, and the integer fields are not
             // used.
             p.absValue = 5.5f;
             return c.SetProperty(&p);
         },
         {"SetFeature Shutter value=5.5 on=1 auto=0 abs=1"}},
        {"integer brightness truncated by the caller",
         [](Camera& c) {
             Property p;
             p.type = BRIGHTNESS;
             // Without absControl the integer value is what reaches the camera, logged with abs=0.
             p.valueA = 3;
             p.onOff = true;
             return c.SetProperty(&p);
         },
         {"SetFeature Brightness value=3 on=1 auto=0 abs=0"}},
        {"property the camera lacks",
         [](Camera& c) {
             Property p;
             // A property number that the camera does not offer must be refused before anything is
             // written.
             p.type = static_cast<PropertyType>(5);
             return c.SetProperty(&p);
         },
         {},
         ERROR_INVALID_PARAMETER},
        {"external trigger mode 14",
         [](Camera& c) {
             TriggerMode t;
             t.onOff = true;
             t.polarity = 1;
             t.mode = 14;
             return c.SetTriggerMode(&t);
         },
         {"SetTrigger on=1 mode=14 source=0 polarity=1 parameter=0"}},
        {"pin 1 as output",
         [](Camera& c) { return c.SetGPIOPinDirection(1, 1); },
         {"SetFeature GPIO1:Direction value=1 on=1 auto=0 abs=0"}},
        {"strobe of source 1",
         [](Camera& c) {
             // One strobe call becomes three feature writes, in the order polarity, delay,
             // duration. The source number goes into the feature names, and the delay and duration
             // that are not set here arrive as 0.
             StrobeControl s;
             s.source = 1;
             s.onOff = true;
             s.polarity = 1;
             return c.SetStrobe(&s);
         },
         {"SetFeature Strobe1:Polarity value=1 on=1 auto=0 abs=1", "SetFeature Strobe1:Delay value=0 on=1 auto=0 abs=1",
          "SetFeature Strobe1:Duration value=0 on=1 auto=0 abs=1"}},
        {"embedded frame counter",
         [](Camera& c) {
             EmbeddedImageInfo info;
             Error e = c.GetEmbeddedImageInfo(&info);
             // Switches the counter on only if the camera reports that it has one; without it the
             // expected log line would be missing.
             info.frameCounter.onOff = info.frameCounter.available;
             return e != ERROR_OK ? e : c.SetEmbeddedImageInfo(&info);
         },
         {"SetEmbeddedFrameCounter on=1"}},
        {"embedded time stamp the camera cannot embed",
         [](Camera& c) {
             EmbeddedImageInfo info;
             // The request is refused as a whole: not even a line for the frame counter appears in
             // the log.
             info.timestamp.onOff = true;
             return c.SetEmbeddedImageInfo(&info);
         },
         {},
         ERROR_NOT_IMPLEMENTED},
        {"Format7 region",
         [](Camera& c) {
             Format7ImageSettings s;
             s.mode = MODE_7;
             s.offsetX = 8;
             s.offsetY = 4;
             s.width = 16;
             s.height = 8;
             s.pixelFormat = PIXEL_FORMAT_RAW12;
             bool valid = false;
             Format7PacketInfo packet;
             // Validation comes first because it supplies the packet size that the configuration
             // call takes.
             Error e = c.ValidateFormat7Settings(&s, &valid, &packet);
             return e != ERROR_OK ? e : c.SetFormat7Configuration(&s, packet.recommendedBytesPerPacket);
         },
         {"SetImageFormat 8,4 16x8 12bit"}},
        {"Format7 region outside the sensor",
         [](Camera& c) {
             Format7ImageSettings s;
             // Offset 60 plus width 16 ends at column 76, beyond the 64 columns of the simulated
             // sensor.
             s.offsetX = 60;
             s.width = 16;
             s.height = 8;
             return c.SetFormat7Configuration(&s, Camera::kRecommendedPacketBytes);
         },
         {},
         ERROR_INVALID_PARAMETER},
        {"single register", [](Camera& c) { return c.WriteRegister(0x1234, 0xCAFE); }, {"WriteRegister 0x1234 0xcafe"}},
        {"register block",
         [](Camera& c) {
             // Each word is sent with its lowest byte first: 0x04030201 becomes 1:2:3:4, and 5
             // becomes 5:0:0:0.
             const unsigned int words[2] = {0x04030201u, 0x00000005u};
             // The full address is split into a high and a low part. The log shows only what
             // remains above the base 0xF0F00000, here 0x40.
             return c.WriteRegisterBlock(0xFFFF, 0xF0F00000u + 0x40, words, 2);
         },
         {"WriteBlock 0x40 1:2:3:4:5:0:0:0"}},
        {"register block outside the register space",
         [](Camera& c) {
             const unsigned int word = 0;
             // The low part is the address that the case before could write to, so the high part
             // 0x0001 alone is what puts it outside.
             return c.WriteRegisterBlock(0x0001, 0xF0F00040u, &word, 1);
         },
         {},
         ERROR_INVALID_PARAMETER},
    };
    AddCamera(42);
    Camera camera;
    ConnectTo(camera, 42);
    auto simulated = simcam::Bus::Instance().Find(42);
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so a log line can only come from the call under test. The trace
        // adds the case's name to a failure message.
        simulated->ClearWriteLog();
        const Error error = c.call(camera);
        EXPECT_EQ(error.GetType(), c.result) << error.GetDescription();
        EXPECT_EQ(simulated->WriteLog(), c.log);
    }
}

TEST_F(FlyCapture2CameraTest, ReadsGiveBackWhatWasWritten)
{
    AddCamera(42);
    Camera camera;
    ConnectTo(camera, 42);

    Property gain;
    gain.type = GAIN;
    gain.absControl = true;
    gain.onOff = true;
    gain.absValue = 2.25f;
    ASSERT_EQ(camera.SetProperty(&gain), ERROR_OK);
    // A fresh object with only its type set, so the values checked below must have come from the
    // camera and not from the write.
    Property read;
    read.type = GAIN;
    ASSERT_EQ(camera.GetProperty(&read), ERROR_OK);
    EXPECT_TRUE(read.present && read.onOff && read.absControl);
    EXPECT_FLOAT_EQ(read.absValue, 2.25f);

    StrobeControl strobe;
    strobe.source = 1;
    strobe.onOff = true;
    strobe.delay = 0.5f;
    ASSERT_EQ(camera.SetStrobe(&strobe), ERROR_OK);
    // Again a new object: the source selects which strobe is read, and the rest is filled in by
    // the call.
    StrobeControl strobeRead;
    strobeRead.source = 1;
    ASSERT_EQ(camera.GetStrobe(&strobeRead), ERROR_OK);
    EXPECT_TRUE(strobeRead.onOff);
    EXPECT_FLOAT_EQ(strobeRead.delay, 0.5f);

    unsigned int value = 0;
    ASSERT_EQ(camera.WriteRegister(0x20, 0x01020304u), ERROR_OK);
    ASSERT_EQ(camera.ReadRegister(0x20, &value), ERROR_OK);
    EXPECT_EQ(value, 0x01020304u);
    unsigned int block[1] = {0};
    // Reads the register at 0x20 by its full address. That it gives the same word shows that
    // single and block access agree on address and byte order.
    ASSERT_EQ(camera.ReadRegisterBlock(0xFFFF, 0xF0F00020u, block, 1), ERROR_OK);
    EXPECT_EQ(block[0], 0x01020304u);

    CameraInfo info;
    ASSERT_EQ(camera.GetCameraInfo(&info), ERROR_OK);
    EXPECT_EQ(info.serialNumber, 42u);
    EXPECT_STREQ(info.modelName, "Grasshopper3 GS3-U3-23S6M");
    EXPECT_EQ(info.interfaceType, INTERFACE_USB3);

    Format7Info format7;
    // The mode is an input of the query; the remaining fields are answers.
    format7.mode = MODE_1;
    bool supported = false;
    ASSERT_EQ(camera.GetFormat7Info(&format7, &supported), ERROR_OK);
    EXPECT_TRUE(supported);
    EXPECT_EQ(format7.maxWidth, 64u);
    EXPECT_NE(format7.pixelFormatBitField & PIXEL_FORMAT_RAW12, 0u);
    EXPECT_NE(format7.pixelFormatBitField & PIXEL_FORMAT_RAW8, 0u);
    EXPECT_EQ(format7.pixelFormatBitField & PIXEL_FORMAT_RGB8, 0u);
}

TEST_F(FlyCapture2CameraTest, CallsFailWithTheirErrorsWhenNotConnectedOrInjected)
{
    auto simulated = AddCamera(42);
    Camera camera;
    unsigned int value = 0;
    EXPECT_EQ(camera.ReadRegister(0, &value), ERROR_NOT_CONNECTED);
    EXPECT_FALSE(camera.IsConnected());
    ConnectTo(camera, 42);
    EXPECT_TRUE(camera.IsConnected());

    // Only the next read fails; the one after it succeeds, so an injected failure does not break
    // the connection.
    simulated->FailNext(simcam::Operation::ReadRegister);
    const Error failed = camera.ReadRegister(0, &value);
    EXPECT_EQ(failed, ERROR_FAILED);
    EXPECT_STREQ(failed.GetDescription(), "Simulated failure of ReadRegister");
    EXPECT_EQ(camera.ReadRegister(0, &value), ERROR_OK);

    // Taking the camera off the bus ends the connection without any call on the camera object.
    // Writes then answer as if unconnected, while Disconnect still succeeds and can be called for
    // cleaning up.
    simcam::Bus::Instance().Remove(42);
    EXPECT_FALSE(camera.IsConnected());
    EXPECT_EQ(camera.WriteRegister(0, 1), ERROR_NOT_CONNECTED);
    EXPECT_EQ(camera.Disconnect(), ERROR_OK);
}

TEST_F(FlyCapture2CameraTest, GigECameraTakesRegionAndFormatFromItsImageSettings)
{
    simcam::CameraSpec spec = Spec(50);
    spec.interfaceType = simcam::InterfaceType::GigE;
    auto simulated = simcam::Bus::Instance().Add(spec);
    GigECamera camera;
    ConnectTo(camera, 50);
    GigEImageSettings settings;
    settings.offsetX = 4;
    // The vertical offset is not set and reaches the camera as 0, hence "4,0" in the log.
    settings.width = 32;
    settings.height = 16;
    settings.pixelFormat = PIXEL_FORMAT_MONO8;
    ASSERT_EQ(camera.SetGigEImageSettings(&settings), ERROR_OK);
    settings.pixelFormat = PIXEL_FORMAT_RGB8;
    // The refused format must leave no trace: the log still holds only the line of the first call.
    EXPECT_EQ(camera.SetGigEImageSettings(&settings), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(simulated->WriteLog(), std::vector<std::string>{"SetImageFormat 4,0 32x16 8bit"});
}

TEST_F(FlyCapture2CameraTest, RetrievedImagesCarryFormatPixelsAndTheEmbeddedFrameCounter)
{
    auto simulated = AddCamera(42);
    Camera camera;
    ConnectTo(camera, 42);
    Format7ImageSettings settings;
    settings.width = 16;
    settings.height = 4;
    settings.pixelFormat = PIXEL_FORMAT_MONO8;
    ASSERT_EQ(camera.SetFormat7Configuration(&settings, Camera::kRecommendedPacketBytes), ERROR_OK);
    EmbeddedImageInfo info;
    info.frameCounter.onOff = true;
    ASSERT_EQ(camera.SetEmbeddedImageInfo(&info), ERROR_OK);
    TriggerMode trigger;
    // With the trigger on, frames come when the test asks for them, which makes their number and
    // the timeout further down predictable.
    trigger.onOff = true;
    ASSERT_EQ(camera.SetTriggerMode(&trigger), ERROR_OK);

    ASSERT_EQ(camera.StartCapture(), ERROR_OK);
    // The second start is refused, and the running capture goes on undisturbed.
    EXPECT_EQ(camera.StartCapture(), ERROR_CAPTURE_ALREADY_STARTED);
    // Spoils the first of the two frames triggered next, so the first retrieval fails and the
    // second gives a whole image.
    simulated->MakeFramesIncomplete(1);
    simulated->TriggerFrames(2);
    Image image;
    EXPECT_EQ(camera.RetrieveBuffer(&image), ERROR_IMAGE_INCOMPLETE);
    ASSERT_EQ(camera.RetrieveBuffer(&image), ERROR_OK);
    EXPECT_EQ(image.GetPixelFormat(), PIXEL_FORMAT_MONO8);
    EXPECT_EQ(image.GetCols(), 16u);
    EXPECT_EQ(image.GetRows(), 4u);
    // The counter starts at 0 and the incomplete frame used that number, so the first complete
    // image carries 1.
    EXPECT_EQ(image.GetMetadata().embeddedFrameCounter, 1u);
    // Rebuilds the expected pixels with the simulation's own pattern for frame 1 of this region
    // and format; a wrong region, order or frame would give other bytes.
    simcam::FrameRequest request{1, simcam::Region{0, 0, 16, 4}, simcam::PixelFormat::Mono8};
    EXPECT_EQ(std::vector<std::uint8_t>(image.GetData(), image.GetData() + image.GetDataSize()),
              simcam::RampFrame(request));

    // Both frames have been taken, so the next retrieval has to wait; the short limit keeps that
    // wait to a millisecond.
    camera.SetGrabTimeout(milliseconds(1));
    EXPECT_EQ(camera.RetrieveBuffer(&image), ERROR_TIMEOUT);
    ASSERT_EQ(camera.StopCapture(), ERROR_OK);
    EXPECT_EQ(camera.RetrieveBuffer(&image), ERROR_CAPTURE_NOT_STARTED);
}

// Shared between the capture thread, which fills it, and the test, which reads it: hence the
// atomic counter and the promise that carries the first image across.
struct CallbackRecord {
    std::atomic<unsigned> calls{0};
    std::promise<Image> first;
};

void RecordImage(Image* image, const void* data)
{
    // The callback type passes its data as const. The test hands in a record that is not const, so
    // casting that away is allowed.
    auto* record = static_cast<CallbackRecord*>(const_cast<void*>(data));
    Image copy;
    // The promise gets its own copy of the pixels, which does not depend on the image after the
    // callback has returned.
    copy.DeepCopy(image);
    // The increment gives the old count, so only the first call sets the promise; setting it twice
    // would throw on the capture thread.
    if (record->calls++ == 0)
        record->first.set_value(copy);
}

TEST_F(FlyCapture2CameraTest, ImageCallbackGetsEveryCompleteImageOnTheCaptureThread)
{
    auto simulated = AddCamera(42);
    // Declared outside the block so that it outlives the camera object, whose capture writes into
    // it.
    CallbackRecord record;
    {
        Camera camera;
        ConnectTo(camera, 42);
        TriggerMode trigger;
        trigger.onOff = true;
        ASSERT_EQ(camera.SetTriggerMode(&trigger), ERROR_OK);
        ASSERT_EQ(camera.StartCapture(RecordImage, &record), ERROR_OK);
        simulated->MakeFramesIncomplete(1);
        std::promise<void> done;
        // Three frames are triggered and the first is incomplete, so two callbacks are expected.
        // The function given here signals the test through the promise.
        simulated->TriggerFrames(3, [&done] { done.set_value(); });
        // The wait has a limit, so a capture that stalls fails the test instead of hanging it.
        ASSERT_EQ(done.get_future().wait_for(milliseconds(5000)), std::future_status::ready);
        // Destroying the camera object stops its capture and disconnects.
    }
    EXPECT_FALSE(simulated->Capturing());
    EXPECT_FALSE(simulated->Connected());
    // Read after the camera object is gone and its capture has stopped, so the count can no longer
    // change.
    EXPECT_EQ(record.calls.load(), 2u);
    const Image first = record.first.get_future().get();
    // No format was configured in this test, so the image has the camera's initial one: 8-bit raw
    // at the full width of 64.
    EXPECT_EQ(first.GetPixelFormat(), PIXEL_FORMAT_RAW8);
    EXPECT_EQ(first.GetCols(), 64u);
}

} // namespace
