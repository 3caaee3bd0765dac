#pragma once

#include <sys/un.h>

#include <filesystem>
#include <optional>

/// The address of the unix socket at `path`, such as a sound server's native socket; nothing
/// when the path is too long for one.
std::optional<sockaddr_un> unixSocketAddress(const std::filesystem::path& path);

/// A socket (close-on-exec) connected to what listens at `path`, or -1.
int connectToSocket(const std::filesystem::path& path);
