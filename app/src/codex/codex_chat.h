#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "codex/codex_shared_state.h"

std::string build_codex_prompt(std::string_view text, const nlohmann::json& context);
std::optional<std::string> normalize_model(const std::optional<std::string>& model);
ChatTurnWaiter* waiter_by_ids_mut(std::unordered_map<std::string, ChatTurnWaiter>& waiters,
                                  const std::optional<std::string>& turn_id,
                                  const std::optional<std::string>& thread_id);
std::optional<ChatTurnWaiter> remove_waiter_by_ids(
    std::unordered_map<std::string, ChatTurnWaiter>& waiters,
    const std::optional<std::string>& turn_id, const std::optional<std::string>& thread_id);
std::string turn_error_message(const nlohmann::json& turn);

/// The id of `result`'s `object` ("thread" or "turn"), trimmed, when it is a non-blank text.
std::optional<std::string> started_id(const nlohmann::json& result, const char* object);
/// The params of the chat's "thread/start" and "turn/start" requests.
nlohmann::json thread_start_params(const std::optional<std::string>& model);
nlohmann::json turn_start_params(const std::string& thread_id, std::string prompt);

/// Ends every chat turn in progress with `error`.
boost::asio::awaitable<void> reject_chat_waiters(CodexSharedState& shared, CodexError error);
