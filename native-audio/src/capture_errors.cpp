/*
 * Builds the text for each kind of capture failure. The `CaptureError` overload of `description`
 * visits the variant and passes on to the text of the error type it holds, while a platform error
 * brings its own. Core Audio failures also go through `fourCC`, which shows the 32-bit status as
 * characters where it can. Apart from a constant table nothing is shared, and no call depends on
 * an earlier one.
 */
#include "capture_errors.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <vector>

#include "text.h"

namespace {

// Mac OS Roman bytes 0x80 to 0xFF as code points; the lower half is ASCII.
constexpr std::array<char32_t, 128> kMacRomanHigh = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4, 0x00E3,
    0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020, 0x00B0, 0x00A2, 0x00A3,
    0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA,
    0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D,
    0x2018, 0x2019, 0x00F7, 0x25CA, 0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE,
    0x00CF, 0x00CC, 0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,
};

// The parameter has to be unsigned: bytes 0x80 to 0xFF then index the table from 0 to 127, whereas
// a negative `char` would pass the comparison as ASCII.
char32_t decodeMacRoman(unsigned char byte) {
    return byte < 0x80 ? char32_t{byte} : kMacRomanHigh[byte - 0x80];
}

// Control characters (Cc; Mac OS Roman decodes to no Cf character).
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Space separators (Zs) that Mac OS Roman can produce, and the tab.
bool isBlank(char32_t c) { return c == 0x20 || c == 0xA0 || c == 0x09; }

// Drops matching characters from the two ends only; one between kept characters stays. If
// everything matches, the first loop empties the vector and the rest does nothing.
template <class Predicate>
void trimBoth(std::vector<char32_t>& text, Predicate drop) {
    while (!text.empty() && drop(text.back())) text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && drop(text[first])) ++first;
    text.erase(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(first));
}

}  // namespace

std::string fourCC(std::int32_t status) {
    // Unsigned, so that a negative status is shifted and printed as its plain bit pattern; -50 is
    // 0xFFFFFFCE here.
    const auto pattern = static_cast<std::uint32_t>(status);
    std::vector<char32_t> text;
    // Highest byte first, the order in which such codes are read: 2003329396 is 0x77686174 and
    // gives "what".
    for (int shift = 24; shift >= 0; shift -= 8)
        text.push_back(decodeMacRoman(static_cast<unsigned char>(pattern >> shift)));
    // Controls go before blanks so that padding behind zero bytes is reached too: 0x61622000 loses
    // its zero byte, then the space, and leaves "ab". The other way round the space would stay.
    trimBoth(text, isControl);
    trimBoth(text, isBlank);
    // Nothing printable was left, as with 0, which becomes "0x0", or 0x20202020, which is all
    // blanks. The longest result, "0x" with eight digits and the terminator, takes 11 of the 16
    // bytes.
    if (text.empty()) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%X", pattern);
        return hex;
    }
    std::string rendered;
    for (char32_t c : text) append_utf8(rendered, c);
    return rendered;
}

std::string errnoName(int error) {
    // The glibc call returns null for a number it doesn't know, and a `std::string` must not be
    // built from null, hence the test before the return.
    if (const char* name = strerrorname_np(error)) return name;
    return "errno " + std::to_string(error);
}

std::string SidecarRuntimeError::description() const {
    // No `default`, so a compiler can warn when a new case has no text here; the empty string
    // after the switch is reached only by a value outside the enumerators.
    switch (kind) {
        case Case::mixedModeRequired:
            return "Mixed mode is required for Nuvelta helper capture. Received: " + payload;
        case Case::stdinReadFailed:
            return "The helper audio sidecar could not read stdin: " + payload;
        case Case::emptyStartRequest:
            return "No start request was received on stdin.";
        case Case::invalidStopSignal:
            return "Stop signal payload was not understood.";
        case Case::stdoutWriteFailed:
            return "The helper audio sidecar could not write stdout: " + payload;
    }
    return {};
}

std::string AudioTapSessionError::description() const {
    switch (kind) {
        case Case::invalidAudioFormat:
            return "Audio format error: " + text;
        // `text` has to read on from "trying to". With "start the device" and status 2003329396
        // the message ends in "start the device: 2003329396 (what)"; the decimal number stays
        // because the characters alone can be ambiguous after trimming.
        case Case::coreAudio:
            return "Core Audio error while trying to " + text + ": " + std::to_string(status) +
                   " (" + fourCC(status) + ")";
        case Case::sessionAlreadyStarted:
            return "The Nuvelta audio session is already running.";
        case Case::sessionNotRunning:
            return "The Nuvelta audio session is not running.";
        case Case::mixedModeRequired:
            return "The Nuvelta audio session only supports mixed mode.";
        case Case::missingMicrophoneInput:
            return "No microphone input node is available for the Nuvelta audio session.";
        // The factory has already joined source and detail into a full sentence, so nothing is
        // added.
        case Case::captureEnded:
            return text;
    }
    return {};
}

std::string description(PermissionError error) {
    switch (error) {
        case PermissionError::microphoneDenied:
            return "Microphone permission was denied for the Nuvelta helper.";
        case PermissionError::microphoneRestricted:
            return "Microphone permission is restricted on this macOS account.";
        case PermissionError::microphoneUnavailable:
            return "No microphone input device is available for the Nuvelta helper.";
    }
    return {};
}

std::string description(WaveWriterError error) {
    switch (error) {
        case WaveWriterError::invalidTargetFormat:
            // The format is spelled out as fixed text, so it doesn't follow a change in what the
            // writer accepts.
            return "WaveWriter requires 48 kHz stereo float32 PCM buffers.";
        case WaveWriterError::outputFileHandleUnavailable:
            return "WaveWriter could not open the output file.";
    }
    return {};
}

std::string description(const CaptureError& error) {
    // One overload for each alternative of `CaptureError`; a type added to the variant needs its
    // own here. For the two enums the unqualified call picks the exact overload above rather than
    // converting back to `CaptureError`, which would recurse.
    struct Describe {
        std::string operator()(const SidecarRuntimeError& e) const { return e.description(); }
        std::string operator()(const AudioTapSessionError& e) const { return e.description(); }
        std::string operator()(PermissionError e) const { return description(e); }
        std::string operator()(WaveWriterError e) const { return description(e); }
        std::string operator()(const PlatformError& e) const { return e.localizedDescription; }
    };
    return std::visit(Describe{}, error);
}
