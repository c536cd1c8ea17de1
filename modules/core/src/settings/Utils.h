#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/chrono.hpp>
#include <boost/filesystem/path.hpp>

#include "qor/Export.h"

namespace qor {
namespace utils {

using Clock = boost::chrono::steady_clock;
using Seconds = boost::chrono::duration<double>;

// The folder the sensor software is installed in: "/usr/share/tessaron" unless the environment
// variable QOR_INSTALL_DIR names another, or SetInstallFolder replaced it.
QOR_API boost::filesystem::path InstallFolder();
// Replaces the install folder for this process; an empty path restores the default lookup.
QOR_API void SetInstallFolder(const boost::filesystem::path& folder);

QOR_API Clock::time_point ClockNow();
// Seconds times 1000, truncated toward zero.
QOR_API std::int64_t ToMillisec(Seconds elapsed);
// label, separator, whole microseconds[, separator, "microsec"], line end.
QOR_API void PrintElapsedTime(std::ostream& stream, const std::string& label, Seconds elapsed,
                              const std::string& separator, bool withUnit);
QOR_API void PrintElapsedTime(const std::string& label, Seconds elapsed);

// <install folder>/sensorDB/<serial>/sensordatabase.bin; create makes the serial's folder.
QOR_API boost::filesystem::path ConstructSDBPath(std::uint32_t serial, bool create);
QOR_API bool IsSDBExists(std::uint32_t serial);
// The per-serial database path, or ExceptionImpl code 13 naming it when it does not exist.
QOR_API boost::filesystem::path GetSDBPath(std::uint32_t serial);

} // namespace utils
} // namespace qor
