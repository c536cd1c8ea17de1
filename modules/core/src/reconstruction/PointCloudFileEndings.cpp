/*
 * Looks a path's ending up in a fixed table, trying the entries in order and returning a copy of
 * the first match; the comparison is case-sensitive, so "a.PCM" has no format.
 */
#include "reconstruction/PointCloudFileEndings.h"

#include <cstring>

namespace qor {

namespace {

// Longer endings first, so that ".i.valid.asc" is not taken for ".asc".
const PointCloudFileEnding ENDINGS[] = {
    {".i.valid.asc", ASCPlusIValidOnly, ASC},
    {".valid.asc", ASCValidOnly, ASC},
    {".i.asc", ASCPlusI, ASC},
    {".asc", ASC, ASC},
    {".pcm", PCM, PCM},
    {".tif", TIF, std::nullopt},
    {".raw", RAW, std::nullopt},
    {".bin", BIN, BIN},
    {".sd2", SD2, SD2},
};

} // namespace

std::optional<PointCloudFileEnding> PointCloudFileEndingOf(const std::string& path)
{
    for (const PointCloudFileEnding& entry : ENDINGS) {
        const std::size_t length = std::strlen(entry.ending);
        // The length test comes first so that the subtraction cannot wrap for a short path.
        if (path.size() > length && path.compare(path.size() - length, length, entry.ending) == 0)
            return entry;
    }
    return std::nullopt;
}

} // namespace qor
