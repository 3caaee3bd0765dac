// The main program's side of the capture protocol: the capture child's output, line by line,
// read as the ready frame and as the stop result, and its standard error as the failure text.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "os/child_process.h"
#include "recording/sidecar_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Larger inputs would not fit the pipe without a reader on the other side.
    if (size > 60000) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) std::abort();
    if (::write(ends[1], data, size) != static_cast<ssize_t>(size)) std::abort();
    ::close(ends[1]);
    BufferedReader reader{UniqueFd(ends[0])};
    for (int frames = 0; frames < 1000; ++frames) {
        auto frame = read_next_frame(reader);
        if (!frame || !*frame) break;
        const std::string& line = **frame;
        if (auto ready = parse_ready_frame(line); !ready) (void)ready.error().text();
        (void)decode_ready_payload(line);
        if (auto stop = decode_stop_result_payload(line)) {
            const std::uint64_t seconds = rounded_duration_seconds(stop->duration_seconds);
            if (std::isfinite(stop->duration_seconds) && stop->duration_seconds >= 0 &&
                stop->duration_seconds < 1e15 &&
                std::fabs(static_cast<double>(seconds) - stop->duration_seconds) > 0.5) {
                std::abort();
            }
        }
    }
    (void)last_non_empty_line(bytes);
    (void)sidecar_error_output(bytes);
    return 0;
}
