#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app_state.h"
#include "http/record_reader.h"
#include "http/request.h"
#include "http/response.h"

/// The body of POST "/codex/chat".
struct CodexChatPayload {
    std::string text;
    std::optional<std::string> model;
    nlohmann::json context;
};
extern const http::RecordSchema<CodexChatPayload> kCodexChatPayload;

/// The body of POST "/codex/login/start".
struct CodexLoginStartPayload {
    std::optional<std::string> type;
};
extern const http::RecordSchema<CodexLoginStartPayload> kCodexLoginStartPayload;

/// The body of POST "/codex/login/cancel".
struct CodexLoginCancelPayload {
    std::string login_id;
};
extern const http::RecordSchema<CodexLoginCancelPayload> kCodexLoginCancelPayload;

/// The query of GET "/codex/status".
struct CodexStatusQuery {
    std::optional<bool> refresh;
};
extern const http::RecordSchema<CodexStatusQuery> kCodexStatusQuery;

/// The query of GET "/codex/login/events".
struct CodexLoginEventsQuery {
    std::string login_id;
};
extern const http::RecordSchema<CodexLoginEventsQuery> kCodexLoginEventsQuery;

/// GET "/codex/status": the agent's status snapshot; never 502.
boost::asio::awaitable<http::Response> codex_status(const AppState& state,
                                                    const http::Request& request);
/// POST "/codex/login/start": starts a sign-in and answers the agent's result.
boost::asio::awaitable<http::Response> codex_login_start(const AppState& state,
                                                         const http::Request& request);
/// GET "/codex/login/events": the latest stored event of one sign-in, without asking the agent.
boost::asio::awaitable<http::Response> codex_login_events(const AppState& state,
                                                          const http::Request& request);
/// POST "/codex/login/cancel": cancels a sign-in and answers the agent's result.
boost::asio::awaitable<http::Response> codex_login_cancel(const AppState& state,
                                                          const http::Request& request);
/// POST "/codex/logout": signs out; {"status":"ok"}.
boost::asio::awaitable<http::Response> codex_logout(const AppState& state,
                                                    const http::Request& request);
/// POST "/codex/chat": one chat turn; {"text": answer}.
boost::asio::awaitable<http::Response> codex_chat(const AppState& state,
                                                  const http::Request& request);
