/*
 * Gives tests a uniquely named temporary directory that lives as long as its object, and
 * whole-file reading and writing in binary mode.
 */
#include "support/TempDir.h"

#include <fstream>
#include <iterator>

#include <boost/filesystem/operations.hpp>

namespace qortest {

TempDir::TempDir()
    : path_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qor-test-%%%%-%%%%-%%%%"))
{
    boost::filesystem::create_directories(path_);
}

TempDir::~TempDir()
{
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace qortest
