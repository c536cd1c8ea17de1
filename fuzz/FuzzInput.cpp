/*
 * Gives fuzz input a place on disk: each object makes its own uniquely named temporary folder,
 * into which bytes are written as files. One type deletes its folder when destroyed; the other
 * makes it the process's working directory.
 */
#include "FuzzInput.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <boost/filesystem/operations.hpp>

namespace qorfuzz {

namespace {

boost::filesystem::path NewTemporaryFolder()
{
    const boost::filesystem::path folder =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qor-fuzz-%%%%-%%%%-%%%%");
    boost::filesystem::create_directories(folder);
    return folder;
}

void WriteBytes(const boost::filesystem::path& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

} // namespace

// file_ is built from folder_, so folder_ must stay declared first in the class.
InputFile::InputFile(const std::uint8_t* data, std::size_t size, const std::string& name)
    : folder_(NewTemporaryFolder()), file_(folder_ / name)
{
    WriteBytes(file_, data, size);
}

InputFile::~InputFile()
{
    boost::system::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    boost::filesystem::remove_all(folder_, ignored);
}

PrivateWorkingDirectory::PrivateWorkingDirectory() : folder_(NewTemporaryFolder())
{
    if (chdir(folder_.c_str()) != 0)
        std::abort();
}

void PrivateWorkingDirectory::WriteFile(const std::string& name, const std::uint8_t* data, std::size_t size) const
{
    WriteBytes(folder_ / name, data, size);
}

} // namespace qorfuzz
