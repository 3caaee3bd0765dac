// Chat turns: what one message of the web application asks of the agent, and how the turn's
// waiters are found.
#include "codex/codex_chat.h"

#include <utility>

#include "codex/codex_json.h"
#include "codex/codex_process.h"
#include "text.h"

using Json = nlohmann::json;

namespace {

// Fallback answer of turn_error_message, used when a failed turn carries no message of its own.
constexpr const char* kTurnFailed = "Codex fallo al responder.";
constexpr const char* kModelPrefix = "openai-codex/";

// The last line must stay last: it ends in a colon and announces the JSON that build_codex_prompt
// appends right after it.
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

}  // namespace

// Joins the instructions, one per line, the context as JSON, an empty line and the user's message.
// With the context {"a":1} and the text "hola", the prompt ends in that object, a blank line and
// "Mensaje del usuario: hola". The message is added as it stands.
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

// A missing or blank model gives nullopt, and thread_start_params then names none. Trimming comes
// first, since a leading space would hide the prefix. The prefix is removed as often as it
// repeats: " openai-codex/openai-codex/x " becomes "x".
std::optional<std::string> normalize_model(const std::optional<std::string>& model) {
    if (!model || is_blank(*model)) return std::nullopt;
    std::string name = trim_unicode(*model);
    while (name.starts_with(kModelPrefix)) name.erase(0, std::string_view(kModelPrefix).size());
    return name;
}

// The map is keyed by turn id, so that lookup is direct. An unknown turn id is no failure: the
// search goes on by thread id, one waiter after another. The pointer leads into the map and holds
// only until that entry is erased, so use it under the lock that guards the map.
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

// The waiter may have been found by its thread, in which case its key is unknown here. The entry
// is therefore recognised by address, and moved out before erase destroys it.
std::optional<ChatTurnWaiter> remove_waiter_by_ids(
    std::unordered_map<std::string, ChatTurnWaiter>& waiters,
    const std::optional<std::string>& turn_id, const std::optional<std::string>& thread_id) {
    auto* waiter = waiter_by_ids_mut(waiters, turn_id, thread_id);
    if (!waiter) return std::nullopt;
    for (auto entry = waiters.begin(); entry != waiters.end(); ++entry) {
        if (&entry->second == waiter) {
            ChatTurnWaiter removed = std::move(entry->second);
            waiters.erase(entry);
            return removed;
        }
    }
    return std::nullopt;
}

// The message under status.error wins over the one under error.
std::string turn_error_message(const Json& turn) {
    if (auto text = json_text(json_member(json_member(&turn, "status"), "error"), "message")) {
        return *text;
    }
    if (auto text = json_text(json_member(&turn, "error"), "message")) return *text;
    return kTurnFailed;
}

std::optional<std::string> started_id(const Json& result, const char* object) {
    const auto id = json_text(json_member(&result, object), "id");
    if (!id || is_blank(*id)) return std::nullopt;
    return trim_unicode(*id);
}

// The params are built outside the coroutines: g++ 12 cannot compile braced JSON with string
// literals inside one.
Json thread_start_params(const std::optional<std::string>& model) {
    // The agent runs read-only and never asks for approval. The directory is made valid UTF-8
    // because a path may hold any bytes, and nlohmann::json throws when it serialises invalid
    // ones.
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
    // The input is an array with a single text item. The double braces of sandboxPolicy make an
    // object with one member, {"type": "readOnly"}.
    return {{"approvalPolicy", "never"},
            {"input", Json::array({{{"text", std::move(prompt)}, {"type", "text"}}})},
            {"personality", "friendly"},
            {"sandboxPolicy", {{"type", "readOnly"}}},
            {"summary", "concise"},
            {"threadId", thread_id}};
}

boost::asio::awaitable<void> reject_chat_waiters(CodexSharedState& shared, CodexError error) {
    std::unordered_map<std::string, ChatTurnWaiter> waiters;
    {
        auto guard = co_await shared.lock.lock();
        // The map is emptied under the lock and answered after it is released, so no waiter
        // resumes into a held lock and none can be taken from the state twice. Each one gets its
        // own copy of the error.
        waiters = std::exchange(shared.state.chat_waiters, {});
    }
    for (auto& [turn_id, waiter] : waiters) waiter.reply.send(std::unexpected(error));
}
