#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class thread_pool;
}

namespace http {

enum class Method { Get, Head, Post, Options, Other };

/// One header field as received.
struct HeaderField {
    std::string_view name;
    std::string_view value;
};

/// A request as the router and its handlers see it. The views point into the connection's
/// buffers and stay valid until the handler's answer has been sent.
struct Request {
    Method method = Method::Other;
    /// The path as sent, before percent-decoding; routing matches it exactly.
    std::string_view path;
    /// The query string after "?", empty when absent.
    std::string_view query;
    std::vector<HeaderField> headers;
    /// The body; read before the handler runs only on routes that take a JSON body.
    std::string body;
    /// The raw path segments captured by ":name" segments of the route, by name.
    std::vector<std::pair<std::string_view, std::string_view>> path_params;
    /// Where handlers send work that blocks (files, SQLite, child processes), see `run_blocking`.
    boost::asio::thread_pool* blocking_pool = nullptr;

    /// The first value of the header `name` (matched without regard to case), if any.
    std::optional<std::string_view> header(std::string_view name) const;
};

/// Splits a request target into path and query; an absolute-form target keeps only its path.
std::pair<std::string_view, std::string_view> split_target(std::string_view target);

}  // namespace http
