#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

// Image files written by both camera SDK stand-ins (header-only: the SDK libraries bring OpenCV).
namespace simcam {

// In the order of the SDKs' own file-format values.
enum class FileKind { Pgm = 0, Png, Bmp, Tiff, Jpeg, Raw, Unknown };

inline FileKind FileKindOfPath(const std::string& path)
{
    const std::size_t dot = path.find_last_of('.');
    std::string extension = dot == std::string::npos ? std::string() : path.substr(dot + 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const std::pair<const char*, FileKind> kinds[] = {
        {"pgm", FileKind::Pgm},   {"png", FileKind::Png},  {"bmp", FileKind::Bmp},   {"tif", FileKind::Tiff},
        {"tiff", FileKind::Tiff}, {"jpg", FileKind::Jpeg}, {"jpeg", FileKind::Jpeg}, {"raw", FileKind::Raw}};
    for (const auto& kind : kinds) {
        if (extension == kind.first)
            return kind.second;
    }
    return FileKind::Unknown;
}

// BMP and JPEG files hold 8-bit grey values only.
inline bool EightBitOnly(FileKind kind)
{
    return kind == FileKind::Bmp || kind == FileKind::Jpeg;
}

// Writes bytes to a file, replacing it; answers the reason of a failure, empty on success.
inline std::string WriteRawFile(const std::string& path, const void* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return "Cannot create file " + path;
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return out ? std::string() : "Cannot write file " + path;
}

// Writes rows x cols grey pixels of 8 or 16 bits (rows `stride` bytes apart) as an image file of
// the given kind (not Raw); answers the reason of a failure, empty on success.
inline std::string WriteImageFile(const std::string& path, FileKind kind, int rows, int cols, int bits,
                                  const void* data, std::size_t stride)
{
    static const char* const extensions[] = {".pgm", ".png", ".bmp", ".tif", ".jpg"};
    if (kind == FileKind::Raw || kind == FileKind::Unknown)
        return "Unknown image file extension: " + path;
    const cv::Mat pixels(rows, cols, bits == 8 ? CV_8UC1 : CV_16UC1, const_cast<void*>(data), stride);
    try {
        std::vector<unsigned char> encoded;
        if (!cv::imencode(extensions[static_cast<int>(kind)], pixels, encoded))
            return "Cannot encode image " + path;
        return WriteRawFile(path, encoded.data(), encoded.size());
    } catch (const cv::Exception& e) {
        return e.what();
    }
}

} // namespace simcam
