// Chat turns: one message of the web application becomes one turn in a fresh agent thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "codex_service/codex_json.h"
#include "codex_service/codex_service.h"
#include "private_files.h"
#include "text.h"

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

constexpr const char* kTextRequired = "text es requerido.";
constexpr const char* kNoAccount = "Codex no devolvio datos de cuenta.";
constexpr const char* kNotChatGpt = "Codex no esta autenticado con ChatGPT OAuth.";
constexpr const char* kNoThreadId = "Codex no devolvio threadId.";
constexpr const char* kNoTurnId = "Codex no devolvio turnId.";
constexpr const char* kTurnChannelClosed = "Codex cerro la respuesta antes de completar el turno.";
constexpr const char* kTurnTimeout = "Timeout esperando respuesta de Codex.";
constexpr const char* kTurnFailed = "Codex fallo al responder.";
constexpr const char* kModelPrefix = "openai-codex/";

// build_codex_prompt sends these in order, one per line. The last one introduces the context JSON
// that follows directly, so it has to stay last.
constexpr const char* kPromptLines[] = {
    "Sos Nuvelta, un asistente personal para organizar la vida del usuario.",
    "Responde en espanol rioplatense, breve, practico y sin mencionar que sos Codex salvo que te "
    "pregunten.",
    "No ejecutes comandos, no modifiques archivos y no propongas cambios de codigo para esta "
    "respuesta.",
    "Si el usuario pregunta por agenda, tareas, notas o comidas, usa exclusivamente los arrays del "
    "contexto y lista los titulos reales. No digas que solo tenes contadores si hay arrays "
    "disponibles.",
    "Si el contexto incluye localAction, respetalo como la accion ya aplicada por la app.",
    "Usa este contexto del dashboard como referencia:",
};

/// The id of `result`'s `object` ("thread" or "turn"), trimmed, when it is a non-blank text.
std::optional<std::string> started_id(const Json& result, const char* object) {
    const auto id = json_text(json_member(&result, object), "id");
    if (!id || is_blank(*id)) return std::nullopt;
    return trim_unicode(*id);
}

// The params of the chat's requests (built outside the coroutines: g++ 12 cannot compile braced
// JSON with string literals inside one).
Json account_read_params(bool refresh) { return {{"refreshToken", refresh}}; }

Json thread_start_params(const std::optional<std::string>& model) {
    // The path goes through to_valid_utf8 because its bytes need not be UTF-8, while JSON text
    // must be. The model key is left out altogether when normalize_model gives none.
    Json params = {{"approvalPolicy", "never"},
                   {"cwd", to_valid_utf8(current_working_directory().native())},
                   {"ephemeral", true},
                   {"personality", "friendly"},
                   {"sandbox", "read-only"},
                   {"serviceName", "nuvelta"},
                   {"sessionStartSource", "startup"}};
    if (auto name = normalize_model(model)) params["model"] = std::move(*name);
    return params;
}

Json turn_start_params(const std::string& thread_id, std::string prompt) {
    // The input is an array holding a single text object, hence the nested braces. The approval
    // and read-only settings of thread_start_params are repeated for the turn.
    return {{"approvalPolicy", "never"},
            {"input", Json::array({{{"text", std::move(prompt)}, {"type", "text"}}})},
            {"personality", "friendly"},
            {"sandboxPolicy", {{"type", "readOnly"}}},
            {"summary", "concise"},
            {"threadId", thread_id}};
}

}  // namespace

// Joins the fixed instructions, the context as compact JSON, a blank line and the user's message,
// in that order. Invalid UTF-8 in the context is replaced by to_compact_json and does not make the
// dump throw.
std::string build_codex_prompt(std::string_view text, const Json& context) {
    std::string prompt;
    for (const char* line : kPromptLines) {
        prompt += line;
        prompt += '\n';
    }
    prompt += to_compact_json(context);
    prompt += "\n\nMensaje del usuario: ";
    prompt += text;
    return prompt;
}

// Gives nullopt for a missing or blank model, otherwise the trimmed name without its provider
// prefix. The prefix is removed as often as it repeats: " openai-codex/openai-codex/abc " becomes
// "abc".
std::optional<std::string> normalize_model(const std::optional<std::string>& model) {
    if (!model || is_blank(*model)) return std::nullopt;
    std::string name = trim_unicode(*model);
    while (name.starts_with(kModelPrefix)) name.erase(0, std::string_view(kModelPrefix).size());
    return name;
}

std::filesystem::path current_working_directory() {
    std::error_code error;
    // The error_code overload reports a failure, such as a working directory that has been
    // deleted, where the plain one would throw.
    auto path = std::filesystem::current_path(error);
    if (!error) return path;
    // A temporary directory that is not the user's alone is no place for the agent to work in.
    auto temp_dir = user_temporary_directory();
    return temp_dir ? *temp_dir : std::filesystem::path("/");
}

// Finds a waiter by its turn id, the map's key, and falls back to a scan by thread id when the
// turn id is absent or unknown. The fallback is unambiguous for chat_turn's waiters because it
// starts a new thread for each turn. The pointer leads into the map, so it holds only until that
// entry is erased, and the state lock must be kept while it is used.
ChatTurnWaiter* waiter_by_ids_mut(std::unordered_map<std::string, ChatTurnWaiter>& waiters,
                                  const std::optional<std::string>& turn_id,
                                  const std::optional<std::string>& thread_id) {
    if (waiters.empty()) return nullptr;
    if (turn_id) {
        if (auto found = waiters.find(*turn_id); found != waiters.end()) return &found->second;
    }
    if (thread_id && !is_blank(*thread_id)) {
        const auto wanted = trim_unicode(*thread_id);
        for (auto& [id, waiter] : waiters) {
            if (waiter.thread_id == wanted) return &waiter;
        }
    }
    return nullptr;
}

std::optional<ChatTurnWaiter> remove_waiter_by_ids(
    std::unordered_map<std::string, ChatTurnWaiter>& waiters,
    const std::optional<std::string>& turn_id, const std::optional<std::string>& thread_id) {
    auto* waiter = waiter_by_ids_mut(waiters, turn_id, thread_id);
    if (!waiter) return std::nullopt;
    // The match may have come from the thread id, in which case the given turn id is not its key.
    // The entry is therefore found by address, and the waiter is moved out before the erase
    // destroys it, leaving the caller as the owner of its reply sender.
    for (auto entry = waiters.begin(); entry != waiters.end(); ++entry) {
        if (&entry->second == waiter) {
            ChatTurnWaiter removed = std::move(entry->second);
            waiters.erase(entry);
            return removed;
        }
    }
    return std::nullopt;
}

// Looks at status.error.message first, then error.message, then falls back to a general text. With
// {"status": "failed", "error": {"message": "limit"}} the status holds no error object, so the
// result is "limit".
std::string turn_error_message(const Json& turn) {
    if (auto text = json_text(json_member(json_member(&turn, "status"), "error"), "message")) {
        return *text;
    }
    if (auto text = json_text(json_member(&turn, "error"), "message")) return *text;
    return kTurnFailed;
}

asio::awaitable<TurnOutcome> CodexService::chat(std::string text, std::optional<std::string> model,
                                                Json context) const {
    const std::string message(trim_unicode(text));
    if (message.empty()) co_return std::unexpected(kTextRequired);
    if (auto ready = co_await ensure_ready(); !ready) co_return std::unexpected(ready.error());
    // The turn's requests and replies then stay on the thread of the connection's reader, rather
    // than crossing threads for every message.
    std::optional<asio::any_io_executor> connection;
    {
        auto guard = co_await shared_->lock.lock();
        // The executor is copied out under the lock, since the connection can be dropped as soon
        // as the guard is released. Without one the turn runs on the caller's executor, where rpc
        // reports the missing connection unless another has been attached by then.
        if (shared_->state.outgoing) connection = shared_->state.outgoing->executor;
    }
    if (!connection) co_return co_await chat_turn(message, std::move(model), std::move(context));
    co_return co_await asio::co_spawn(
        *connection, chat_turn(message, std::move(model), std::move(context)), asio::use_awaitable);
}

asio::awaitable<TurnOutcome> CodexService::chat_turn(std::string message,
                                                     std::optional<std::string> model,
                                                     Json context) const {
    // The account is checked before thread/start, so a missing or non-ChatGPT account ends the
    // chat without leaving a thread behind.
    auto account_read = co_await rpc("account/read", account_read_params(true));
    if (!account_read) co_return std::unexpected(account_read.error());
    const auto account = parse_account(json_member(&*account_read, "account"));
    if (!account) co_return std::unexpected(kNoAccount);
    if (account->type != "chatgpt") co_return std::unexpected(kNotChatGpt);

    auto thread = co_await rpc("thread/start", thread_start_params(model));
    if (!thread) co_return std::unexpected(thread.error());
    const auto thread_id = started_id(*thread, "thread");
    if (!thread_id) co_return std::unexpected(kNoThreadId);

    auto turn_params = turn_start_params(*thread_id, build_codex_prompt(message, context));
    // The waiter is registered by the reader as the reply comes in, before it reads the turn's
    // first notification, so that a turn that completes at once is not missed.
    auto [reply, answer] = make_one_shot<TurnOutcome>();
    // Shared by the callback and this coroutine: the callback needs the reply sender, and the
    // failure path below needs to know whether a waiter was registered. Holding it by shared_ptr
    // also keeps the lambda copyable, which std::function requires, although the sender is moved
    // in.
    struct Registration {
        std::optional<OneShotSender<TurnOutcome>> reply;
        std::optional<std::string> turn_id;  // once registered
    };
    // Read and written under the state lock only.
    auto registration =
        std::make_shared<Registration>(Registration{std::move(reply), std::nullopt});
    auto register_waiter = [registration, thread_id = *thread_id](CodexRuntimeState& state,
                                                                  const Json& result) {
        auto turn_id = started_id(result, "turn");
        // Without a turn id nothing is registered, and the same check after the request ends the
        // chat with kNoTurnId.
        if (!turn_id || !registration->reply) return;
        state.chat_waiters.insert_or_assign(
            *turn_id, ChatTurnWaiter{thread_id, "", "", std::move(*registration->reply)});
        // Emptied because a moved-from optional still counts as holding a value; this is what
        // makes the check above stop a second call. The id is moved only now, after the map has
        // copied it as its key.
        registration->reply.reset();
        registration->turn_id = std::move(turn_id);
    };
    auto turn = co_await rpc_with("turn/start", std::move(turn_params), std::move(register_waiter));
    if (!turn) {
        // A reply that came just as the request's time ran out has registered a waiter that
        // nobody waits for.
        auto guard = co_await shared_->lock.lock();
        if (registration->turn_id) shared_->state.chat_waiters.erase(*registration->turn_id);
        co_return std::unexpected(turn.error());
    }
    // Read with the same started_id as in the callback, so this id equals the key the waiter was
    // stored under and wait_for_turn can erase it.
    auto turn_id = started_id(*turn, "turn");
    if (!turn_id) co_return std::unexpected(kNoTurnId);
    co_return co_await wait_for_turn(std::move(*turn_id), std::move(answer));
}

asio::awaitable<TurnOutcome> CodexService::wait_for_turn(std::string turn_id,
                                                         OneShotReceiver<TurnOutcome> reply) const {
    // The wait ends in one of three ways. A delivered outcome is passed on as it is, including the
    // error handle_disconnect sends when the connection drops. A closed channel means the sender
    // went away without an answer. What remains is treated as the time limit.
    auto outcome = co_await reply.receive(settings().turn_limit);
    if (outcome) co_return std::move(*outcome);
    if (outcome.error() == OneShotFailure::closed) co_return std::unexpected(kTurnChannelClosed);
    {
        auto guard = co_await shared_->lock.lock();
        // After the limit the waiter would otherwise stay in the map with nobody listening.
        // Erasing by key does nothing if the entry has been removed in the meantime.
        shared_->state.chat_waiters.erase(turn_id);
    }
    co_return std::unexpected(kTurnTimeout);
}
