#pragma once

#include <fstream>
#include <functional>
#include <string>

namespace qor {

// How a file save ended.
enum class SaveResult {
    Saved,
    CannotOpen,  // no file can be created under that name: empty, a directory, a device, no such folder
    WriteFailed, // the content did not all reach the file
};

// Saves a file so that the name holds either the whole new content or what it held before, never a
// part: writeTo fills a temporary file beside it (its name keeps the extension, for writers that
// choose an encoding by it) and answers whether all was written; the temporary file then replaces
// the named one (a link's target, so the link stays). Whatever fails, the temporary file is
// removed; an exception of writeTo passes on after that.
SaveResult SaveThroughTemporary(const std::string& path, const std::function<bool(const std::string&)>& writeTo);

// The same for a writer of a stream: the save fails when the stream does.
SaveResult SaveStream(const std::string& path, std::ios::openmode mode,
                      const std::function<void(std::ofstream&)>& write);

} // namespace qor
