#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <hwy/highway.h>

#include "reconstruction/SortingNetwork-inl.h"

namespace {

namespace network = qor::filters::HWY_NAMESPACE::network;

// 64 inputs of 0 and 1 at once, one per bit: min is AND, max is OR.
struct BitExchange {
    static void Apply(std::uint64_t& a, std::uint64_t& b)
    {
        const std::uint64_t low = a & b;
        b = a | b;
        a = low;
    }
};

struct FloatExchange {
    static void Apply(float& a, float& b)
    {
        const float low = std::min(a, b);
        b = std::max(a, b);
        a = low;
    }
};

// Wire w of input number c (c counting all 2^wires inputs) holds bit w of c; word `block` holds the
// inputs 64 * block .. 64 * block + 63.
std::uint64_t WireBits(int wire, std::uint64_t block)
{
    static const std::uint64_t LOW_WIRES[6] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull, 0xF0F0F0F0F0F0F0F0ull,
                                               0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
    if (wire < 6)
        return LOW_WIRES[wire];
    return (block >> (wire - 6)) & 1 ? ~0ull : 0ull;
}

// Output k of a network is right on every 0-1 input when it is 1 exactly for the inputs with more
// than n - 1 - k ones; by the 0-1 principle it is then right on every input.
std::uint64_t ExpectedRank(int n, int k, std::uint64_t block)
{
    std::uint64_t expected = 0;
    for (int lane = 0; lane < 64; ++lane) {
        const std::uint64_t input = block * 64 + static_cast<std::uint64_t>(lane);
        if (__builtin_popcountll(input & ((1ull << n) - 1)) >= n - k)
            expected |= 1ull << lane;
    }
    return expected;
}

template <int N> void ExpectSortsEveryZeroOneInput()
{
    for (std::uint64_t block = 0; block < std::max<std::uint64_t>(1, (1ull << N) / 64); ++block) {
        std::uint64_t wires[N];
        for (int w = 0; w < N; ++w)
            wires[w] = WireBits(w, block);
        network::Sort<N, BitExchange>(wires);
        for (int k = 0; k < N; ++k)
            ASSERT_EQ(wires[k], ExpectedRank(N, k, block)) << "n " << N << ", output " << k;
    }
}

template <class Exchange, class V> V MedianOf25(const V (&window)[25])
{
    V column[5][5];
    for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 5; ++i)
            column[j][i] = window[5 * i + j];
        network::Sort<5, Exchange>(column[j]);
    }
    return network::MedianOfSortedColumns<Exchange>(column);
}

TEST(SortingNetwork, SortsEveryZeroOneInput)
{
    ExpectSortsEveryZeroOneInput<5>();
    ExpectSortsEveryZeroOneInput<13>();
}

TEST(SortingNetwork, MedianOfTwentyFiveIsRightOnEveryZeroOneInput)
{
    for (std::uint64_t block = 0; block < (1ull << 25) / 64; ++block) {
        std::uint64_t window[25];
        for (int w = 0; w < 25; ++w)
            window[w] = WireBits(w, block);
        ASSERT_EQ(MedianOf25<BitExchange>(window), ExpectedRank(25, 12, block)) << "block " << block;
    }
}

TEST(SortingNetwork, MedianOfTwentyFiveEqualsTheMiddleOfASort)
{
    std::mt19937 random(11);
    std::uniform_int_distribution<int> value(0, 6); // few values: many ties
    for (int round = 0; round < 2000; ++round) {
        float window[25];
        for (float& v : window)
            v = static_cast<float>(value(random));
        std::vector<float> sorted(window, window + 25);
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(MedianOf25<FloatExchange>(window), sorted[12]);
    }
}

} // namespace
