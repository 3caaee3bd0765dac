#include "control_protocol.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

namespace {

bool isBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string errnoDetail(int error) {
    if (const char* name = strerrorname_np(error)) return name;
    return "errno " + std::to_string(error);
}

// Decodes UTF-8 strictly (no overlong forms, no surrogates); none for invalid input.
std::optional<std::vector<char32_t>> decodeUtf8(std::string_view bytes) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        char32_t c = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            c = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            c = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            c = lead & 0x07;
        } else {
            return std::nullopt;
        }
        if (i + length > bytes.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            c = (c << 6) | (next & 0x3F);
        }
        constexpr std::array<char32_t, 5> kMinimum = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kMinimum[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        out.push_back(c);
        i += length;
    }
    return out;
}

// White space and newlines: the separator categories, U+0009 to U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Lower-cased, the text equals "stop". No character outside ASCII lower-cases into ASCII
// letters s, t, o or p, so comparing ASCII letters without case is the same test.
bool isStopWord(const std::vector<char32_t>& text) {
    constexpr std::u32string_view kStop = U"stop";
    if (text.size() != kStop.size()) return false;
    for (std::size_t i = 0; i < kStop.size(); ++i) {
        const char32_t c = text[i] >= U'A' && text[i] <= U'Z' ? text[i] + 32 : text[i];
        if (c != kStop[i]) return false;
    }
    return true;
}

}  // namespace

std::expected<std::optional<std::string>, SidecarRuntimeError> FramedStdinReader::readFrame() {
    for (;;) {
        const auto newline = buffer.find('\n');
        if (newline != std::string::npos) {
            std::string frame = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            if (SidecarControlProtocol::trimmed(frame).empty()) continue;
            return frame;
        }
        std::array<char, kReadBlockSize> block{};
        const ssize_t count = ::read(fileDescriptor, block.data(), block.size());
        if (count > 0) {
            buffer.append(block.data(), static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SidecarRuntimeError::stdinReadFailed(errnoDetail(errno)));
        }
        if (buffer.empty()) return std::nullopt;
        std::string last = std::move(buffer);
        buffer.clear();
        if (SidecarControlProtocol::trimmed(last).empty()) return std::nullopt;
        return last;
    }
}

bool FramedStdinReader::waitForInput(int wakeDescriptor) {
    if (buffer.find('\n') != std::string::npos) return true;
    std::array<pollfd, 2> descriptors{pollfd{fileDescriptor, POLLIN, 0},
                                      pollfd{wakeDescriptor, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(descriptors.data(), descriptors.size(), -1);
        if (ready < 0 && errno == EINTR) continue;
        // A failed poll leaves the answer to the read.
        if (ready < 0 || descriptors[0].revents != 0) return true;
        if (descriptors[1].revents != 0) return false;
    }
}

namespace SidecarControlProtocol {

std::string_view trimmed(std::string_view frame) {
    while (!frame.empty() && isBlankByte(frame.front())) frame.remove_prefix(1);
    while (!frame.empty() && isBlankByte(frame.back())) frame.remove_suffix(1);
    return frame;
}

std::expected<StartRequest, CaptureError> decodeStartRequestFrame(std::string_view frame) {
    const std::string_view payload = trimmed(frame);
    if (payload.empty()) return std::unexpected(SidecarRuntimeError::emptyStartRequest());
    auto request = decodeStartRequest(payload);
    if (!request) return std::unexpected(request.error());
    return std::move(*request);
}

std::expected<void, SidecarRuntimeError> parseStopFrame(std::string_view frame) {
    const std::string_view payload = trimmed(frame);
    if (payload.empty()) return {};
    if (auto text = decodeUtf8(payload)) {
        auto first = std::find_if_not(text->begin(), text->end(), isWhitespaceOrNewline);
        auto last = std::find_if_not(text->rbegin(), std::make_reverse_iterator(first),
                                     isWhitespaceOrNewline)
                        .base();
        if (isStopWord(std::vector<char32_t>(first, last))) return {};
    }
    const auto value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_object()) {
        const auto command = value.find("command");
        if (command != value.end() && command->is_string()) {
            const StopSignal signal{command->get<std::string>()};
            if (auto text = decodeUtf8(signal.command); text && isStopWord(*text)) return {};
        }
    }
    return std::unexpected(SidecarRuntimeError::invalidStopSignal());
}

}  // namespace SidecarControlProtocol
