// The WAV writer: headers of any format, and recordings of random blocks (sizes, frame counts and
// sample values, not-a-number and infinities included) whose file must hold exactly the samples
// appended, under a header that states their size.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "pcm_sample.h"
#include "wave_header.h"
#include "wave_writer.h"

namespace {

// Stays active in builds that compile assert out, and ends in abort because that is what libFuzzer
// records as a crash together with the input.
void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "wave writer: %s\n", what);
    std::abort();
}

// Reads little-endian whatever the host's order. The top byte is made unsigned before its shift,
// since 0x80 << 24 does not fit a signed int: 01 02 00 80 gives 0x80000201.
std::uint32_t get32(const std::uint8_t* in) {
    return in[0] | (in[1] << 8) | (in[2] << 16) | (static_cast<std::uint32_t>(in[3]) << 24);
}
std::uint16_t get16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | (in[1] << 8));
}

// Sizes past 32 bits stay at the largest value instead of wrapping: 0x100000000 gives 0xFFFFFFFF,
// not 0.
std::uint32_t saturated(std::uint64_t value) {
    return value > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>(value);
}

void check_header(FuzzedDataProvider& input) {
    const auto bytes = input.ConsumeIntegral<std::uint64_t>();
    // Taken as a bit pattern, so that not-a-number, infinities and negative rates reach the header
    // builder too.
    const double rate = std::bit_cast<double>(input.ConsumeIntegral<std::uint64_t>());
    const auto channels = input.ConsumeIntegral<std::uint16_t>();
    const auto bits = input.ConsumeIntegral<std::uint16_t>();
    const auto header = make_wave_header(bytes, rate, channels, bits);
    require(std::memcmp(&header[0], "RIFF", 4) == 0 && std::memcmp(&header[8], "WAVE", 4) == 0 &&
                std::memcmp(&header[12], "fmt ", 4) == 0 &&
                std::memcmp(&header[36], "data", 4) == 0,
            "chunk names");
    // The RIFF size counts 36 header bytes besides the data. A sum smaller than its operand has
    // wrapped: for 2^64 - 1 bytes it would be 35, so the largest value is expected instead, which
    // saturates to 0xFFFFFFFF.
    require(
        get32(&header[4]) ==
            saturated(bytes + 36 < bytes ? std::numeric_limits<std::uint64_t>::max() : bytes + 36),
        "RIFF size");
    require(get32(&header[40]) == saturated(bytes), "data size");
    require(get32(&header[16]) == 16 && get16(&header[20]) == 1, "PCM format chunk");
    require(get16(&header[22]) == channels && get16(&header[34]) == bits, "channels and bits");
    // The division comes first and drops odd bits: 3 channels of 12 bits give 3 * 1 = 3. The
    // product keeps its low 16 bits, so 65535 channels of 65535 bits give 57345.
    require(get16(&header[32]) == static_cast<std::uint16_t>(channels * (bits / 8)), "block align");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    check_header(input);

    // In memory where the system has it: the writer puts every file it finishes on the disk,
    // which on a real disk would take most of each run.
    static const std::string path =
        ((std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                    : std::filesystem::temp_directory_path()) /
         ("nuvelta-fuzz-" + std::to_string(::getpid()) + ".wav"))
            .string();
    // The path is the same for every input of this process, and the process id keeps parallel
    // fuzzers apart. The file may still hold the previous run's samples, which the size check
    // below would reveal.
    auto writer = WaveWriter::init(path);
    require(writer.has_value(), "init");
    std::vector<std::int16_t> expected;
    for (int block = 0; block < 32 && input.remaining_bytes() > 0; ++block) {
        // The count is drawn independently of the two channel lengths and may be negative, so that
        // blocks the writer has to refuse come up often.
        const auto frames = input.ConsumeIntegralInRange<std::int64_t>(-2, 300);
        std::vector<float> left(input.ConsumeIntegralInRange<std::size_t>(0, 300));
        std::vector<float> right(input.ConsumeIntegralInRange<std::size_t>(0, 300));
        const bool exact = input.ConsumeBool();
        for (auto* channel : {&left, &right}) {
            for (float& value : *channel) {
                value = exact ? std::bit_cast<float>(input.ConsumeIntegral<std::uint32_t>())
                              : input.ConsumeFloatingPointInRange<float>(-1.5f, 1.5f);
            }
        }
        // Channels may be longer than the count, never shorter: 2 frames fit sides of 3 and 5
        // samples, 4 frames do not. Zero frames fit even two empty sides.
        const bool fits = frames >= 0 && static_cast<std::uint64_t>(frames) <= left.size() &&
                          static_cast<std::uint64_t>(frames) <= right.size();
        const auto appended = writer->append(left, right, Frames{frames});
        require(appended.has_value() == fits, "append accepts exactly the blocks that fit");
        // A refused block must leave no trace: it adds nothing to the expected samples, so any
        // byte written for it fails the file size check.
        if (!fits) continue;
        for (std::int64_t i = 0; i < frames; ++i) {
            // Left comes before right in each frame. The expected values use the shared pcmSample
            // conversion, so this checks order and completeness rather than the conversion itself.
            expected.push_back(pcmSample(left[static_cast<std::size_t>(i)]));
            expected.push_back(pcmSample(right[static_cast<std::size_t>(i)]));
        }
    }
    // The duration is random and unrelated to the samples appended; whatever it is, the file must
    // hold the same bytes.
    const auto result = writer->finalize(
        std::chrono::duration<double>(input.ConsumeFloatingPointInRange<double>(0, 1e6)));
    require(result.has_value(), "finalize");

    std::ifstream file(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    // Every expected entry is one channel's 16-bit sample: 300 frames make 600 entries and 1200
    // bytes.
    const std::uint64_t data_bytes = expected.size() * 2;
    require(bytes.size() == kWaveHeaderSize + data_bytes, "file size");
    require(result->sizeBytes == bytes.size(), "reported size");
    const auto header = make_wave_header(data_bytes, 48000.0, 2, 16);
    require(std::memcmp(bytes.data(), header.data(), header.size()) == 0, "header of the file");
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The cast brings back the sign: the bytes FF FF read as 65535 and become -1.
        const auto sample = static_cast<std::int16_t>(get16(&bytes[kWaveHeaderSize + 2 * i]));
        require(sample == expected[i], "samples in order");
    }
    return 0;
}
