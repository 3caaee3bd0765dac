/*
 * Declares the bridge's front object: a pointer to the shared state and a client built from that
 * same pointer. Each operation is a coroutine, and apart from the status the public ones report
 * failure as a value in a std::expected.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "codex/codex_account.h"
#include "codex/codex_chat.h"
#include "codex/codex_client.h"
#include "codex/codex_error.h"
#include "codex/codex_shared_state.h"

/// What the local API asks of the Codex bridge: chat turns, sign-in and the status. Copies share
/// one state.
class CodexService {
  public:
    explicit CodexService(std::shared_ptr<CodexSharedState> shared)
        : shared_(shared), client_(std::move(shared)) {}

    boost::asio::awaitable<TurnOutcome> chat(std::string text, std::optional<std::string> model,
                                             nlohmann::json context);
    boost::asio::awaitable<CodexStatusSnapshot> status(bool refresh);
    boost::asio::awaitable<RpcOutcome> login_start(std::string type);
    boost::asio::awaitable<RpcOutcome> login_cancel(std::string login_id);
    boost::asio::awaitable<std::expected<void, CodexError>> logout();
    // Two layers: the outer error means the call failed, while a success may still hold no event.
    boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, CodexError>> login_event(
        std::string login_id);

  private:
    /// The chat's steps after the bring-up, run on the connection's executor.
    boost::asio::awaitable<TurnOutcome> chat_turn(std::string message,
                                                  std::optional<std::string> model,
                                                  nlohmann::json context);
    boost::asio::awaitable<TurnOutcome> wait_for_turn(std::string turn_id,
                                                      OneShotReceiver<TurnOutcome> reply);
    boost::asio::awaitable<CodexStatusSnapshot> snapshot_from_account_payload(
        nlohmann::json payload, std::optional<std::string> label);

    // Must stay declared before client_: members are initialised in declaration order, so the
    // constructor copies the pointer here before client_ is given the parameter by move. Swapped,
    // this member could be left null.
    std::shared_ptr<CodexSharedState> shared_;
    CodexClient client_;
};
