/*
 * Detaches the process from the machine's network with unshare, then raises the new namespace's
 * loopback through interface ioctls.
 */
#include "private_network.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

bool enter_private_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    // A new namespace starts with loopback down. The socket carries no traffic; it is only a
    // handle for the ioctls.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket for loopback");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        // The current flags were read first so that adding IFF_UP keeps the others.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // Saved because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!up) throw std::system_error(error, std::generic_category(), "bringing up loopback");
    return true;
}

bool isolate_tests_in_private_network() {
    struct Isolation : ::testing::Environment {
        void SetUp() override { enter_private_network(); }
    };
    ::testing::AddGlobalTestEnvironment(new Isolation);
    // GoogleTest owns the registered environment and deletes it.
    return true;
}
