#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "ScriptedCamera.h"
#include "settings/ExpectError.h"

namespace qortest {

// Threads of this process, from /proc.
inline int ThreadCount()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

// A scripted camera for every test; when the test has released its grabbers, the camera goes
// too, and no thread of the test may be left.
class GrabberFixture : public ModeTableReset {
protected:
    void SetUp() override
    {
        ModeTableReset::SetUp();
        threadsBefore_ = ThreadCount();
        camera = std::make_shared<ScriptedCamera>();
    }
    void TearDown() override
    {
        camera.reset();
        EXPECT_EQ(ThreadCount(), threadsBefore_) << "a thread was left behind";
        ModeTableReset::TearDown();
    }

    std::shared_ptr<ScriptedCamera> camera;

private:
    int threadsBefore_ = 0;
};

} // namespace qortest
