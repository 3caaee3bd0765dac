#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "codex_service/codex_account.h"
#include "codex_service/codex_chat.h"
#include "codex_service/codex_error.h"
#include "codex_service/codex_json.h"
#include "codex_service/codex_process.h"
#include "codex_service/codex_shared_state.h"

class CodexConnection;  // codex_service/codex_connection.h

/// The handle through which every Codex operation is reached; copies share one state.
class CodexService {
  public:
    explicit CodexService(std::shared_ptr<CodexSharedState> shared) : shared_(std::move(shared)) {}

    const CodexSettings& settings() const { return shared_->settings; }
    const std::shared_ptr<CodexSharedState>& shared() const { return shared_; }

    // The agent program.
    boost::asio::awaitable<std::optional<CodexCommand>> cached_command() const;
    boost::asio::awaitable<void> store_command(CodexCommand command) const;
    boost::asio::awaitable<std::expected<void, CodexError>> start_process_if_needed(
        CodexCommand command) const;
    boost::asio::awaitable<void> handle_process_exit() const;

    // The connection and the JSON-RPC client.
    boost::asio::awaitable<std::expected<void, CodexError>> ensure_ready() const;
    /// Whether an agent already listening was attached; an error when the listener on the
    /// agent's port is refused.
    boost::asio::awaitable<std::expected<bool, CodexError>> try_connect_existing_socket() const;
    boost::asio::awaitable<void> attach_connection(
        std::shared_ptr<CodexConnection> connection) const;
    /// The end of connection `connection_id`; the end of one that is no longer attached changes
    /// nothing.
    boost::asio::awaitable<void> handle_disconnect(std::uint64_t connection_id) const;
    boost::asio::awaitable<RpcOutcome> rpc(std::string method, nlohmann::json params) const;
    boost::asio::awaitable<std::expected<void, CodexError>> send_notification(
        std::string method, nlohmann::json params) const;

    // Incoming messages.
    boost::asio::awaitable<std::expected<void, CodexError>> handle_message(std::string text) const;

    // Chat turns.
    boost::asio::awaitable<TurnOutcome> chat(std::string text, std::optional<std::string> model,
                                             nlohmann::json context) const;
    boost::asio::awaitable<TurnOutcome> wait_for_turn(std::string turn_id,
                                                      OneShotReceiver<TurnOutcome> reply) const;

    // Account, sign-in and status.
    boost::asio::awaitable<CodexStatusSnapshot> status(bool refresh) const;
    boost::asio::awaitable<CodexStatusSnapshot> snapshot_from_account_payload(
        nlohmann::json payload, std::optional<std::string> label) const;
    boost::asio::awaitable<RpcOutcome> login_start(std::string type) const;
    boost::asio::awaitable<RpcOutcome> login_cancel(std::string login_id) const;
    boost::asio::awaitable<std::expected<void, CodexError>> logout() const;
    boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, CodexError>> login_event(
        std::string login_id) const;

  private:
    /// `rpc` with a hook that runs under the state lock when the reply succeeds.
    boost::asio::awaitable<RpcOutcome> rpc_with(
        std::string method, nlohmann::json params,
        std::function<void(CodexRuntimeState&, const nlohmann::json&)> on_result) const;
    boost::asio::awaitable<std::expected<void, CodexError>> bring_up() const;
    /// The chat's steps after the bring-up, run on the connection's executor.
    boost::asio::awaitable<TurnOutcome> chat_turn(std::string message,
                                                  std::optional<std::string> model,
                                                  nlohmann::json context) const;

    std::shared_ptr<CodexSharedState> shared_;
};
