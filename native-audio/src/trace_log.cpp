#include "trace_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <system_error>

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

void appendToExisting(const std::filesystem::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (::lseek(fd, 0, SEEK_END) >= 0) writeAll(fd, bytes);
    ::close(fd);
}

// The whole file at once: written beside it under a temporary name, then moved into place.
void writeAtomically(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const bool ok = writeAll(fd, bytes);
    if (::close(fd) != 0 || !ok || std::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

}  // namespace

std::filesystem::path userTemporaryDirectory() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
    return "/tmp";
}

void setSidecarLogURL() { sidecarLogURL = userTemporaryDirectory() / kSidecarLogFileName; }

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
    const std::string bytes = line + "\n";
    std::error_code error;
    if (std::filesystem::exists(sidecarLogURL, error)) {
        appendToExisting(sidecarLogURL, bytes);
    } else if (!error) {
        writeAtomically(sidecarLogURL, bytes);
    }
}
