/*
 * Loops over write until the range is empty, cutting off the front that each call took. The
 * SigpipeGuard lives as long as the loop, and failures return as error codes made from errno.
 */
#include "write_all.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "sigpipe_guard.h"

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<void, std::error_code> write_all(int fd, std::span<const std::byte> bytes) {
    SigpipeGuard guard;
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A negative timeout waits without limit. An error or hang-up wakes the poll too,
                // and the next write then reports it.
                pollfd room{fd, POLLOUT, 0};
                if (::poll(&room, 1, -1) < 0 && errno != EINTR)
                    return std::unexpected(last_error());
                continue;
            }
            return std::unexpected(last_error());
        }
        // Nothing taken and no error: the output cannot take more, and would not next time.
        if (written == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}
