#include "file_sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.h"

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<void, std::error_code> sync_file_data(int fd) {
    // Only an interrupted call is made again: the system reports a write it lost once, and a
    // second call could then succeed without the data.
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}

std::expected<void, std::error_code> sync_directory(const std::filesystem::path& directory) {
    const UniqueFd folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::unexpected(last_error());
    while (::fsync(folder.get()) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}
