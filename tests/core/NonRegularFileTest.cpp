// Every reader that opens a file by name answers a directory or a device the way it answers a
// missing file: none of them has a length to read by, and reading one as a file either fails on
// the way or never ends.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>

#include "core/ExceptionImpl.h"
#include "core/FrameCVImpl.h"
#include "core/HdrImageStackImpl.h"
#include "core/ImageStackImpl.h"
#include "reconstruction/GrayCode.h"
#include "reconstruction/PointCloudImpl.h"
#include "settings/ScopedWorkingDirectory.h"
#include "settings/SensorSettingsImpl.h"
#include "support/TempDir.h"

namespace {

namespace fs = boost::filesystem;

// What a reader answered, with the path it was given written as <path>.
using Reader = std::function<std::string(const std::string& path)>;

// Turns each way a reader can answer, a returned text or a thrown message, into one string, so
// that readers which throw and readers which return a code go through the same comparison.
// Exceptions not derived from std::exception pass through.
std::string Outcome(const Reader& reader, const std::string& path)
{
    try {
        return reader(path);
    } catch (const std::exception& e) {
        return boost::replace_all_copy(std::string(e.what()), path, "<path>");
    }
}

// The format is captured by value because the returned reader outlives this call. Each run loads
// into a new cloud, so nothing carries over from one attempt to the next.
Reader CloudReader(qor::PointCloudFormat format)
{
    return [format](const std::string& path) {
        qor::PointCloudImpl(0, 0, nullptr, false).Load(path, format);
        return std::string("loaded");
    };
}

// Load reports through its return value here, so the number becomes part of the outcome, and a
// different code for a directory counts as a mismatch. Settings are made anew for each run, with
// the checksum switch set before loading.
Reader DatabaseReader(bool check, bool withXml)
{
    return [check, withXml](const std::string& path) {
        qor::SensorSettingsImpl settings;
        settings.SensorDatabase()->setCheckCRC(check);
        return "code " + std::to_string(settings.SensorDatabase()->Load(path, withXml));
    };
}

} // namespace

TEST(NonRegularFiles, EveryReaderAnswersDirectoriesAndDevicesLikeAMissingFile)
{
    // The names carry the extension or fixed file name that goes with each reader. To cover
    // another reader, add a row whose lambda builds its own object and returns a text.
    const struct {
        const char* reader;
        const char* name;
        Reader read;
    } table[] = {
        {"stack", "s.stack",
         [](const std::string& path) {
             qor::ImageStackImpl().Load(path);
             return std::string("loaded");
         }},
        {"multi-exposure stack", "m.hdrstack",
         [](const std::string& path) {
             qor::HdrImageStackImpl().Load(path);
             return std::string("loaded");
         }},
        {"PCM", "c.pcm", CloudReader(qor::PCM)},
        {"ASC", "c.asc", CloudReader(qor::ASC)},
        {"BIN", "c.bin", CloudReader(qor::BIN)},
        {"SD2", "c.sd2", CloudReader(qor::SD2)},
        {"sensor database", "SDB_QXRT408_1.bin", DatabaseReader(false, false)},
        {"checked sensor database", "SDB_QXRT408_2.bin", DatabaseReader(true, false)},
        {"sensor database with settings", "SDB_QXRT408_3.bin", DatabaseReader(false, true)},
        {"settings file", "Sensorparameters.xml",
         [](const std::string& path) {
             qor::SensorSettingsImpl().Load(path);
             return std::string("loaded");
         }},
        {"frame image", "f.png",
         [](const std::string& path) {
             qor::FrameCVImpl().Load(path);
             return std::string("loaded");
         }},
        {"offset.txt", "offset.txt",
         [](const std::string& path) {
             // loadOffset takes no path and looks in the working directory, so the folder of the
             // test path has to be current until the call returns.
             const qortest::ScopedWorkingDirectory here(fs::path(path).parent_path());
             int offset = 7;
             return std::to_string(qor::loadOffset(offset)) + " " + std::to_string(offset);
         }},
    };
    qortest::TempDir dir;
    for (const auto& row : table) {
        const std::string path = dir.file(row.name);
        // The reference answer is taken first, while nothing exists at the path. The directory and
        // the link then take that same path in turn, so each must be removed before the next is
        // created, and the last before the following row.
        const std::string missing = Outcome(row.read, path);
        fs::create_directory(path);
        EXPECT_EQ(Outcome(row.read, path), missing) << row.reader << " given a directory";
        fs::remove(path);
        // A link gives the device a name with the expected extension. Removing it later deletes
        // the link and leaves the device alone.
        fs::create_symlink("/dev/null", path);
        EXPECT_EQ(Outcome(row.read, path), missing) << row.reader << " given a device";
        fs::remove(path);
    }
}
