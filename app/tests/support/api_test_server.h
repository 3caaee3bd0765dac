#pragma once

#include <cstdint>
#include <memory>

#include "http/server.h"
#include "http_client.h"
#include "os/runtime.h"

namespace http {
class Router;
}
struct AppState;

/// A router served on an ephemeral loopback port by its own run time, for component tests.
class ApiTestServer {
  public:
    explicit ApiTestServer(std::shared_ptr<const http::Router> router, std::size_t workers = 2,
                           http::ServerLimits limits = {});
    /// The local API's router over `state`.
    explicit ApiTestServer(const AppState& state);
    ~ApiTestServer();

    std::uint16_t port() const { return port_; }
    HttpClient client() const { return HttpClient(port_); }
    HttpReply send(std::string_view method, std::string_view target, const HeaderList& headers = {},
                   std::string body = {}) const {
        return http_request(port_, method, target, headers, std::move(body));
    }

    AsyncRuntime& runtime() { return runtime_; }

  private:
    AsyncRuntime runtime_;
    std::uint16_t port_ = 0;
};
