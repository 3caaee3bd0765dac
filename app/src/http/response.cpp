/*
 * Builds the answers that the connection code writes out and opens the files that some of them
 * carry. Whatever a factory does not set keeps the default of Response, such as status 200.
 */
#include "http/response.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace http {

std::expected<FileBody, std::error_code> FileBody::open(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::error_code(errno, std::system_category()));
    struct stat info{};
    // Asking the descriptor instead of the path ties type and size to the file actually opened,
    // even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &info) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    // A read-only open(2) succeeds on a directory, so it is refused here.
    if (S_ISDIR(info.st_mode))
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    return FileBody(std::move(fd), static_cast<std::uint64_t>(info.st_size));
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
