/*
 * Splits a descriptor's byte stream into LF-ended frames and decides what a start or stop frame
 * means. Bytes read past a frame's LF stay in the reader's buffer, so both of its methods look
 * there before they turn to the descriptor. The decoding functions keep no state and trim each
 * frame themselves, since the reader hands it over as it came. Failures travel back as values in
 * `std::expected`.
 */
#include "control_protocol.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "text.h"

std::expected<std::optional<std::string>, SidecarRuntimeError> FramedStdinReader::readFrame() {
    for (;;) {
        const auto newline = buffer.find('\n');
        if (newline != std::string::npos) {
            std::string frame = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            // Blank lines are skipped: "\r\n\nstop\n" yields "stop" on the first call.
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
            return std::unexpected(SidecarRuntimeError::stdinReadFailed(errnoName(errno)));
        }
        // End of input: bytes left without an LF still count as a last frame, so "stop" followed
        // by the end gives "stop", and the next call reads again and gives none.
        if (buffer.empty()) return std::nullopt;
        std::string last = std::move(buffer);
        buffer.clear();
        if (SidecarControlProtocol::trimmed(last).empty()) return std::nullopt;
        return last;
    }
}

bool FramedStdinReader::waitForInput(int wakeDescriptor) {
    // `poll` knows nothing of bytes already taken from the descriptor; without this test a
    // buffered frame could wait forever.
    if (buffer.find('\n') != std::string::npos) return true;
    std::array<pollfd, 2> descriptors{pollfd{fileDescriptor, POLLIN, 0},
                                      pollfd{wakeDescriptor, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(descriptors.data(), descriptors.size(), -1);
        if (ready < 0 && errno == EINTR) continue;
        // A failed poll leaves the answer to the read.
        if (ready < 0 || descriptors[0].revents != 0) return true;
        // Tested after the input, so a frame that arrives together with the wake is still read.
        if (descriptors[1].revents != 0) return false;
    }
}

namespace SidecarControlProtocol {

std::string_view trimmed(std::string_view frame) {
    while (!frame.empty() && is_json_white_space(frame.front())) frame.remove_prefix(1);
    while (!frame.empty() && is_json_white_space(frame.back())) frame.remove_suffix(1);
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
    if (ascii_iequals("stop", trim_unicode(payload))) return {};
    // With exceptions off, malformed text gives a discarded value, which is no object and so ends
    // in the error below.
    const auto value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_object()) {
        const auto command = value.find("command");
        if (command != value.end() && command->is_string()) {
            const StopSignal signal{command->get<std::string>()};
            if (ascii_iequals("stop", signal.command)) return {};
        }
    }
    return std::unexpected(SidecarRuntimeError::invalidStopSignal());
}

}  // namespace SidecarControlProtocol
