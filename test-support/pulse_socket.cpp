/*
 * Turns a path into a unix socket address and connects a stream socket to it, with an empty result
 * or -1 on failure.
 */
#include "pulse_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // An exact fit is refused too, so a zero byte remains to end the path.
    if (text.size() >= sizeof address.sun_path) return std::nullopt;
    text.copy(address.sun_path, text.size());
    return address;
}

int connectToSocket(const std::filesystem::path& path) {
    const auto address = unixSocketAddress(path);
    if (!address) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0)
        return fd;
    ::close(fd);
    return -1;
}
