/*
 * Stamps trace messages with the UTC time and sends them to standard error and, once
 * setSidecarLogURL has found a directory, to a log file too.
 */
#include "trace_log.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "private_files.h"
#include "write_all.h"

std::filesystem::path sidecarLogURL;

namespace {

constexpr const char* kSidecarLogFileName = "nuvelta-helper-audio.log";

}  // namespace

void setSidecarLogURL() {
    if (auto dir = user_temporary_directory()) sidecarLogURL = *dir / kSidecarLogFileName;
}

std::string timestamped(const std::string& message) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    // With a four-digit year the stamp takes 20 characters and the terminating null.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(stamp) + " " + message;
}

void logSidecarTrace(const std::string& message) {
    const std::string line = kSidecarTracePrefix + timestamped(message);
    (void)write_all(STDERR_FILENO, line + "\n");
    appendSidecarLogLine(line);
}

void appendSidecarLogLine(const std::string& line) {
    // Until a path is set, logSidecarTrace reaches standard error only.
    if (sidecarLogURL.empty()) return;
    (void)append_to_private_file(sidecarLogURL, line + "\n");
}
