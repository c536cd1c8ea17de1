#pragma once

#include <optional>
#include <string>

#include "qor/Types.h"

namespace qor {

// The point-cloud format a file name's ending stands for, and the format its file is read with
// (none for the formats that are only written; the ASC reader takes every ASC variant).
struct PointCloudFileEnding {
    const char* ending;
    PointCloudFormat format;
    std::optional<PointCloudFormat> reader;
};

// The nine endings: .pcm .tif .asc .i.asc .valid.asc .i.valid.asc .raw .bin .sd2. A name that is
// only an ending, or has none of them, has no format.
std::optional<PointCloudFileEnding> PointCloudFileEndingOf(const std::string& path);

} // namespace qor
