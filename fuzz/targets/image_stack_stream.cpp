// An image stack read from an open binary stream at its position, twice in a row as a caller
// reading consecutive stacks would.
#include <fstream>

#include "FuzzInput.h"
#include "core/ImageStackImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::InputFile input(data, size, "stacks.bin");
    std::ifstream in(input.path(), std::ios::binary);
    qorfuzz::ExpectRefusalOrSuccess([&] {
        qor::ImageStackImpl first;
        first.Load(in);
        qor::ImageStackImpl second;
        second.Load(in);
    });
    return 0;
}
