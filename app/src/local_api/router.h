#pragma once

#include <memory>

#include "app_state.h"
#include "http/router.h"

/// The local API's router over the shared state: the routes in table order, the cross-origin
/// layer around everything. Ends the program when an allowed origin is not a valid header value.
std::shared_ptr<const http::Router> router_with_state(AppState state);
