#pragma once

#include <cstdlib>
#include <string>
#include <vector>

/// The command that runs a program under strace with `options` (the program and its arguments go
/// after it): every process it starts is followed, and strace's own messages are left out.
inline std::vector<std::string> strace_command(const std::vector<std::string>& options) {
    std::vector<std::string> command = {"strace", "-f", "-qq"};
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer cannot look for leaks in a traced process; its check at exit fails the run.
    const char* options_now = std::getenv("ASAN_OPTIONS");
    command.insert(command.end(), {"-E", std::string("ASAN_OPTIONS=") +
                                             (options_now ? options_now : "") + ":detect_leaks=0"});
#endif
    command.insert(command.end(), options.begin(), options.end());
    return command;
}
