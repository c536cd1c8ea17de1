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

} // namespace qor
