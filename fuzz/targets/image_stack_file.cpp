// An image stack file loaded by path.
#include "FuzzInput.h"
#include "core/ImageStackImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::InputFile input(data, size, "stack.bin");
    qorfuzz::ExpectRefusalOrSuccess([&] {
        qor::ImageStackImpl stack;
        stack.Load(input.path());
    });
    return 0;
}
