#pragma once

#include <fstream>
#include <string>

namespace qor {

// True when path names a regular file (links followed). Directories, devices and pipes have no
// length a reader could trust, and opening a pipe waits for a writer.
bool IsRegularFile(const std::string& path);

// Opens path for reading when it names a regular file; otherwise the stream is not open, so the
// caller answers as it does for a missing file.
std::ifstream OpenRegularFile(const std::string& path, std::ios::openmode mode = std::ios::binary);

} // namespace qor
