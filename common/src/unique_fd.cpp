#include "unique_fd.h"

#include <unistd.h>

#include <cerrno>

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, std::error_code> UniqueFd::close() {
    // The descriptor is gone even when the close fails (also when interrupted): never closed twice.
    if (fd_ < 0) return {};
    if (::close(std::exchange(fd_, -1)) != 0)
        return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}
