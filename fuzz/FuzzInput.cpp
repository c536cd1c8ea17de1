#include "FuzzInput.h"

#include <fstream>

#include <boost/filesystem/operations.hpp>

namespace qorfuzz {

InputFile::InputFile(const std::uint8_t* data, std::size_t size, const std::string& name)
    : folder_(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("qor-fuzz-%%%%-%%%%-%%%%")),
      file_(folder_ / name)
{
    boost::filesystem::create_directories(folder_);
    std::ofstream out(file_.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

InputFile::~InputFile()
{
    boost::system::error_code ignored;
    boost::filesystem::remove_all(folder_, ignored);
}

} // namespace qorfuzz
