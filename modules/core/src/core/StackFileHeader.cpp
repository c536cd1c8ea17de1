/*
 * Reads and writes the fixed header of stack files and opens or creates those files. Write and
 * Read pass the four fields through WriteU32 and ReadU32 in one shared order, so a change to one
 * needs the same change in the other. Read does not judge the values: CheckFrameLayout does that,
 * and should pass before FrameBytes is used on a header from a file.
 */
#include "core/StackFileHeader.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include "core/ExceptionImpl.h"
#include "core/RegularFile.h"
#include "core/system_logger.h"

namespace qor {

namespace {

// No frame reaches this size: a larger header comes from a damaged file.
constexpr std::uint64_t kMaxFrameBytes = std::uint64_t(1) << 40;

} // namespace

std::uint64_t StackFileHeader::FrameBytes() const
{
    // The first factor is widened so that the whole product is computed in 64 bits. A 5 x 3 frame
    // at 12 bits gives 180 bits, hence 22 bytes.
    return std::uint64_t(width) * height * bpp / 8;
}

void StackFileHeader::CheckFrameLayout() const
{
    if (width == 0 || height == 0)
        throw std::invalid_argument("frame size 0");
    if (bpp != 8 && bpp != 12 && bpp != 16)
        throw std::invalid_argument("bits per pixel " + std::to_string(bpp) + " (not 8, 12 or 16)");
    // Two 32-bit factors cannot overflow 64 bits. The limit of 2^40 applies to the pixel count, so
    // at 16 bits per pixel the product in FrameBytes stays at or below 2^44.
    if (std::uint64_t(width) * height > kMaxFrameBytes)
        throw std::invalid_argument("frame of " + std::to_string(width) + " x " + std::to_string(height) +
                                    " pixels is too large");
}

void StackFileHeader::Write(std::ostream& out) const
{
    WriteU32(out, height);
    WriteU32(out, width);
    WriteU32(out, bpp);
    WriteU32(out, serial);
}

bool StackFileHeader::Read(std::istream& in)
{
    // Reading stops at the first short field; the fields before it already hold new values, so
    // after false the header is a mix.
    return ReadU32(in, height) && ReadU32(in, width) && ReadU32(in, bpp) && ReadU32(in, serial);
}

void WriteU8(std::ostream& out, std::uint8_t value)
{
    out.put(static_cast<char>(value));
}

void WriteU32(std::ostream& out, std::uint32_t value)
{
    const char bytes[4] = {char(value & 0xFF), char(value >> 8 & 0xFF), char(value >> 16 & 0xFF),
                           char(value >> 24 & 0xFF)};
    out.write(bytes, 4);
}

bool ReadU8(std::istream& in, std::uint8_t& value)
{
    return ReadBytes(in, &value, 1);
}

bool ReadU32(std::istream& in, std::uint32_t& value)
{
    unsigned char bytes[4];
    if (!ReadBytes(in, bytes, 4))
        return false;
    // Each byte is widened to unsigned before its shift, since a high bit shifted by 24 in a plain
    // int would reach the sign. Bytes 40 01 00 00 (hex) give 0x140, or 320.
    value = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
            std::uint32_t(bytes[3]) << 24;
    return true;
}

bool ReadBytes(std::istream& in, void* destination, std::uint64_t count)
{
    in.read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
    return in && static_cast<std::uint64_t>(in.gcount()) == count;
}

std::uint64_t RemainingBytes(std::istream& in)
{
    // A stream that has failed or cannot tell its position answers -1, which counts as nothing
    // remaining.
    const std::istream::pos_type position = in.tellg();
    if (position == std::istream::pos_type(-1))
        return 0;
    in.seekg(0, std::ios::end);
    const std::istream::pos_type end = in.tellg();
    in.seekg(position);
    return end > position ? static_cast<std::uint64_t>(end - position) : 0;
}

void SaveStackFile(const std::string& path, const std::function<void(std::ofstream&)>& write)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        SystemLogger::getInstance().writeLogFormat(LOG_ERROR, "Failed to create a file %s ", path.c_str());
        throw ExceptionImpl("Failed to create a file " + path);
    }
    // Errors of the content (an empty frame) pass as they are; a failed stream names the file.
    try {
        write(out);
        out.flush();
    } catch (const ExceptionImpl&) {
        // With the stream still good the error concerns the content and goes on to the caller.
        // Otherwise it is dropped here, and the check below throws the error that names the file.
        if (out)
            throw;
    }
    if (!out)
        throw ExceptionImpl("Failed to write data to the file: " + path);
}

std::ifstream OpenStackFile(const std::string& path)
{
    std::ifstream in = OpenRegularFile(path);
    if (!in)
        throw ExceptionImpl("Stack not found: " + path);
    return in;
}

} // namespace qor
