#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// One answer as the client received it.
struct HttpReply {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    /// The first value of a header, if present.
    std::optional<std::string> header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// A blocking HTTP/1.1 client on one persistent loopback connection (Beast). Throws on transport
/// errors, so a connection the server closed shows up as an exception.
class HttpClient {
  public:
    explicit HttpClient(std::uint16_t port);
    ~HttpClient();
    HttpClient(HttpClient&&) noexcept;

    /// Sends one request (Host and Content-Length are added) and reads its answer.
    HttpReply send(std::string_view method, std::string_view target, const HeaderList& headers = {},
                   std::string body = {}, unsigned version = 11);

    /// Writes raw bytes, then reads one answer (`head` for an answer to HEAD).
    HttpReply send_raw(std::string_view bytes, bool head = false);

    /// Writes raw bytes and reads nothing.
    void send_raw_only(std::string_view bytes);

    /// Whether the server has closed the connection (reads until end of stream or timeout).
    bool closed_by_peer();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// One request on a fresh connection.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const HeaderList& headers = {}, std::string body = {});
