/*
 * Lists simulated cameras through the Spinnaker system object and follows how long handles stay
 * valid. The simulated bus is the source: a test adds or removes cameras there, then asks the
 * system again and compares lists, handles and error codes.
 */
#include <gtest/gtest.h>

#include "platform/SpinnakerTestCamera.h"

using namespace Spinnaker;

using SpinnakerSystem = SpinnakerTestCamera;

TEST_F(SpinnakerSystem, ListsOneObjectPerCameraThatSdkSees)
{
    simcam::CameraSpec other;
    other.serial = kSerial + 1;
    other.model = "FlyCapture only";
    // A camera for the other SDK shares the bus but must not appear in the list.
    other.sdk = simcam::Sdk::FlyCapture2;
    simcam::Bus::Instance().Add(other);

    CameraList list = system->GetCameras();
    ASSERT_EQ(list.GetSize(), 1u);
    // Listing again returns the same camera object that SetUp fetched.
    EXPECT_EQ(list.GetByIndex(0).get(), camera.get());
    EXPECT_EQ(list[0]->GetUniqueID(), std::to_string(kSerial));
    EXPECT_FALSE(list.GetBySerial(std::to_string(kSerial + 1)).IsValid());
    EXPECT_EQ(ErrorOf([&] { list.GetByIndex(1); }), SPINNAKER_ERR_INVALID_PARAMETER);
    EXPECT_FALSE(system->UpdateCameras());
    // One listing fails, and the next one succeeds.
    simcam::Bus::Instance().FailNextListings(1);
    EXPECT_EQ(ErrorOf([&] { system->GetCameras(); }), SPINNAKER_ERR_IO);
    EXPECT_EQ(system->GetCameras(true, false).GetSize(), 1u);

    simcam::Bus::Instance().Remove(kSerial + 1);
    simcam::Bus::Instance().Remove(kSerial);
    EXPECT_TRUE(system->UpdateCameras());
    EXPECT_EQ(list.GetSize(), 1u) << "a list keeps what it listed";
    EXPECT_EQ(system->GetCameras().GetSize(), 0u);
    list.Clear();
    EXPECT_EQ(list.GetSize(), 0u);
}

TEST_F(SpinnakerSystem, CameraHandlesOutliveTheSystemInstance)
{
    system->ReleaseInstance();
    EXPECT_EQ(ErrorOf([&] { system->GetCameras(); }), SPINNAKER_ERR_INVALID_HANDLE);
    system = nullptr;

    camera->Init();
    Spinnaker::GenApi::CEnumerationPtr(camera->GetNodeMap().GetNode(simcam::feature::TriggerMode))->SetIntValue(1);
    camera->BeginAcquisition();
    simulated->TriggerFrames(1);
    ImagePtr image = camera->GetNextImage(1000);
    image->Release();

    SystemPtr next = System::GetInstance();
    EXPECT_EQ(next->GetCameras().GetBySerial(std::to_string(kSerial)).get(), camera.get());
    next->ReleaseInstance();

    // The last handle leaves the camera idle.
    camera = nullptr;
    // Neither EndAcquisition nor DeInit was called, so releasing the handle has to stop the
    // capture and undo Init.
    EXPECT_FALSE(simulated->Capturing());
    EXPECT_FALSE(simulated->Initialised());
}
