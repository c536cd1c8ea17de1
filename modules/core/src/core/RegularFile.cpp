/*
 * Checks the file type before opening, so OpenRegularFile and, through it, ReadRegularFile never
 * open a path that failed the check.
 */
#include "core/RegularFile.h"

#include <filesystem>
#include <system_error>

namespace qor {

bool IsRegularFile(const std::string& path)
{
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

std::ifstream OpenRegularFile(const std::string& path, std::ios::openmode mode)
{
    std::ifstream in;
    if (IsRegularFile(path))
        in.open(path, mode | std::ios::in);
    else
        in.setstate(std::ios::failbit);
    return in;
}

std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes)
{
    std::ifstream in = OpenRegularFile(path);
    if (!in)
        return std::nullopt;
    std::string content;
    char chunk[64 * 1024];
    while (content.size() <= maxBytes && in.read(chunk, sizeof chunk).gcount() > 0)
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
    // A normal end of file also sets failbit, so only badbit counts as a read error.
    if (in.bad() || content.size() > maxBytes)
        return std::nullopt;
    return content;
}

} // namespace qor
