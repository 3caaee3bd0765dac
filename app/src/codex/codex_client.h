#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "codex/codex_error.h"
#include "codex/codex_process.h"
#include "codex/codex_shared_state.h"

class CodexConnection;  // codex/codex_connection.h

/// The agent, brought up on demand, and the JSON-RPC client over its connection; copies share
/// one state.
class CodexClient {
  public:
    explicit CodexClient(std::shared_ptr<CodexSharedState> shared) : shared_(std::move(shared)) {}

    const CodexSettings& settings() const { return shared_->settings; }

    /// The agent program found earlier, and the one to keep for the next bring-up.
    boost::asio::awaitable<std::optional<CodexCommand>> cached_command();
    boost::asio::awaitable<void> store_command(CodexCommand command);

    /// An attached and initialised connection: the one there is, or an agent already listening,
    /// or one started now.
    boost::asio::awaitable<std::expected<void, CodexError>> ensure_ready();
    boost::asio::awaitable<RpcOutcome> rpc(std::string method, nlohmann::json params);
    /// `rpc` with a hook that runs under the state lock when the reply succeeds.
    boost::asio::awaitable<RpcOutcome> rpc_with(
        std::string method, nlohmann::json params,
        std::function<void(CodexRuntimeState&, const nlohmann::json&)> on_result);
    boost::asio::awaitable<std::expected<void, CodexError>> send_notification(
        std::string method, nlohmann::json params);

    /// The end of the agent: what it left waiting is failed, and the next bring-up starts one.
    boost::asio::awaitable<void> handle_process_exit();

  private:
    boost::asio::awaitable<std::expected<void, CodexError>> bring_up();
    boost::asio::awaitable<std::expected<void, CodexError>> start_process_if_needed(
        CodexCommand command);
    /// Whether an agent already listening was attached; an error when the listener on the
    /// agent's port is refused.
    boost::asio::awaitable<std::expected<bool, CodexError>> try_connect_existing_socket();
    boost::asio::awaitable<void> attach_connection(std::shared_ptr<CodexConnection> connection);
    /// The end of connection `connection_id`; the end of one that is no longer attached changes
    /// nothing.
    boost::asio::awaitable<void> handle_disconnect(std::uint64_t connection_id);
    boost::asio::awaitable<std::expected<void, CodexError>> handle_message(std::string text);

    std::shared_ptr<CodexSharedState> shared_;
};
