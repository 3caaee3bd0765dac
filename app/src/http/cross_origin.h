#pragma once

#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"

namespace http {

/// What the cross-origin layer answers; every value is sent exactly as given.
struct CrossOriginSettings {
    std::vector<std::string> allowed_origins;  // matched byte for byte
    std::string allow_methods;
    std::string allow_headers;
    std::string vary;
};

/// The cross-origin layer around the whole router: it answers every OPTIONS request itself and
/// marks every other answer.
class CrossOriginLayer {
  public:
    explicit CrossOriginLayer(CrossOriginSettings settings) : settings_(std::move(settings)) {}

    /// The answer to an OPTIONS request, on any path: 200, empty, with the allow-lists.
    Response preflight(const Request& request) const;
    /// Adds "access-control-allow-origin" (only for a listed Origin) and "vary" to an answer.
    void apply(const Request& request, Response& response) const;

    const CrossOriginSettings& settings() const { return settings_; }

  private:
    void add_allow_origin(const Request& request, Response& response) const;

    CrossOriginSettings settings_;
};

}  // namespace http
