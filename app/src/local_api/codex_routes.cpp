/*
 * Serves the "/codex" routes by passing each request to a `CodexService` built over the shared
 * `state.codex`. A route with a body or query reads that first, then checks the pairing, then
 * awaits the service and turns its result into JSON or, through `failure`, into an error reply.
 * The handlers are coroutines that take references, so the state and the request must outlive the
 * awaitable.
 */
#include "local_api/codex_routes.h"

#include "codex/codex_service.h"
#include "http/extractors.h"
#include "http/json_reply.h"
#include "local_api/authorization.h"
#include "text.h"

// Each entry ties a JSON key to the member it fills. The header's extern declaration gives this
// const object external linkage; without it the name would be private to this translation unit.
const http::RecordSchema<CodexChatPayload> kCodexChatPayload{
    "CodexChatPayload",
    {http::field("text", &CodexChatPayload::text), http::field("model", &CodexChatPayload::model),
     http::field("context", &CodexChatPayload::context, http::ArrayForm::MayBeLeftOut)},
};

const http::RecordSchema<CodexLoginStartPayload> kCodexLoginStartPayload{
    "CodexLoginStartPayload",
    {http::field("type", &CodexLoginStartPayload::type)},
};

// The key is "loginId" although the member is `login_id`: clients depend on the key, so renaming
// the member must leave the string alone.
const http::RecordSchema<CodexLoginCancelPayload> kCodexLoginCancelPayload{
    "CodexLoginCancelPayload",
    {http::field("loginId", &CodexLoginCancelPayload::login_id)},
};

const http::RecordSchema<CodexStatusQuery> kCodexStatusQuery{
    "CodexStatusQuery",
    {http::field("refresh", &CodexStatusQuery::refresh)},
};

const http::RecordSchema<CodexLoginEventsQuery> kCodexLoginEventsQuery{
    "CodexLoginEventsQuery",
    {http::field("loginId", &CodexLoginEventsQuery::login_id)},
};

namespace {

/// A failure of the bridge as this API answers it: a field the route needs, 400; the agent's and
/// the connection's failures, 502.
http::Response failure(const CodexError& error) {
    switch (error.kind()) {
        case CodexError::Case::text_required:
        case CodexError::Case::login_id_required:
            return http::Response::text(400, error.text());
        // A kind added to `CodexError` later lands here and answers 502 unless it gets a case
        // above.
        default:
            return http::Response::text(502, error.text());
    }
}

// Builds a new service for each call. Used inside a co_await expression, the temporary lives until
// that full expression ends, so it is still there while the call is suspended.
CodexService service_of(const AppState& state) { return CodexService(state.codex); }

}  // namespace

boost::asio::awaitable<http::Response> codex_status(const AppState& state,
                                                    const http::Request& request) {
    auto query = http::query(request, kCodexStatusQuery);
    // A malformed query is answered before the pairing check, so an unpaired caller gets the
    // reader's rejection here and not the 401.
    if (!query) co_return std::move(query.error());
    if (!is_authorized(request, state)) co_return pairing_required();
    // A left-out "refresh" counts as false. The result is a plain snapshot with no error state, so
    // this route has no `failure` branch.
    const auto snapshot = co_await service_of(state).status(query->refresh.value_or(false));
    co_return http::json_reply(snapshot.to_json());
}

boost::asio::awaitable<http::Response> codex_login_start(const AppState& state,
                                                         const http::Request& request) {
    auto payload = http::json_body(request, kCodexLoginStartPayload);
    if (!payload) co_return std::move(payload.error());
    if (!is_authorized(request, state)) co_return pairing_required();
    // A missing "type" reaches the service as an empty string, which leaves the verdict on it to
    // the service.
    auto result = co_await service_of(state).login_start(payload->type.value_or(""));
    if (!result) co_return failure(result.error());
    co_return http::json_reply(*result);
}

boost::asio::awaitable<http::Response> codex_login_events(const AppState& state,
                                                          const http::Request& request) {
    auto query = http::query(request, kCodexLoginEventsQuery);
    if (!query) co_return std::move(query.error());
    if (!is_authorized(request, state)) co_return pairing_required();
    auto event = co_await service_of(state).login_event(std::move(query->login_id));
    if (!event) co_return failure(event.error());
    nlohmann::ordered_json reply;
    // Two layers are unwrapped: the outer one held an error, handled above, and the inner one is
    // empty when there is no event. The reply then carries "event": null, so the key is present
    // either way.
    reply["event"] = *event ? nlohmann::ordered_json(**event) : nlohmann::ordered_json(nullptr);
    co_return http::json_reply(reply);
}

boost::asio::awaitable<http::Response> codex_login_cancel(const AppState& state,
                                                          const http::Request& request) {
    auto payload = http::json_body(request, kCodexLoginCancelPayload);
    if (!payload) co_return std::move(payload.error());
    if (!is_authorized(request, state)) co_return pairing_required();
    auto result = co_await service_of(state).login_cancel(std::move(payload->login_id));
    if (!result) co_return failure(result.error());
    co_return http::json_reply(*result);
}

boost::asio::awaitable<http::Response> codex_logout(const AppState& state,
                                                    const http::Request& request) {
    // With no body or query to read, the pairing check comes first here.
    if (!is_authorized(request, state)) co_return pairing_required();
    // Success carries no value to show, so the reply below is a fixed object.
    if (auto done = co_await service_of(state).logout(); !done) {
        co_return failure(done.error());
    }
    nlohmann::ordered_json reply;
    reply["status"] = "ok";
    co_return http::json_reply(reply);
}

boost::asio::awaitable<http::Response> codex_chat(const AppState& state,
                                                  const http::Request& request) {
    auto payload = http::json_body(request, kCodexChatPayload);
    if (!payload) co_return std::move(payload.error());
    if (!is_authorized(request, state)) co_return pairing_required();
    // The payload's fields are moved out, so `payload` must not be read after this call.
    auto answer = co_await service_of(state).chat(
        std::move(payload->text), std::move(payload->model), std::move(payload->context));
    if (!answer) co_return failure(answer.error());
    nlohmann::ordered_json reply;
    reply["text"] = std::move(*answer);
    co_return http::json_reply(reply);
}
