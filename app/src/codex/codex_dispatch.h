#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "codex/codex_error.h"

struct CodexSharedState;

/// Handles one message of the agent: a reply to one of the bridge's requests, one of the
/// notifications the bridge acts on, or a request of the agent's own, which is refused. Every
/// other message is ignored; the only failure is a text that is not JSON.
boost::asio::awaitable<std::expected<void, CodexError>> dispatch_agent_message(
    CodexSharedState& shared, std::string text);
