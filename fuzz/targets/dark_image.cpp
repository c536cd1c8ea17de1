// A dark image file: raw little-endian 16-bit values of a size the caller names. The first
// three input bytes choose rows, columns and how far the byte count the caller passes is off;
// the rest is the file.
#include <fstream>

#include "FuzzInput.h"
#include "core/DarkCurrentCorrector.h"
#include "core/FrameCVImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    const int rows = 1 + data[0] % 32;
    const int columns = 1 + data[1] % 32;
    const int byteCount = rows * columns * 2 + static_cast<std::int8_t>(data[2]);
    qorfuzz::InputFile input(data + 3, size - 3, "dark.raw");
    qorfuzz::ExpectRefusalOrSuccess([&] {
        qor::DarkCurrentCorrector corrector;
        std::ifstream in(input.path(), std::ios::binary);
        corrector.Load(in, rows, columns, byteCount);
        if (corrector.IsLoaded()) {
            qor::FrameCVImpl frame(cv::Mat(rows, columns, CV_16UC1, cv::Scalar(1000)));
            corrector(frame);
        }
    });
    return 0;
}
