/*
 * Checks the C interface of opaque handles and integer codes: a call answers -1 on success and
 * another number on failure, and GetLastErrorDesc gives the text of the last failure that set one.
 * The kernel behind the handles is one per process, so the fixture terminates it before and after
 * each test; that also drops the handles the tests leave undestroyed. The parameterised checks
 * cover how arguments are refused, and the other tests cover record sizes, library failures,
 * ownership of returned buffers, the sensor database and restarting after Terminate.
 */
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Qor_c.h"
#include "qor/ISensorDB.h"
#include "settings/ScopedWorkingDirectory.h"
#include "sim/SensorDatabaseWriter.h"
#include "support/TempDir.h"

namespace {

// A null text becomes "<null>", since building a std::string from a null pointer is undefined, and
// a failed comparison then shows null and empty apart.
std::string LastText()
{
    const char* text = nullptr;
    GetLastErrorDesc(&text);
    return text ? text : "<null>";
}

// Every test starts and ends without kernel and handles.
class ObjectCApi : public testing::Test {
protected:
    // A fatal failure here makes the test framework skip the test body, so no test runs on top of
    // a kernel that would not terminate.
    void SetUp() override { ASSERT_EQ(::Terminate(), -1); }
    void TearDown() override { EXPECT_EQ(::Terminate(), -1); }

    // Uses EXPECT because the fatal ASSERT macros only work in functions returning void. After a
    // failed create the test therefore runs on with whatever handle it got.
    void* Make(int (*create)(void**))
    {
        void* handle = nullptr;
        EXPECT_EQ(create(&handle), -1);
        EXPECT_NE(handle, nullptr);
        return handle;
    }
};

TEST_F(ObjectCApi, FreshStateHasAnEmptyErrorText)
{
    EXPECT_EQ(LastText(), "");
    GetLastErrorDesc(nullptr); // ignored
}

// One row of the table below. The call gets a fresh frame and a fresh stack and picks what it
// needs; the name becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct Check {
    const char* name;
    std::function<int(void* frame, void* stack)> call;
    int code;
    const char* text;
};

class OwnChecks : public ObjectCApi, public testing::WithParamInterface<Check> {};

// Null pointers answer 101 before any lookup, unknown and wrong-kind handles 102.
TEST_P(OwnChecks, AnswerTheirCodeAndText)
{
    void* frame = Make(CreateFrame);
    void* stack = Make(CreateImageStack);
    EXPECT_EQ(GetParam().call(frame, stack), GetParam().code);
    EXPECT_EQ(LastText(), GetParam().text);
}

const char* const NULL_ARG = "Null pointer arg";
const char* const NOT_FOUND = "Object with specified id not found";
// Stands for a handle that no create call gave out. The checks expect it to be looked up and
// refused, not read through.
void* const UNKNOWN = reinterpret_cast<void*>(0x1000);

INSTANTIATE_TEST_SUITE_P(
    Calls, OwnChecks,
    testing::Values(Check{"DestroyNull", [](void*, void*) { return DestroyObject(nullptr); }, 101, NULL_ARG},
                    Check{"CreateWithoutOut", [](void*, void*) { return CreateFrame(nullptr); }, 101, NULL_ARG},
                    Check{"NullPathBeforeUnknownHandle", [](void*, void*) { return FrameSave(UNKNOWN, nullptr); }, 101,
                          NULL_ARG},
                    Check{"UnknownHandle", [](void*, void*) { return DestroyObject(UNKNOWN); }, 102, NOT_FOUND},
                    Check{"FrameAsStack",
                          [](void* frame, void*) {
                              // The record is offered with its full size, so the 102 can only come
                              // from the handle being of the wrong kind.
                              ImageStackParams params;
                              unsigned size = sizeof(params);
                              return ImageStackGetParams(frame, &params, &size);
                          },
                          102, NOT_FOUND},
                    Check{"StackAsSettings",
                          [](void*, void* stack) { return SettingsSet(stack, "Test:GenParam", "1"); }, 102, NOT_FOUND},
                    Check{"NullMaskIsLookedUp",
                          [](void*, void* stack) {
                              // Processor, stack, settings and output pointer are all good here,
                              // which leaves the null mask as the only cause of the 102: it counts
                              // as an unknown handle, not as a null argument.
                              void* processor = nullptr;
                              void* settings = nullptr;
                              void* cloud = nullptr;
                              CreatePointCloudProcessor(&processor);
                              CreateSensorSettings(&settings);
                              return PointCloudProcessorProcessWithMask(processor, stack, settings, nullptr, &cloud);
                          },
                          102, NOT_FOUND},
                    Check{"NullMaskAfterNullOut",
                          [](void*, void* stack) {
                              // Several arguments are wrong at once: an unknown processor, a stack
                              // passed as settings, a null mask and a null output. The 101 shows
                              // that the output pointer is checked before any of the handles.
                              return PointCloudProcessorProcessWithMask(UNKNOWN, stack, stack, nullptr, nullptr);
                          },
                          101, NULL_ARG}),
    [](const testing::TestParamInfo<Check>& info) { return info.param.name; });

TEST_F(ObjectCApi, FrameRecordNeedsItsMinimumSize)
{
    void* frame = Make(CreateFrame);
    ASSERT_EQ(DestroyObject(UNKNOWN), 102); // sets a text the size check keeps
    // Raw bytes with a known pattern let the test see exactly which bytes of the record the call
    // writes, padding included.
    unsigned char record[sizeof(FrameParams)];
    std::memset(record, 0xAB, sizeof(record));
    // The minimum is 28, so 27 is one byte short: the call must leave both the size and the record
    // as they were.
    unsigned size = FrameParams_MIN_SIZE - 1;
    EXPECT_EQ(FrameGetParams(frame, reinterpret_cast<FrameParams*>(record), &size), 103);
    EXPECT_EQ(size, 27u);
    for (unsigned char byte : record)
        ASSERT_EQ(byte, 0xAB);
    // Still the text of the failed destroy above: code 103 brings no text of its own.
    EXPECT_EQ(LastText(), NOT_FOUND);

    // The size goes in as the room offered and comes back as the record's size: 28 in, 32 out.
    size = FrameParams_MIN_SIZE;
    EXPECT_EQ(FrameGetParams(frame, reinterpret_cast<FrameParams*>(record), &size), -1);
    EXPECT_EQ(size, 32u);
    // The fields end at byte 28. A caller offering only the minimum has no room for bytes 28 to
    // 31, so writing them would run past its buffer.
    for (int i = 28; i < 32; ++i)
        EXPECT_EQ(record[i], 0xAB) << "padding written at " << i;
}

TEST_F(ObjectCApi, StackRecordWritesTheSixthFieldOnlyWhenItFits)
{
    void* stack = Make(CreateImageStack);
    // Five fields of four bytes make the minimum of 20, and the sixth ends at 24. A size of 19 is
    // refused and stays 19; 23 cannot hold the sixth field whole, so only five are written and 20
    // is reported; 24 takes all six.
    const struct {
        unsigned given, reported;
        bool sixth;
    } cases[] = {{19, 19, false}, {20, 20, false}, {23, 20, false}, {24, 24, true}};
    for (const auto& c : cases) {
        ImageStackParams params;
        std::memset(&params, 0xAB, sizeof(params));
        unsigned size = c.given;
        EXPECT_EQ(ImageStackGetParams(stack, &params, &size), c.given < 20 ? 103 : -1) << c.given;
        EXPECT_EQ(size, c.reported);
        // An unwritten field still holds the fill pattern, 0xABABABAB, while a written one is 0.
        EXPECT_EQ(params.reserved, c.sixth ? 0u : 0xABABABABu) << c.given;
        if (c.given >= 20) {
            EXPECT_EQ(params.frames, 0u);
        }
    }
    PointCloudParams cloud;
    unsigned size = PointCloudParams_MIN_SIZE - 1;
    EXPECT_EQ(PointCloudGetParams(Make(CreatePointCloud), &cloud, &size), 103);
}

TEST_F(ObjectCApi, LibraryFailuresAnswerTheirCodeAndText)
{
    void* settings = Make(CreateSensorSettings);
    // A recognisable value that is not null: had the pointer started as null, a call that cleared
    // it on failure would look the same as one that left it alone.
    char* value = reinterpret_cast<char*>(0x1);
    EXPECT_EQ(SettingsGet(settings, "No:Such", &value), 17);
    EXPECT_NE(LastText().find("The setting requested has not been found"), std::string::npos);
    EXPECT_EQ(value, reinterpret_cast<char*>(0x1));

    double xyz[3];
    // A new cloud has no points, so even index 0 is out of range.
    EXPECT_EQ(PointCloudGetPoint(Make(CreatePointCloud), 0, xyz), 3);
    EXPECT_FALSE(LastText().empty());

    void* frame = Make(CreateFrame);
    void* difference = nullptr;
    // Frames without an image cannot be subtracted, and the output handle has to stay null.
    EXPECT_EQ(FrameSubtract(frame, frame, &difference), 3);
    EXPECT_EQ(difference, nullptr);

    void* none = nullptr;
    EXPECT_EQ(ImageStackFrame(Make(CreateImageStack), 0, &none), 3);
}

TEST_F(ObjectCApi, PointCloudSaveWithAnUnknownFormatAnswersTheFormat)
{
    qortest::TempDir dir;
    void* cloud = Make(CreatePointCloud);
    for (const int format : {9, -1}) {
        const std::string path = dir.file("cloud" + std::to_string(format));
        EXPECT_EQ(PointCloudSave(cloud, path.c_str(), format), 3) << format;
        EXPECT_EQ(LastText(), "Unknown point cloud format " + std::to_string(format));
        // The refused save must not leave a file behind, not even an empty one.
        EXPECT_FALSE(std::ifstream(path).good());
    }
}

TEST_F(ObjectCApi, SettingsValuesComeInCallerOwnedBuffers)
{
    void* settings = Make(CreateSensorSettings);
    ASSERT_EQ(SettingsSet(settings, "Test:GenParam", "abc"), -1);
    char* value = nullptr;
    ASSERT_EQ(SettingsGet(settings, "Test:GenParam", &value), -1);
    EXPECT_STREQ(value, "abc");
    // The text is handed over in a buffer the caller releases with free, so each successful
    // SettingsGet needs its own.
    std::free(value);
    void* copy = nullptr;
    ASSERT_EQ(SettingsCopy(settings, &copy), -1);
    ASSERT_EQ(SettingsGet(copy, "Test:GenParam", &value), -1);
    EXPECT_STREQ(value, "abc");
    std::free(value);
}

// A missing or unreadable database answers the loader's code with a text; a good one -1.
TEST_F(ObjectCApi, DatabaseLoadsAnswerWhetherTheyLoaded)
{
    qortest::TempDir dir;
    void* settings = Make(CreateSensorSettings);
    void* database = nullptr;
    ASSERT_EQ(SettingsSensorDatabase(settings, &database), -1);
    // Asking twice must give the same handle: a settings object has one database, not a new one
    // per call.
    void* again = nullptr;
    ASSERT_EQ(SettingsSensorDatabase(settings, &again), -1);
    EXPECT_EQ(again, database);

    EXPECT_EQ(SensorDBLoadPath(database, dir.file("missing.bin").c_str()), -105);
    EXPECT_EQ(LastText(), "Cannot open the sensor database file");
    ASSERT_EQ(SettingsSet(settings, "Test:GenParam", "x"), -1);
    EXPECT_EQ(SensorDBLoad(database), -105); // no "SDB_..." file in the database directory

    const std::vector<std::uint8_t> bytes = sim::BuildSensorDatabase(sim::SimSensorDatabase());
    // Half of the bytes still make a file that can be opened, so the load gets past -105 and fails
    // on the checksum with -106.
    qortest::WriteFile(dir.file("short.bin"), std::string(bytes.begin(), bytes.begin() + bytes.size() / 2));
    EXPECT_EQ(SensorDBLoadPath(database, dir.file("short.bin").c_str()), -106);
    EXPECT_NE(LastText().find("checksum"), std::string::npos);

    // A checked load of a file from disk: no expected checksum is known, so none is compared.
    qortest::WriteFile(dir.file("good.bin"), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(SensorDBLoadPath(database, dir.file("good.bin").c_str()), -1);
    // The void pointer holds a qor::Instance pointer, so it has to be cast back to that type
    // first. Only then can dynamic_cast find the database interface; casting straight from void
    // could give a wrong address.
    EXPECT_TRUE(dynamic_cast<qor::ISensorDB*>(static_cast<qor::Instance*>(database))->Loaded());
}

// The database handle keeps its settings object alive: it refers back to it while loading.
TEST_F(ObjectCApi, DatabaseHandleOutlivesTheSettingsHandle)
{
    qortest::TempDir dir;
    sim::WriteSensorDatabase(dir.file("db.bin"), sim::SimSensorDatabase());
    void* settings = Make(CreateSensorSettings);
    void* database = nullptr;
    ASSERT_EQ(SettingsSensorDatabase(settings, &database), -1);
    ASSERT_EQ(SettingsDestroy(settings), -1);
    // The settings handle is gone for callers, yet the load below still works through the database
    // handle.
    EXPECT_EQ(SettingsSet(settings, "Test:GenParam", "1"), 102);
    EXPECT_EQ(SensorDBLoadPath(database, dir.file("db.bin").c_str()), -1);
    // Destroying does not check the kind, so the settings alias also releases a database handle.
    EXPECT_EQ(SettingsDestroy(database), -1);
    EXPECT_EQ(SensorDBLoad(database), 102);
}

TEST_F(ObjectCApi, MeasuringRangeFromTheDatabaseOrVolumeFile)
{
    qortest::TempDir dir;
    // The range call looks for volume.xml in the working directory, so the test moves into its own
    // folder. Declared after the folder, this object is destroyed first, before the folder goes.
    qortest::ScopedWorkingDirectory inside(dir.path());
    sim::WriteSensorDatabase(dir.file("db.bin"), sim::SimSensorDatabase());
    void* settings = Make(CreateSensorSettings);
    void* database = nullptr;
    ASSERT_EQ(SettingsSensorDatabase(settings, &database), -1);
    ASSERT_EQ(SensorDBLoadPath(database, dir.file("db.bin").c_str()), -1);
    double range[6];
    ASSERT_EQ(SensorDBGetMeasuringRange(database, range), -1);
    qor::Point3d min, max;
    dynamic_cast<qor::ISensorDB*>(static_cast<qor::Instance*>(database))->BoudingBox(min, max);
    // The range is laid out as a minimum and maximum per axis, x then y then z, while the database
    // gives two corner points.
    const double expected[6] = {min.x, max.x, min.y, max.y, min.z, max.z};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(range[i], expected[i]) << i;
    EXPECT_LT(range[4], range[5]);

    // A readable volume file takes the place of the database's range as a whole: min_z is no
    // number and reads as 0, and the absent elements are 0 too instead of keeping the database's
    // values.
    qortest::WriteFile("volume.xml", "<cube><min_x>-12.5</min_x><max_x>7</max_x><min_z>abc</min_z></cube>");
    ASSERT_EQ(SensorDBGetMeasuringRange(database, range), -1);
    const double fromFile[6] = {-12.5, 7.0, 0.0, 0.0, 0.0, 0.0};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(range[i], fromFile[i]) << i;

    // This file is not well-formed XML, so the call falls back to the database's range and still
    // succeeds.
    qortest::WriteFile("volume.xml", "<cube><min_x>");
    ASSERT_EQ(SensorDBGetMeasuringRange(database, range), -1);
    EXPECT_EQ(range[0], expected[0]);
}

TEST_F(ObjectCApi, TerminateDropsEveryHandleAndTheKernelComesBack)
{
    void* frame = Make(CreateFrame);
    // Leaves an error text behind, so that the empty text further down shows that Terminate clears
    // it.
    ASSERT_EQ(DestroyObject(UNKNOWN), 102);
    EXPECT_EQ(::Terminate(), -1);
    EXPECT_EQ(::Terminate(), -1);
    EXPECT_EQ(LastText(), "");
    // Done before the next create, because a new frame could be given the old one's address and
    // make this handle valid again.
    EXPECT_EQ(FrameDestroy(frame), 102);
    void* again = Make(CreateFrame);
    FrameParams params;
    unsigned size = sizeof(params);
    EXPECT_EQ(FrameGetParams(again, &params, &size), -1);
}

TEST_F(ObjectCApi, DestroyAliasesDoNotCheckTheKind)
{
    void* frame = Make(CreateFrame);
    // The settings alias really destroys the frame, which is why the matching alias then finds
    // nothing and answers 102.
    EXPECT_EQ(SettingsDestroy(frame), -1);
    EXPECT_EQ(FrameDestroy(frame), 102);
}

} // namespace
