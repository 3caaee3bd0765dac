// The capture program's side of the capture protocol: standard input cut into frames by its
// reader, the first read as the start request and every later one as the stop.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 60000) return 0;  // what fits the pipe without a reader on the other side
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    if (::write(ends[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(ends[1]);

    FramedStdinReader reader(ends[0]);
    std::size_t framed = 0;
    for (bool first = true;; first = false) {
        auto frame = reader.readFrame();
        if (!frame || !*frame) break;
        const std::string& text = **frame;
        framed += text.size() + 1;
        if (framed > size + 1 || text.find('\n') != std::string::npos) std::abort();
        if (first) {
            (void)SidecarControlProtocol::decodeStartRequestFrame(text);
        } else {
            (void)SidecarControlProtocol::parseStopFrame(text);
        }
        (void)SidecarControlProtocol::trimmed(text);
    }
    ::close(ends[0]);
    return 0;
}
