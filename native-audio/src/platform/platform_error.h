#pragma once

#include <cstdint>
#include <string>

/// An error that the platform reports with its own description: a failed engine start, a
/// file-system call, the JSON decoder. The program prints `localizedDescription` as it stands.
struct PlatformError {
    std::int32_t code = 0;
    std::string localizedDescription;
};
