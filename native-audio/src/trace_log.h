#pragma once

#include <filesystem>
#include <string>

/// Where trace lines are appended: "nuvelta-helper-audio.log" in the user's temporary directory.
extern std::filesystem::path sidecarLogURL;

/// Points `sidecarLogURL` at the log file in the user's temporary directory; leaves it empty
/// (no log file) when that directory is not the user's alone.
void setSidecarLogURL();

/// The current UTC time (yyyy-MM-ddTHH:mm:ssZ), one blank and the message.
std::string timestamped(const std::string& message);
/// Writes "[NuveltaHelperAudio] " + timestamped(message) to standard error and to the log.
void logSidecarTrace(const std::string& message);
/// Appends the line and an LF to the log file; every failure is ignored, and nothing is written
/// through a link or into a file that is not the user's alone.
void appendSidecarLogLine(const std::string& line);

inline constexpr const char* kSidecarTracePrefix = "[NuveltaHelperAudio] ";
