#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iosfwd>
#include <string>

namespace qor {

// The 16-byte header of stack files, their stream form and ".hdrstack" files: height, width,
// bits per pixel and serial as little-endian u32, plus the byte helpers of those files.
struct StackFileHeader {
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::uint32_t bpp = 0;
    std::uint32_t serial = 0;

    static constexpr std::uint64_t kBytes = 16;

    // Bytes of one frame's pixel data, width x height x bpp / 8 rounded down (for a header that
    // passed CheckFrameLayout, or one taken from real frames).
    std::uint64_t FrameBytes() const;
    // Throws the reason (as plain text) when frames of this header cannot be read: a size of 0,
    // bits per pixel other than 8, 12 and 16, or a frame larger than any file.
    void CheckFrameLayout() const;

    void Write(std::ostream& out) const;
    // False on a short read.
    bool Read(std::istream& in);
};

// Little-endian writers and readers; the readers answer false on a short read.
void WriteU8(std::ostream& out, std::uint8_t value);
void WriteU32(std::ostream& out, std::uint32_t value);
bool ReadU8(std::istream& in, std::uint8_t& value);
bool ReadU32(std::istream& in, std::uint32_t& value);
bool ReadBytes(std::istream& in, void* destination, std::uint64_t count);
// Bytes from the stream's position to its end; the stream's position is kept.
std::uint64_t RemainingBytes(std::istream& in);
// Creates (or empties) the binary file path, lets write fill it and checks that all of it reached
// the file. A file that cannot be created is logged and throws ExceptionImpl "Failed to create a
// file <path>"; a failed write throws "Failed to write data to the file: <path>".
void SaveStackFile(const std::string& path, const std::function<void(std::ofstream&)>& write);
// Opens a stack file of any kind for reading; a path that names no regular file throws
// ExceptionImpl "Stack not found: <path>".
std::ifstream OpenStackFile(const std::string& path);

} // namespace qor
