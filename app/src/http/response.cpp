#include "http/response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace http {

FileBody::~FileBody() {
    if (fd_ >= 0) ::close(fd_);
}

FileBody& FileBody::operator=(FileBody&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

std::expected<FileBody, std::error_code> FileBody::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    FileBody file(fd, 0);
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    if (S_ISDIR(info.st_mode))
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    file.size_ = static_cast<std::uint64_t>(info.st_size);
    return file;
}

Response Response::json(std::string body) {
    Response response;
    response.content_type = kJsonContentType;
    response.body = std::move(body);
    return response;
}

Response Response::text(unsigned status, std::string text) {
    Response response;
    response.status = status;
    response.content_type = kPlainTextContentType;
    response.body = std::move(text);
    return response;
}

Response Response::empty(unsigned status) {
    Response response;
    response.status = status;
    return response;
}

Response Response::file_body(FileBody file, std::string content_type) {
    Response response;
    response.content_type = std::move(content_type);
    response.file = std::move(file);
    return response;
}

}  // namespace http
