/*
 * Checks the helpers in qor::utils for time values and for the path of a sensor database, which is
 * built from the install folder and a serial number. The install folder comes from an override, an
 * environment variable or a fixed system path, in that order. The first two are process-wide
 * state, so a fixture and a scope guard put them back after use.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "core/ExceptionImpl.h"
#include "settings/Utils.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using namespace qor::utils;

// The fraction is dropped, not rounded: 1.9999 s gives 1999. Below zero this moves upwards, so
// -0.0015 s gives -1, where rounding down would give -2.
TEST(Utils, ToMillisecTruncatesTowardZero)
{
    const struct {
        double seconds;
        std::int64_t milliseconds;
    } table[] = {{0.0005, 0}, {2.5, 2500}, {1.9999, 1999}, {-0.0015, -1}, {0.0, 0}};
    for (const auto& row : table)
        EXPECT_EQ(ToMillisec(Seconds(row.seconds)), row.milliseconds) << row.seconds;
}

TEST(Utils, ClockNowIsSteady)
{
    const auto first = ClockNow();
    EXPECT_LE(first, ClockNow());
}

TEST(Utils, PrintElapsedTimeWritesWholeMicroseconds)
{
    // 0.0123456 s are 12345.6 microseconds, printed as 12345. The separator follows the label and,
    // if the unit is wanted, the number too.
    std::ostringstream withUnit, without;
    PrintElapsedTime(withUnit, "Triangulation", Seconds(0.0123456), "    ", true);
    PrintElapsedTime(without, "GC", Seconds(1.5), ";", false);
    EXPECT_EQ(withUnit.str(), "Triangulation    12345    microsec\n");
    EXPECT_EQ(without.str(), "GC;1500000\n");
}

class SensorDatabasePath : public ::testing::Test {
protected:
    void SetUp() override { SetInstallFolder(dir.path()); }
    void TearDown() override { SetInstallFolder(fs::path()); }
    qortest::TempDir dir;
};

// Sets or unsets QOR_INSTALL_DIR for one test and restores what the process had.
class ScopedInstallVariable {
public:
    explicit ScopedInstallVariable(const char* value)
    {
        if (const char* before = std::getenv(kName)) {
            // The value is copied at once, because the pointer from getenv may not survive the
            // setenv that follows.
            before_ = before;
            hadValue_ = true;
        }
        Apply(value);
    }
    ~ScopedInstallVariable() { Apply(hadValue_ ? before_.c_str() : nullptr); }

private:
    static void Apply(const char* value)
    {
        if (value != nullptr)
            setenv(kName, value, 1);
        else
            unsetenv(kName);
    }
    static constexpr const char* kName = "QOR_INSTALL_DIR";
    std::string before_;
    // Tells a variable that was unset from one that was set to an empty text, so the destructor
    // can restore either.
    bool hadValue_ = false;
};

TEST_F(SensorDatabasePath, InstallFolderFromOverrideThenEnvironmentThenTheSystemOne)
{
    const fs::path fromEnvironment = dir.path() / "env";
    // Removes the override that the fixture has set; otherwise the environment would never be
    // consulted.
    SetInstallFolder(fs::path());
    {
        const ScopedInstallVariable unset(nullptr);
        EXPECT_EQ(InstallFolder(), fs::path("/usr/share/tessaron"));
    }
    {
        // An empty variable counts as an unset one.
        const ScopedInstallVariable empty("");
        EXPECT_EQ(InstallFolder(), fs::path("/usr/share/tessaron"));
    }
    const ScopedInstallVariable named(fromEnvironment.c_str());
    EXPECT_EQ(InstallFolder(), fromEnvironment);
    // The variable is still set here, so this shows that the override wins.
    SetInstallFolder(dir.path());
    EXPECT_EQ(InstallFolder(), dir.path());
}

TEST_F(SensorDatabasePath, PathIsSerialFolderAndFileAndCreatesOnlyWhenAsked)
{
    const fs::path path = ConstructSDBPath(7, false);
    EXPECT_EQ(path, dir.path() / "sensorDB" / "7" / "sensordatabase.bin");
    EXPECT_FALSE(fs::exists(dir.path() / "sensorDB"));
    EXPECT_FALSE(IsSDBExists(7));

    // Passing true creates the folders but not the file, so the database still does not exist.
    ConstructSDBPath(7, true);
    EXPECT_TRUE(fs::is_directory(dir.path() / "sensorDB" / "7"));
    EXPECT_FALSE(IsSDBExists(7));
}

TEST_F(SensorDatabasePath, GetSDBPathNamesTheMissingPathWithCode13)
{
    try {
        GetSDBPath(123456);
        FAIL() << "no exception";
    } catch (const qor::ExceptionImpl& error) {
        EXPECT_EQ(error.type(), qor::SensorDatabaseNotFound);
        EXPECT_EQ(std::string(error.what()),
                  "Cannot find sensor database: " + (dir.path() / "sensorDB/123456/sensordatabase.bin").string());
    }
    // The path is built with true so that its folder exists before the file is written into it.
    qortest::WriteFile(ConstructSDBPath(123456, true).string(), "db");
    EXPECT_TRUE(IsSDBExists(123456));
    EXPECT_EQ(GetSDBPath(123456), ConstructSDBPath(123456, false));
}
