#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codex/async_mutex.h"
#include "codex/codex_error.h"
#include "codex/one_shot.h"
#include "codex/outgoing_queue.h"

/// How to start the agent program.
struct CodexCommand {
    std::string program;
    std::vector<std::string> args;  // placed before the server arguments
    std::string label;              // shown to the user

    bool operator==(const CodexCommand&) const = default;
};

/// Where the agent listens and how long the bridge waits for it. The program uses the defaults;
/// tests point the bridge at an ephemeral port with short limits.
struct CodexSettings {
    static constexpr std::uint16_t kAgentPort = 5198;

    std::string host = "127.0.0.1";
    std::uint16_t port = kAgentPort;
    std::chrono::milliseconds probe_limit{1500};
    std::chrono::milliseconds start_connect_limit{12'000};
    std::chrono::milliseconds connect_retry_delay{300};
    std::chrono::milliseconds request_limit{30'000};
    std::chrono::milliseconds turn_limit{90'000};

    /// "127.0.0.1:5198"
    std::string authority() const { return host + ":" + std::to_string(port); }
    /// "ws://127.0.0.1:5198"
    std::string url() const { return "ws://" + authority(); }
};

/// A reply to one of the bridge's requests: the reply's result, or why there is none.
using RpcOutcome = std::expected<nlohmann::json, CodexError>;
/// A chat turn's outcome: the answer text, or why there is none.
using TurnOutcome = std::expected<std::string, CodexError>;

struct CodexRuntimeState;
class CodexProcess;  // codex/codex_process.h

/// One request waiting for its reply. `on_result` (optional) runs under the state lock when a
/// successful reply arrives, just before the reply is handed over, so that whatever the reply
/// starts is registered before the next message of the agent is handled.
struct PendingRequest {
    OneShotSender<RpcOutcome> reply;
    std::function<void(CodexRuntimeState&, const nlohmann::json& result)> on_result;
};

/// One running chat turn awaiting completion, kept under its turn id.
struct ChatTurnWaiter {
    std::string thread_id;
    std::string delta_text;
    std::string final_text;
    OneShotSender<TurnOutcome> reply;
};

/// The attached connection: the sending end of its writer's queue, which connection it is, and
/// the executor its reader and writer run on.
struct CodexOutgoing {
    OutgoingSender sender;
    std::uint64_t connection_id = 0;
    boost::asio::any_io_executor executor;
};

/// The bridge's whole mutable state, guarded by `CodexSharedState::lock`.
struct CodexRuntimeState {
    std::optional<CodexCommand> command;
    std::shared_ptr<CodexProcess> process;
    std::optional<CodexOutgoing> outgoing;
    std::unordered_map<std::uint64_t, PendingRequest> pending_requests;
    std::unordered_map<std::string, nlohmann::json> login_events;
    std::optional<nlohmann::json> last_login_event;
    std::unordered_map<std::string, ChatTurnWaiter> chat_waiters;
    std::uint64_t next_request_id = 1;
    bool initialized = false;
    std::uint64_t next_connection_id = 1;
};

/// The Codex bridge's runtime state behind its asynchronous lock, shared by every `CodexService`.
struct CodexSharedState {
    explicit CodexSharedState(CodexSettings settings = {}) : settings(std::move(settings)) {}

    const CodexSettings settings;
    AsyncMutex lock;
    CodexRuntimeState state;
    /// The bring-up in progress: callers that arrive while one runs wait for its outcome rather
    /// than queueing for a bring-up of their own, so that overlapping calls start one agent, send
    /// one "initialize", and are all answered within one bring-up's limits.
    struct BringUp {
        std::mutex mutex;  // held only to join or to finish; never across a wait
        bool running = false;
        std::vector<OneShotSender<std::expected<void, CodexError>>> waiters;
    } bring_up;
};
