#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

namespace qorfuzz {

// The fuzzer's input written to a fresh file in a private temporary folder, removed afterwards,
// so every target reads it the way a user's call would.
class InputFile {
public:
    InputFile(const std::uint8_t* data, std::size_t size, const std::string& name = "input.bin");
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::string path() const { return file_.string(); }
    const boost::filesystem::path& folder() const { return folder_; }

private:
    boost::filesystem::path folder_;
    boost::filesystem::path file_;
};

// Makes a fresh temporary folder the process's working directory for readers of files such as
// "volume.xml" and "offset.txt" that are looked up there; WriteFile replaces one of its files.
class PrivateWorkingDirectory {
public:
    PrivateWorkingDirectory();
    const boost::filesystem::path& folder() const { return folder_; }
    void WriteFile(const std::string& name, const std::uint8_t* data, std::size_t size) const;

private:
    boost::filesystem::path folder_;
};

// Runs a reader on input; a refusal (any standard exception) is a correct answer.
template <typename Reader> void ExpectRefusalOrSuccess(Reader&& reader)
{
    try {
        reader();
    } catch (const std::exception&) {
    }
}

} // namespace qorfuzz
