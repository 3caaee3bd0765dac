/*
 * Lays out, reads and patches a WAV header as plain bytes, with one table of offsets behind every
 * access to a field. Making a header and rewriting the sizes in an open file both take their two
 * values from WaveSizes::for_data, so they agree for the same byte count. Integers are stored and
 * fetched a byte at a time, which keeps the result independent of the host's byte order. The test
 * of a file's beginning compares against a freshly made header instead of parsing fields.
 */
#include "wave_header.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace {

/// Where each field of the header starts.
namespace offset {
// Each start is the one before it plus that field's width, so a field ends where the next entry
// begins; could_begin_capture_file relies on this for the RIFF size.
enum : std::size_t {
    riff_id = 0,
    riff_size = 4,
    form_type = 8,
    format_id = 12,
    format_size = 16,
    audio_format = 20,
    channel_count = 22,
    sample_rate = 24,
    byte_rate = 28,
    block_align = 32,
    bits_per_sample = 34,
    data_id = 36,
    data_size = 40,
};
}  // namespace offset
constexpr std::uint32_t kFormatChunkSize = 16;
constexpr std::uint16_t kPcmFormat = 1;

void put16(std::uint8_t* out, std::uint16_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
}

void put32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint16_t get16(const std::uint8_t* in) {
    return static_cast<std::uint16_t>(in[0] | in[1] << 8);
}

// Each byte is widened to 32 unsigned bits before its shift, as a top byte of 0x80 or more would
// otherwise reach the sign bit of an int.
std::uint32_t get32(const std::uint8_t* in) {
    return std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
           std::uint32_t(in[3]) << 24;
}

// The five characters of the literal are the id and its terminating zero, which is not compared.
bool has_id(const WaveHeader& header, std::size_t offset, const char (&id)[5]) {
    return std::memcmp(&header[offset], id, 4) == 0;
}

void put_id(WaveHeader& header, std::size_t offset, const char (&id)[5]) {
    std::memcpy(&header[offset], id, 4);
}

std::uint32_t saturated32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// 100 bytes give 136 and 100. From 4294967260 on the RIFF size stays at its limit, while the data
// size is exact up to 4294967295.
WaveSizes WaveSizes::for_data(std::uint64_t data_bytes) {
    // max: the sum wraps for a count near 2^64.
    return {saturated32(std::max(data_bytes, data_bytes + 36)), saturated32(data_bytes)};
}

WaveHeader make_wave_header(std::uint64_t data_bytes, double sample_rate,
                            std::uint16_t channel_count, std::uint16_t bits_per_sample) {
    // Converting a rate the field cannot hold as it is would be undefined.
    const std::uint32_t rate = !(sample_rate > 0) ? 0
                               : sample_rate >= 4294967295.0
                                   ? std::numeric_limits<std::uint32_t>::max()
                                   : static_cast<std::uint32_t>(sample_rate);
    // Multiplied before it is divided: 48000 * 2 * 16 / 8 = 192000.
    const std::uint32_t byte_rate = rate * channel_count * bits_per_sample / 8;
    const auto block_align = static_cast<std::uint16_t>(channel_count * (bits_per_sample / 8));
    const WaveSizes sizes = WaveSizes::for_data(data_bytes);
    WaveHeader header{};
    put_id(header, offset::riff_id, "RIFF");
    put32(&header[offset::riff_size], sizes.riff);
    put_id(header, offset::form_type, "WAVE");
    put_id(header, offset::format_id, "fmt ");
    put32(&header[offset::format_size], kFormatChunkSize);
    put16(&header[offset::audio_format], kPcmFormat);
    put16(&header[offset::channel_count], channel_count);
    put32(&header[offset::sample_rate], rate);
    put32(&header[offset::byte_rate], byte_rate);
    put16(&header[offset::block_align], block_align);
    put16(&header[offset::bits_per_sample], bits_per_sample);
    put_id(header, offset::data_id, "data");
    put32(&header[offset::data_size], sizes.data);
    return header;
}

// Only the four ids decide: the format code, channel count and sample rate are not looked at, so a
// header of another format is read too.
std::optional<WaveHeaderFields> read_wave_header(const WaveHeader& header) {
    if (!has_id(header, offset::riff_id, "RIFF") || !has_id(header, offset::form_type, "WAVE") ||
        !has_id(header, offset::format_id, "fmt ") || !has_id(header, offset::data_id, "data"))
        return std::nullopt;
    return WaveHeaderFields{
        .sizes = {get32(&header[offset::riff_size]), get32(&header[offset::data_size])},
        .byte_rate = get32(&header[offset::byte_rate]),
        .block_align = get16(&header[offset::block_align]),
    };
}

// pwrite takes its own position, so the descriptor's offset does not move. The RIFF size goes
// first: when the second write fails, the first has already changed the file. A short write counts
// as a failure.
bool write_wave_sizes(int fd, std::uint64_t data_bytes) {
    const WaveSizes sizes = WaveSizes::for_data(data_bytes);
    std::uint8_t field[4];
    for (const auto& [at, value] :
         {std::pair{offset::riff_size, sizes.riff}, std::pair{offset::data_size, sizes.data}}) {
        put32(field, value);
        if (::pwrite(fd, field, sizeof field, static_cast<off_t>(at)) != sizeof field) return false;
    }
    return true;
}

bool could_begin_capture_file(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kWaveHeaderSize) return false;
    // An empty span passes here as well, since all_of holds for no elements.
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) return true;
    const WaveHeader written =
        make_wave_header(0, kWaveSampleRate, kWaveChannelCount, kWaveBitsPerSample);
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // Bytes 4 to 7 and 40 to 43. The second range needs no upper end because longer input was
        // turned away above.
        const bool size_field =
            (at >= offset::riff_size && at < offset::form_type) || at >= offset::data_size;
        if (!size_field && bytes[at] != written[at]) return false;
    }
    return true;
}
