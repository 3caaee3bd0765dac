/*
 * Checks the header code by round trips and by single bytes at fixed offsets, so that a mistake
 * shared by writer and reader would still show. The sizes are tried on both sides of the 32-bit
 * limit, and rewriting them is tried on a real file.
 */
#include "wave_header.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "temp_dir.h"
#include "unique_fd.h"

namespace {

TEST(WaveHeader, ReadsBackWhatItWrites) {
    // 4294967259 is the largest count whose RIFF size is still exact, 5000000000 is past both
    // fields, and the last makes the sum with 36 wrap in 64 bits.
    const std::uint64_t sizes[] = {0, 100, 4294967259ULL, 5000000000ULL,
                                   std::numeric_limits<std::uint64_t>::max()};
    for (const std::uint64_t data : sizes) {
        SCOPED_TRACE(data);
        const auto fields = read_wave_header(
            make_wave_header(data, kWaveSampleRate, kWaveChannelCount, kWaveBitsPerSample));
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->sizes, WaveSizes::for_data(data));
        EXPECT_EQ(fields->byte_rate, 192000U);
        EXPECT_EQ(fields->block_align, 4U);
    }
    EXPECT_EQ(WaveSizes::for_data(100), (WaveSizes{136, 100}));
    EXPECT_EQ(WaveSizes::for_data(4294967260ULL), (WaveSizes{4294967295U, 4294967260U}));
    EXPECT_EQ(kWaveBytesPerFrame, 4U);
    EXPECT_EQ(kWaveByteRate, 192000U);
}

TEST(WaveHeader, IsNotReadWithAChunkIdOutOfPlace) {
    for (const std::size_t at : {0, 8, 12, 36}) {
        SCOPED_TRACE(at);
        auto header = make_wave_header(0, kWaveSampleRate, kWaveChannelCount, kWaveBitsPerSample);
        // Flips the case of the id's second letter, "RIFF" becoming "RiFF", so a single wrong byte
        // has to be enough.
        header[at + 1] ^= 0x20;
        EXPECT_FALSE(read_wave_header(header));
    }
}

TEST(WaveHeader, WritingTheSizesLeavesEverythingElseAsItWas) {
    TempDir dir;
    const auto path = dir.path() / "a.wav";
    // A format field of another writer's, and samples after the header.
    auto header = make_wave_header(0, 44100, 1, 8);
    const std::string samples(1000, '\x5a');
    std::ofstream(path, std::ios::binary) << std::string(header.begin(), header.end()) << samples;

    const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(write_wave_sizes(file.get(), 1000));

    std::ifstream in(path, std::ios::binary);
    const std::string after{std::istreambuf_iterator<char>(in), {}};
    const auto expected = make_wave_header(1000, 44100, 1, 8);
    EXPECT_EQ(after, std::string(expected.begin(), expected.end()) + samples);
}

TEST(WaveHeader, SaturatesTheSizesAtTheir32BitLimit) {
    // Puts the field together from its bytes without read_wave_header; 4 is the RIFF size and 40
    // the data size.
    const auto header = [](std::uint64_t bytes, std::size_t at) {
        const auto h = make_wave_header(bytes, 48000, 2, 16);
        return std::uint32_t(h[at]) | std::uint32_t(h[at + 1]) << 8 |
               std::uint32_t(h[at + 2]) << 16 | std::uint32_t(h[at + 3]) << 24;
    };
    EXPECT_EQ(header(4294967259ULL, 4), 4294967295U);  // 36 short of the limit
    EXPECT_EQ(header(4294967260ULL, 4), 4294967295U);
    EXPECT_EQ(header(4294967260ULL, 40), 4294967260U);
    EXPECT_EQ(header(5000000000ULL, 4), 4294967295U);
    EXPECT_EQ(header(5000000000ULL, 40), 4294967295U);
    EXPECT_EQ(header(100, 4), 136U);
    // Here 36 more wraps to 25 in 64 bits, so the larger of sum and count has to be taken before
    // saturating.
    EXPECT_EQ(header(std::numeric_limits<std::uint64_t>::max() - 10, 4), 4294967295U);
}

TEST(WaveHeader, SaturatesASampleRateTheFieldCannotHold) {
    const auto rate = [](double sample_rate) {
        const auto h = make_wave_header(0, sample_rate, 2, 16);
        return std::uint32_t(h[24]) | std::uint32_t(h[25]) << 8 | std::uint32_t(h[26]) << 16 |
               std::uint32_t(h[27]) << 24;
    };
    EXPECT_EQ(rate(48000), 48000U);
    EXPECT_EQ(rate(9.27e166), 4294967295U);
    EXPECT_EQ(rate(-1), 0U);
    // Not-a-number compares false with everything, so it must be caught by the same test as rates
    // that are not above 0.
    EXPECT_EQ(rate(std::numeric_limits<double>::quiet_NaN()), 0U);
}

}  // namespace
