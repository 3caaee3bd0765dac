#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

#include "unique_fd.h"

/// Writes all of `bytes` to `fd`: a short write goes on with the rest, an interrupted one is
/// retried, and an output in non-blocking mode (a terminal another program shares) is waited on
/// until it has room. The error is the one of the write that failed, after the part before it was
/// written: a full disk gives ENOSPC once what fitted is on it, a closed reading end gives EPIPE
/// (never SIGPIPE).
std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes);

inline std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    return write_all(fd, std::as_bytes(std::span(bytes)));
}

inline std::expected<void, std::error_code> write_all(const UniqueFd& fd, std::string_view bytes) {
    return write_all(fd.get(), bytes);
}
