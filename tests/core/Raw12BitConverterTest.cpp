/*
 * Tests the unpacking of 12-bit camera pixels, where three bytes hold two pixels, into 16-bit
 * values. The raw buffer function is tried on fixed groups, on incomplete groups and against a
 * plain reference loop; the frame overloads are then tried on a small camera frame and on one of
 * the wrong depth. A multiplier of 16 moves the 12 bits to the top of the 16-bit range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/FrameCVImpl.h"
#include "core/FrameFlyCapImpl.h"
#include "core/Raw12BitConverter.h"
#include "simcam/PixelPacking.h"

using qor::Raw12BitConverter;

TEST(Raw12BitConverter, UnpacksGroupsWithBothMultipliers)
{
    // The first byte holds the high 8 bits of the first pixel, the last byte those of the second,
    // and the middle byte has the low 4 bits of both, the first pixel's in its upper half. AB CD
    // EF thus gives ABC and EFD.
    const struct {
        std::vector<unsigned char> packed;
        std::uint8_t multiplier;
        std::vector<std::uint16_t> expected;
    } table[] = {
        {{0xAB, 0xCD, 0xEF}, 1, {0xABC, 0xEFD}},
        {{0xAB, 0xCD, 0xEF}, 16, {0xABC0, 0xEFD0}},
        {{0xFF, 0xFF, 0xFF}, 1, {4095, 4095}},
        {{0xFF, 0xFF, 0xFF}, 16, {65520, 65520}},
        {{0x00, 0x10, 0x00, 0x12, 0x34, 0x56}, 1, {1, 0, 0x123, 0x564}},
    };
    for (const auto& row : table) {
        std::vector<std::uint16_t> unpacked(row.expected.size());
        Raw12BitConverter::Convert12Bit16Bit(row.packed.data(), static_cast<std::uint32_t>(row.packed.size()),
                                             unpacked.data(), row.multiplier);
        EXPECT_EQ(unpacked, row.expected);
    }
}

TEST(Raw12BitConverter, BytesOfAPartialGroupAreIgnored)
{
    const std::vector<unsigned char> packed = {0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56, 0x78};
    std::vector<std::uint16_t> unpacked(6, 0x7777);
    // The length counts bytes, not pixels. Seven bytes make two groups and four pixels; the spare
    // byte is dropped, and the last two entries keep their filler.
    Raw12BitConverter::Convert12Bit16Bit(packed.data(), 7, unpacked.data(), 1);
    EXPECT_EQ(unpacked, (std::vector<std::uint16_t>{0xABC, 0xEFD, 0x123, 0x564, 0x7777, 0x7777}));

    // Two bytes are less than a group, so nothing is written and the earlier value stays.
    Raw12BitConverter::Convert12Bit16Bit(packed.data(), 2, unpacked.data(), 1);
    EXPECT_EQ(unpacked[0], 0xABC);
}

// The converter's wide loops against one group at a time, on every length around the vector
// steps and on a whole odd-width row, with multipliers that also make the products wrap. Each
// length has a buffer of its own, so that the sanitizers see a read past its end.
TEST(Raw12BitConverter, WideUnpackMatchesOneGroupAtATime)
{
    // The fixed seed makes a failing length repeatable.
    std::mt19937 random(17);
    std::vector<unsigned char> packed(3 * 2447 + 2);
    for (unsigned char& byte : packed)
        byte = static_cast<unsigned char>(random());
    std::vector<std::uint32_t> lengths;
    for (std::uint32_t n = 0; n <= 100; ++n)
        lengths.push_back(n);
    // 3671 bytes hold 1223 whole groups and 2 spare bytes, so 2446 pixels come out and the last
    // pixel of the row is left untouched.
    lengths.push_back((3 * 2447 + 1) / 2); // a row of 2447 pixels: its last group is half used
    lengths.push_back(static_cast<std::uint32_t>(packed.size()));
    // 16 is the largest of these that fits, with 4095 x 16 = 65520. With 255 the product 1044225
    // keeps its low 16 bits, 61185, and the wide loops have to wrap in the same way.
    for (const std::uint8_t multiplier : {1, 16, 255}) {
        for (const std::uint32_t n : lengths) {
            // One entry more than the pixels need; its filler has to survive, which exposes a
            // write past the end.
            std::vector<std::uint16_t> expected(2 * (n / 3) + 1, 0x7777);
            for (std::uint32_t i = 0; i < n / 3; ++i) {
                const unsigned b0 = packed[3 * i], b1 = packed[3 * i + 1], b2 = packed[3 * i + 2];
                expected[2 * i] = static_cast<std::uint16_t>(((b0 << 4) | (b1 >> 4)) * multiplier);
                expected[2 * i + 1] = static_cast<std::uint16_t>(((b2 << 4) | (b1 & 15u)) * multiplier);
            }
            const std::vector<unsigned char> exact(packed.begin(), packed.begin() + n);
            std::vector<std::uint16_t> unpacked(expected.size(), 0x7777);
            Raw12BitConverter::Convert12Bit16Bit(exact.data(), n, unpacked.data(), multiplier);
            ASSERT_EQ(unpacked, expected) << n << " bytes, multiplier " << int(multiplier);
        }
    }
}

TEST(Raw12BitConverter, ConvertsTwelveBitFramesAndRefusesOthers)
{
    const std::uint16_t values[8] = {0, 1, 2, 3, 4093, 4094, 4095, 7};
    auto* packed = new unsigned char[12];
    simcam::Pack12(values, 8, packed);
    const qor::FrameFlyCapImpl frame(4, 2, FlyCapture2::PIXEL_FORMAT_RAW12, packed);

    const auto unpacked = Raw12BitConverter::Convert(&frame, false);
    ASSERT_NE(dynamic_cast<qor::FrameCVImpl*>(unpacked.get()), nullptr);
    EXPECT_EQ(unpacked->GetWidth(), 4u);
    EXPECT_EQ(unpacked->GetHeight(), 2u);
    EXPECT_EQ(unpacked->GetBitsPerPixel(), 16u);
    EXPECT_EQ(unpacked->GetTimeStamp(), 0u);
    // Row 1, column 2 of a width of 4 is index 6, the unscaled 4095.
    EXPECT_EQ(unpacked->GetPixel(1, 2), 4095);
    std::vector<std::uint16_t> scaled(8);
    // This overload writes into the caller's buffer, which needs room for width x height values, 8
    // here.
    Raw12BitConverter::Convert(&frame, scaled.data(), true);
    EXPECT_EQ(scaled[7], 7 * 16);

    const qor::FrameCVImpl eight(4, 2, nullptr, CV_8U);
    try {
        Raw12BitConverter::Convert(&eight, false);
        FAIL() << "no exception";
    } catch (const qor::ExceptionImpl& e) {
        EXPECT_STREQ(e.what(), "Attempt to convert 8-bit frame as 12-bit");
    }
}
