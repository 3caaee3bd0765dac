#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "app_state.h"
#include "http/request.h"
#include "http/response.h"

/// GET "/health": whether this request is paired, the recording in progress and the counts of
/// pairing requests and inbox entries. Never refuses.
boost::asio::awaitable<http::Response> health(const AppState& state, const http::Request& request);
