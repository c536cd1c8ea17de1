#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Spinnaker.h"
#include "simcam/Bus.h"
#include "simcam/Camera.h"

// A Spinnaker-type simulated camera alone on the bus (64 x 48, GigE) and its handle from the system.
class SpinnakerTestCamera : public ::testing::Test {
protected:
    static constexpr std::uint32_t kSerial = 4100221;

    void SetUp() override
    {
        simcam::CameraSpec spec;
        spec.serial = kSerial;
        spec.model = "Simulated GigE Mono";
        spec.sdk = simcam::Sdk::Spinnaker;
        spec.interfaceType = simcam::InterfaceType::GigE;
        spec.sensorWidth = 64;
        spec.sensorHeight = 48;
        AdjustSpec(spec);
        simcam::Bus::Instance().Clear();
        simulated = simcam::Bus::Instance().Add(spec);
        system = Spinnaker::System::GetInstance();
        camera = system->GetCameras().GetBySerial(std::to_string(kSerial));
        ASSERT_TRUE(camera.IsValid());
    }

    void TearDown() override
    {
        camera = nullptr;
        simcam::Bus::Instance().Clear();
    }

    virtual void AdjustSpec(simcam::CameraSpec&) {}

    bool Logged(const std::string& line) const
    {
        const auto log = simulated->WriteLog();
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    Spinnaker::GenApi::INode* Node(const char* name) const { return camera->GetNodeMap().GetNode(name); }

    // Trigger on, so frames come only when the test triggers them.
    void BeginTriggered()
    {
        camera->Init();
        Spinnaker::GenApi::CEnumerationPtr(Node(simcam::feature::TriggerMode))->SetIntValue(1);
        camera->BeginAcquisition();
    }

    std::shared_ptr<simcam::Camera> simulated;
    Spinnaker::SystemPtr system;
    Spinnaker::CameraPtr camera;
};

// The error code an expression throws, or SPINNAKER_ERR_SUCCESS when it throws nothing.
template <class Action> Spinnaker::Error ErrorOf(Action action)
{
    try {
        action();
    } catch (const Spinnaker::Exception& e) {
        return e.GetError();
    }
    return Spinnaker::SPINNAKER_ERR_SUCCESS;
}
