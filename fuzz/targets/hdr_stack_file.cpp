// A ".hdrstack" file loaded by its full name.
#include "FuzzInput.h"
#include "core/HdrImageStackImpl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qorfuzz::InputFile input(data, size, "merged.hdrstack");
    qorfuzz::ExpectRefusalOrSuccess([&] {
        qor::HdrImageStackImpl stack;
        stack.Load(input.path());
        if (stack.Size() > 0)
            stack.GetReadyMat(0);
    });
    return 0;
}
