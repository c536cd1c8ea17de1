#pragma once

#include <algorithm>
#include <cstddef>

namespace qor {

// Runs span(first, count) over the pixels [0, pixels) in chunks of `chunk` pixels, spread over
// the OpenMP team with a static schedule, so every pixel's chunk is the same at any team size.
template <class Span> void ForEachChunk(int pixels, int chunk, const Span& span)
{
    const int chunks = (pixels + chunk - 1) / chunk;
#pragma omp parallel for schedule(static)
    for (int c = 0; c < chunks; ++c)
        span(std::size_t(c) * chunk, std::size_t(std::min(chunk, pixels - c * chunk)));
}

} // namespace qor
