#include <gtest/gtest.h>

#include <sstream>

#include <boost/filesystem/operations.hpp>

#include "core/ExceptionImpl.h"
#include "settings/Utils.h"
#include "support/TempDir.h"

namespace fs = boost::filesystem;
using namespace qor::utils;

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

TEST_F(SensorDatabasePath, DefaultInstallFolderIsTheSystemOne)
{
    SetInstallFolder(fs::path());
    if (std::getenv("QOR_INSTALL_DIR") == nullptr) {
        EXPECT_EQ(InstallFolder(), fs::path("/usr/share/tessaron"));
    }
}

TEST_F(SensorDatabasePath, PathIsSerialFolderAndFileAndCreatesOnlyWhenAsked)
{
    const fs::path path = ConstructSDBPath(7, false);
    EXPECT_EQ(path, dir.path() / "sensorDB" / "7" / "sensordatabase.bin");
    EXPECT_FALSE(fs::exists(dir.path() / "sensorDB"));
    EXPECT_FALSE(IsSDBExists(7));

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
    qortest::WriteFile(ConstructSDBPath(123456, true).string(), "db");
    EXPECT_TRUE(IsSDBExists(123456));
    EXPECT_EQ(GetSDBPath(123456), ConstructSDBPath(123456, false));
}
