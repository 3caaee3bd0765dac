#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "unique_fd.h"

namespace http {

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kPlainTextContentType = "text/plain; charset=utf-8";

/// An open file whose bytes are sent as the body after a Content-Length of `size`.
class FileBody {
  public:
    FileBody(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}

    /// Opens a regular file for reading and takes its size; blocks, so call it on the blocking
    /// pool.
    static std::expected<FileBody, std::error_code> open(const std::filesystem::path& path);

    const UniqueFd& fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

  private:
    UniqueFd fd_;
    std::uint64_t size_;
};

/// A handler's or the framework's answer. The cross-origin layer adds its headers on the way out;
/// for HEAD the server sends the headers (Content-Length included) without the body.
struct Response {
    unsigned status = 200;
    std::string content_type;  // no content-type header when empty
    std::string body;
    std::optional<FileBody> file;  // sent in place of `body` when present
    std::vector<std::pair<std::string, std::string>> headers;

    /// 200 with a JSON text (already compact) as "application/json".
    static Response json(std::string body);
    /// An error: the status and the bare text as "text/plain; charset=utf-8".
    static Response text(unsigned status, std::string text);
    /// The status with an empty body and no content type.
    static Response empty(unsigned status);
    /// 200 with the file's bytes and the given content type.
    static Response file_body(FileBody file, std::string content_type);

    std::uint64_t content_length() const { return file ? file->size() : body.size(); }
};

}  // namespace http
