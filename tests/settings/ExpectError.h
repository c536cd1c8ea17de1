#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/ExceptionImpl.h"
#include "settings/DeviceModeHelper.h"

namespace qortest {

// Runs action and expects a library exception with that code and full text.
inline void ExpectError(const std::function<void()>& action, qor::ErrorType code, const std::string& text)
{
    try {
        action();
        ADD_FAILURE() << "no exception, expected: " << text;
    } catch (const qor::ExceptionImpl& e) {
        EXPECT_EQ(e.type(), code) << e.what();
        EXPECT_EQ(std::string(e.what()), text);
    }
}

inline std::string NotFound(const std::string& detail)
{
    return "The setting requested has not been found: " + detail;
}

// The error of a setting that exists but whose text is not of its kind ("an integer", ...).
inline std::string NotOfItsKind(const std::string& kind, const std::string& path, const std::string& text)
{
    return "The setting value is not " + kind + ": " + path + " = \"" + text + "\"";
}

// Every settings object hands its modes to the process-wide mode table; tests start and end
// with the built-in rows in force.
class ModeTableReset : public ::testing::Test {
protected:
    void SetUp() override { qor::DeviceModeHelper::SetCamSettingsLoaded(true); }
    void TearDown() override { qor::DeviceModeHelper::SetCamSettingsLoaded(true); }
};

} // namespace qortest
