#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "codex_service/codex_shared_state.h"

struct CodexSocket;  // codex_service/codex_socket.h

/// The account summary read from the agent.
struct CodexAccount {
    std::optional<std::string> email;
    std::optional<std::string> plan_type;
    std::string type;

    bool operator==(const CodexAccount&) const = default;
    /// {"email", "planType", "type"} in this order, absent values as null.
    nlohmann::ordered_json to_json() const;
};

/// What the status route answers.
struct CodexStatusSnapshot {
    bool available = false;
    bool authenticated = false;
    std::optional<CodexAccount> account;
    std::optional<nlohmann::json> login_event;
    std::optional<std::string> codex_command;
    std::optional<std::string> error;

    /// The six keys in their fixed order, absent values as null.
    nlohmann::ordered_json to_json() const;
};

/// What `resolve_codex_command` looks at, read from the process by `codex_search_inputs`.
struct CodexSearchInputs {
    std::optional<std::string> codex_bin;  // CODEX_BIN, when set and valid UTF-8
    std::optional<std::filesystem::path> current_dir;
    std::optional<std::string> home;  // HOME
    std::optional<std::string> path;  // PATH
};

CodexSearchInputs codex_search_inputs();
/// The first agent program candidate that qualifies, or none.
std::optional<CodexCommand> resolve_codex_command(const CodexSearchInputs& inputs);
std::optional<CodexCommand> resolve_codex_command();

/// Why no connection to the agent was opened. `refused`: the listener on the agent's port is not
/// the user's own, or whose it is cannot be told; no retry mends that.
struct CodexConnectFailure {
    std::string message;
    bool refused = false;
};

/// The handle through which every Codex operation is reached; copies share one state.
class CodexService {
  public:
    static constexpr const char* kNoCodexFound = "No encontre Codex.app en esta Mac.";

    explicit CodexService(std::shared_ptr<CodexSharedState> shared) : shared_(std::move(shared)) {}

    const CodexSettings& settings() const { return shared_->settings; }

    // The agent program.
    boost::asio::awaitable<std::optional<CodexCommand>> cached_command() const;
    boost::asio::awaitable<void> store_command(CodexCommand command) const;
    boost::asio::awaitable<std::expected<void, std::string>> start_process_if_needed(
        CodexCommand command) const;
    boost::asio::awaitable<void> handle_process_exit() const;

    // The connection and the JSON-RPC client.
    boost::asio::awaitable<std::expected<void, std::string>> ensure_ready() const;
    /// Whether an agent already listening was attached; an error text when the listener on the
    /// agent's port is refused.
    boost::asio::awaitable<std::expected<bool, std::string>> try_connect_existing_socket() const;
    /// Connects with retries until `limit`; a listener that is not the user's own is never
    /// connected to.
    boost::asio::awaitable<std::expected<std::shared_ptr<CodexSocket>, CodexConnectFailure>>
    connect_socket(std::chrono::milliseconds limit) const;
    boost::asio::awaitable<void> attach_connection(std::shared_ptr<CodexSocket> socket) const;
    /// The end of connection `connection_id`; the end of one that is no longer attached changes
    /// nothing.
    boost::asio::awaitable<void> handle_disconnect(std::uint64_t connection_id) const;
    boost::asio::awaitable<RpcOutcome> rpc(std::string method, nlohmann::json params) const;
    boost::asio::awaitable<std::expected<void, std::string>> send_notification(
        std::string method, nlohmann::json params) const;

    // Incoming messages.
    boost::asio::awaitable<std::expected<void, std::string>> handle_message(std::string text) const;
    boost::asio::awaitable<void> reject_chat_waiters(std::string message) const;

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
    boost::asio::awaitable<std::expected<void, std::string>> logout() const;
    boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>> login_event(
        std::string login_id) const;

    const std::shared_ptr<CodexSharedState>& shared() const { return shared_; }

  private:
    /// `rpc` with a hook that runs under the state lock when the reply succeeds.
    boost::asio::awaitable<RpcOutcome> rpc_with(
        std::string method, nlohmann::json params,
        std::function<void(CodexRuntimeState&, const nlohmann::json&)> on_result) const;
    boost::asio::awaitable<std::expected<void, std::string>> bring_up() const;
    /// The chat's steps after the bring-up, run on the connection's executor.
    boost::asio::awaitable<TurnOutcome> chat_turn(std::string message,
                                                  std::optional<std::string> model,
                                                  nlohmann::json context) const;
    /// Answers a request of the agent with a "method not found" error reply.
    boost::asio::awaitable<void> refuse_agent_request(nlohmann::json id, std::string method) const;

    std::shared_ptr<CodexSharedState> shared_;
};

// Chat helpers.
std::string build_codex_prompt(std::string_view text, const nlohmann::json& context);
std::optional<std::string> normalize_model(const std::optional<std::string>& model);
std::filesystem::path current_working_directory();
ChatTurnWaiter* waiter_by_ids_mut(std::unordered_map<std::string, ChatTurnWaiter>& waiters,
                                  const std::optional<std::string>& turn_id,
                                  const std::optional<std::string>& thread_id);
std::optional<ChatTurnWaiter> remove_waiter_by_ids(
    std::unordered_map<std::string, ChatTurnWaiter>& waiters,
    const std::optional<std::string>& turn_id, const std::optional<std::string>& thread_id);
std::string turn_error_message(const nlohmann::json& turn);

// Account helpers.
std::optional<CodexAccount> parse_account(const nlohmann::json* value);
std::string normalize_login_type(std::string_view type);
std::optional<nlohmann::json> normalize_login_event(const std::string& method,
                                                    const nlohmann::json* params);

/// Compact JSON as the bridge writes it: keys in ascending byte order, UTF-8 as it is.
std::string to_compact_json(const nlohmann::json& value);
