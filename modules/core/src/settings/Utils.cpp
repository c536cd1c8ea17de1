/*
 * Resolves the install folder, builds the per-serial sensor database path beneath it and formats
 * elapsed times. The database functions all go through ConstructSDBPath, which asks InstallFolder
 * anew on each call, so replacing the folder affects later lookups but not paths already returned.
 */
#include "settings/Utils.h"

#include <cstdlib>
#include <iostream>
#include <mutex>

#include <boost/filesystem/operations.hpp>
#include <boost/lexical_cast.hpp>

#include "core/ExceptionImpl.h"

namespace qor {
namespace utils {

namespace {

const char* const DEFAULT_INSTALL_FOLDER = "/usr/share/tessaron";
const char* const INSTALL_FOLDER_VARIABLE = "QOR_INSTALL_DIR";

// Guards installFolderOverride, which one thread may read in InstallFolder while another replaces
// it in SetInstallFolder.
std::mutex installFolderMutex;
boost::filesystem::path installFolderOverride;

} // namespace

boost::filesystem::path InstallFolder()
{
    {
        std::lock_guard<std::mutex> lock(installFolderMutex);
        if (!installFolderOverride.empty())
            return installFolderOverride;
    }
    const char* fromEnvironment = std::getenv(INSTALL_FOLDER_VARIABLE);
    // A variable set to an empty string counts as unset; otherwise the database paths would become
    // relative to the working directory.
    if (fromEnvironment != nullptr && *fromEnvironment != '\0')
        return fromEnvironment;
    return DEFAULT_INSTALL_FOLDER;
}

void SetInstallFolder(const boost::filesystem::path& folder)
{
    std::lock_guard<std::mutex> lock(installFolderMutex);
    installFolderOverride = folder;
}

Clock::time_point ClockNow()
{
    return Clock::now();
}

std::int64_t ToMillisec(Seconds elapsed)
{
    return static_cast<std::int64_t>(elapsed.count() * 1000.0);
}

void PrintElapsedTime(std::ostream& stream, const std::string& label, Seconds elapsed, const std::string& separator,
                      bool withUnit)
{
    // The cast drops the fraction: 0.25 s prints 250000, and less than one microsecond prints 0.
    stream << label << separator << static_cast<std::int64_t>(elapsed.count() * 1e6);
    if (withUnit)
        stream << separator << "microsec";
    stream << std::endl;
}

void PrintElapsedTime(const std::string& label, Seconds elapsed)
{
    PrintElapsedTime(std::cout, label, elapsed, "    ", true);
}

boost::filesystem::path ConstructSDBPath(std::uint32_t serial, bool create)
{
    boost::filesystem::path path = InstallFolder() / "sensorDB" / boost::lexical_cast<std::string>(serial);
    // Missing parents such as sensorDB are made too, but the database file itself is not.
    if (create && !boost::filesystem::exists(path))
        boost::filesystem::create_directories(path);
    return path / "sensordatabase.bin";
}

bool IsSDBExists(std::uint32_t serial)
{
    // Passing false keeps a mere query from creating folders.
    return boost::filesystem::exists(ConstructSDBPath(serial, false));
}

boost::filesystem::path GetSDBPath(std::uint32_t serial)
{
    boost::filesystem::path path = ConstructSDBPath(serial, false);
    if (!boost::filesystem::exists(path))
        throw ExceptionImpl(SensorDatabaseNotFound, path.string());
    return path;
}

} // namespace utils
} // namespace qor
