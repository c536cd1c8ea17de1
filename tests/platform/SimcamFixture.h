/*
 * Base for the simulated camera tests: it empties the shared bus around each test and builds small
 * camera descriptions with default values.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "simcam/Bus.h"

// Every test starts and ends with an empty simulated camera bus.
class SimcamFixture : public ::testing::Test {
protected:
    // A fixture that overrides this must call it before adding cameras.
    void SetUp() override { simcam::Bus::Instance().Clear(); }
    void TearDown() override { simcam::Bus::Instance().Clear(); }

    static simcam::CameraSpec Spec(std::uint32_t serial, simcam::Sdk sdk = simcam::Sdk::FlyCapture2)
    {
        simcam::CameraSpec spec;
        spec.serial = serial;
        spec.model = "Grasshopper3 GS3-U3-23S6M";
        spec.sdk = sdk;
        spec.sensorWidth = 64;
        spec.sensorHeight = 32;
        return spec;
    }

    // The serial must not be on the bus already, or Add throws.
    static std::shared_ptr<simcam::Camera> AddCamera(std::uint32_t serial, simcam::Sdk sdk = simcam::Sdk::FlyCapture2)
    {
        return simcam::Bus::Instance().Add(Spec(serial, sdk));
    }
};
