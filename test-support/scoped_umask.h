#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

/// Sets the process's file mode creation mask for its lifetime; the children started meanwhile
/// inherit it, as a program started from a login shell does.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t previous_;
};

/// The permission bits of a file or directory in octal ("0600"), not following a link;
/// "missing" when there is nothing.
inline std::string permission_bits(const std::filesystem::path& path) {
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return text;
}
