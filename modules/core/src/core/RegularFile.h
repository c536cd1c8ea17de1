#pragma once

#include <cstddef>
#include <fstream>
#include <optional>
#include <string>

namespace qor {

// True when path names a regular file (links followed). Directories, devices and pipes have no
// length a reader could trust, and opening a pipe waits for a writer.
bool IsRegularFile(const std::string& path);

// Opens path for reading when it names a regular file; otherwise the stream is not open, so the
// caller answers as it does for a missing file.
std::ifstream OpenRegularFile(const std::string& path, std::ios::openmode mode = std::ios::binary);

// The whole content of a regular file of at most maxBytes; empty when the path names no regular
// file, the file cannot be read or it holds more. Reading stops one byte past the bound, so a file
// that grows while it is read is not followed.
std::optional<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes);

// Files of settings texts, and the settings record of a state file: the bound of the board's
// settings containers.
constexpr std::size_t kSettingsFileMaxBytes = 16u << 20;

} // namespace qor
