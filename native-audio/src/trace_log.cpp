#include "trace_log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "private_files.h"

std::filesystem::path sidecarLogURL;

namespace {

constexpr const char* kSidecarLogFileName = "nuvelta-helper-audio.log";

bool writeAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void setSidecarLogURL() {
    if (auto dir = user_temporary_directory()) sidecarLogURL = *dir / kSidecarLogFileName;
}

std::string timestamped(const std::string& message) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(stamp) + " " + message;
}

void logSidecarTrace(const std::string& message) {
    const std::string line = kSidecarTracePrefix + timestamped(message);
    writeAll(STDERR_FILENO, line + "\n");
    appendSidecarLogLine(line);
}

void appendSidecarLogLine(const std::string& line) {
    if (sidecarLogURL.empty()) return;
    (void)append_to_private_file(sidecarLogURL, line + "\n");
}
