// Everything the agent sends, handled one message at a time: replies, notifications of chat
// turns and sign-ins, and the agent's own requests.
#include "codex/codex_dispatch.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "codex_test_support.h"

using namespace codex_test;
namespace asio = boost::asio;

namespace {

/// A bridge state with request 7 pending, two chat turns running and an attached queue.
class Dispatch {
  public:
    // Each channel is split here: the sending ends go into the shared state, where the dispatcher
    // finds them, and the receiving ends stay in this class so that a test can see what was sent.
    Dispatch() {
        auto [queue, receiver] = make_outgoing_queue();
        outgoing_.emplace(std::move(receiver));
        auto [reply, answer] = make_one_shot<RpcOutcome>();
        reply_.emplace(std::move(answer));
        auto& state = shared_->state;
        state.outgoing = CodexOutgoing{std::move(queue), 1, runtime_.executor()};
        state.pending_requests.emplace(7, PendingRequest{std::move(reply), nullptr});
        // Gives the waiters "turn-1" with "thread-1" and "turn-2" with "thread-2". The two ids
        // share a number, so a case can name a waiter by either one.
        for (const char* id : {"1", "2"}) {
            auto [sender, receiver] = make_one_shot<TurnOutcome>();
            turns_.emplace(std::string("turn-") + id, std::move(receiver));
            state.chat_waiters.emplace(
                std::string("turn-") + id,
                ChatTurnWaiter{std::string("thread-") + id, "", "", std::move(sender)});
        }
    }

    // Runs the coroutine until it has a result, so the shared state can be read as soon as this
    // returns.
    std::expected<void, CodexError> handle(const std::string& text) {
        return run(runtime_, dispatch_agent_message(*shared_, text));
    }
    // A failed ASSERT leaves only this helper: the remaining messages are not sent, but the
    // calling test goes on to its own checks.
    void handle_all(const std::vector<Json>& messages) {
        for (const auto& message : messages) ASSERT_TRUE(handle(message.dump()));
    }

    /// "ok: text", "error: text", or "pending" while the turn still waits.
    std::string turn(const std::string& turn_id) {
        // The map is asked first because a receive on a turn that nobody has answered would only
        // run into the one second limit. A waiter that is still stored therefore means "pending".
        if (shared_->state.chat_waiters.contains(turn_id)) return "pending";
        auto outcome = run(runtime_, turns_.at(turn_id).receive(1s));
        if (!outcome) return "closed";
        // The outer optional says whether an outcome arrived, the inner value whether the turn was
        // answered or failed.
        return *outcome ? "ok: " + **outcome : "error: " + outcome->error().text();
    }
    /// The outcome of request 7, or none while it is still pending.
    std::optional<RpcText> reply() {
        // None is also what comes back below when the request has left the map but no outcome
        // arrives, so a value proves that the request was both removed and answered.
        if (shared_->state.pending_requests.contains(7)) return std::nullopt;
        auto outcome = run(runtime_, reply_->receive(1s));
        return outcome ? std::optional(as_text(*outcome)) : std::nullopt;
    }
    // The next message the bridge put on its outgoing queue, parsed, or none if the queue gives
    // nothing within 200 ms.
    std::optional<Json> sent() {
        auto next = run(runtime_, [this]() -> asio::awaitable<std::optional<Json>> {
            using namespace asio::experimental::awaitable_operators;
            asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
            // The first operation to finish wins and the other is cancelled. Index 0 is the queue
            // and index 1 the timer; an empty value at index 0 also counts as nothing sent.
            auto outcome = co_await (outgoing_->next() || timer.async_wait(asio::use_awaitable));
            if (outcome.index() == 1 || !std::get<0>(outcome)) co_return std::nullopt;
            co_return Json::parse(*std::get<0>(outcome));
        });
        return next;
    }
    CodexRuntimeState& state() { return shared_->state; }

  private:
    // Declared first and so destroyed last: the outgoing queue in the shared state was given this
    // runtime's executor.
    AsyncRuntime runtime_{1, 1};
    std::shared_ptr<CodexSharedState> shared_ = std::make_shared<CodexSharedState>();
    // The receivers are optional because they only come into being in the constructor's body.
    std::optional<OutgoingReceiver> outgoing_;
    std::optional<OneShotReceiver<RpcOutcome>> reply_;
    std::map<std::string, OneShotReceiver<TurnOutcome>> turns_;
};

// There is no "id" in the message, which is what sets a notification apart from a request of the
// agent.
Json note(const std::string& method, Json params) {
    return {{"method", method}, {"params", std::move(params)}};
}
Json delta(const char* turn, const char* text) {
    // The thread id "x" belongs to no waiter, so a delta built here can reach its turn only
    // through the turn id.
    return note("item/agentMessage/delta", {{"turnId", turn}, {"threadId", "x"}, {"delta", text}});
}
Json item(const char* turn, Json item) {
    return note("item/completed", {{"turnId", turn}, {"item", std::move(item)}});
}
// The status is a Json because the cases also pass null and objects such as {"type":
// "interrupted"}.
Json completed(const char* turn, Json status = "completed") {
    return note("turn/completed", {{"turn", {{"id", turn}, {"status", std::move(status)}}}});
}

}  // namespace

TEST(CodexDispatch, RepliesCompleteTheWaitingRequest) {
    // An outcome is a result, an error text, or none when request 7 must stay pending. A message
    // inside "error" wins over a result beside it, while an error without a message ends like a
    // reply without a result, with an empty object. The id must be written as a plain integer:
    // 7.0, 7e0 and "7" all leave the request waiting.
    const std::pair<const char*, std::optional<RpcText>> cases[] = {
        {R"({"id":7,"result":{"a":1}})", Json{{"a", 1}}},
        {R"({"id":7,"result":null})", Json(nullptr)},
        {R"({"id":7})", Json::object()},
        {R"({"id":7,"error":{"message":"sin permiso"},"result":1})",
         std::unexpected("sin permiso")},
        {R"({"id":7,"error":{"code":-32000}})", Json::object()},
        {R"({"id":8,"result":1})", std::nullopt},   // not pending: dropped
        {R"({"id":-7,"result":1})", std::nullopt},  // not a reply id
        {R"({"id":7.0,"result":1})", std::nullopt},
        {R"({"id":7e0,"result":1})", std::nullopt},
        {R"({"id":"7","result":1})", std::nullopt},
        {R"([7])", std::nullopt},
    };
    for (const auto& [message, outcome] : cases) {
        // A fresh state for each case, since a matching reply uses up request 7.
        Dispatch dispatch;
        // A message that is dropped still counts as handled; only the pending request shows the
        // difference.
        ASSERT_TRUE(dispatch.handle(message)) << message;
        const auto reply = dispatch.reply();
        // Must stop the test on a mismatch, because the comparison below dereferences both
        // optionals.
        ASSERT_EQ(reply.has_value(), outcome.has_value()) << message;
        if (outcome) {
            EXPECT_EQ(*reply, *outcome) << message;
        }
    }
}

TEST(CodexDispatch, ARequestOfTheAgentIsRefusedAndCompletesNoPendingRequest) {
    // Both messages carry an id and a method, which makes them requests. The first reuses the id
    // of the pending request and must not be taken for its reply; the second has the method and
    // turn id of a notification and must not end turn-1.
    const std::pair<const char*, Json> cases[] = {
        {R"({"id":7,"method":"item/tool/requestUserInput","params":{}})", 7},
        {R"({"id":"a-1","method":"turn/completed","params":{"turn":{"id":"turn-1"}}})", "a-1"},
    };
    for (const auto& [message, id] : cases) {
        Dispatch dispatch;
        ASSERT_TRUE(dispatch.handle(message));
        EXPECT_FALSE(dispatch.reply().has_value()) << message;
        EXPECT_EQ(dispatch.turn("turn-1"), "pending") << message;
        const auto method = Json::parse(message)["method"].get<std::string>();
        // The refusal repeats the id in the type it came in, the number 7 or the string "a-1". The
        // code -32601 is JSON-RPC's "method not found".
        EXPECT_EQ(dispatch.sent(),
                  Json({{"error", {{"code", -32601}, {"message", "Method not found: " + method}}},
                        {"id", id}}));
    }
}

TEST(CodexDispatch, NotificationsOfChatTurns) {
    // Messages are handled in order on a fresh state. In the first case "  Hola" and " mundo  "
    // join to "  Hola mundo  " and are trimmed only as a whole, so the inner space survives. In
    // the second the item "  dos \n" displaces both "uno" and the delta "borrador".
    struct Case {
        const char* name;
        std::vector<Json> messages;
        // What turn() must give for each of the two turns. The one a case does not address is
        // checked as well, so that a message cannot end the wrong turn.
        std::string turn1, turn2;
    } cases[] = {
        {"deltas joined and trimmed",
         {delta("turn-1", "  Hola"), delta("turn-1", " mundo  "), completed("turn-1")},
         "ok: Hola mundo",
         "pending"},
        {"a later completed item replaces the earlier and the deltas",
         {delta("turn-1", "borrador"), item("turn-1", {{"type", "agentMessage"}, {"text", "uno"}}),
          item("turn-1", {{"type", "agentMessage"}, {"text", "  dos \n"}}),
          completed("turn-1", nullptr)},
         "ok: dos",
         "pending"},
        {"items that are not agent messages or are blank are ignored",
         {item("turn-1", {{"type", "reasoning"}, {"text", "pienso"}}),
          item("turn-1", {{"type", "agentMessage"}, {"text", "   "}}), completed("turn-1")},
         "ok: Codex respondio sin texto visible.",
         "pending"},
        {"failed status as text",
         {completed("turn-2", "failed")},
         "pending",
         "error: Codex fallo al responder."},
        {"failed status as an object",
         {note("turn/completed",
               {{"turn",
                 {{"id", "turn-2"},
                  {"status", {{"type", "failed"}, {"error", {{"message", "sin cuota"}}}}}}}})},
         "pending",
         "error: sin cuota"},
        {"any other status answers",
         {delta("turn-2", "listo"), completed("turn-2", {{"type", "interrupted"}})},
         "pending",
         "ok: listo"},
        {"found by the trimmed thread id",
         {note("item/agentMessage/delta", {{"threadId", " thread-2 "}, {"delta", "por hilo"}}),
          note("turn/completed", {{"threadId", "thread-2"}, {"turn", {{"status", "completed"}}}})},
         "pending",
         "ok: por hilo"},
        {"an error fails every turn",
         {note("error", {{"error", {{"message", "Limite de uso alcanzado"}}}})},
         "error: Limite de uso alcanzado",
         "error: Limite de uso alcanzado"},
        {"an error without message",
         {note("error", {{"willRetry", false}})},
         "error: Codex emitio un error.",
         "error: Codex emitio un error."},
        {"an error that the agent retries changes nothing",
         {note("error", {{"error", {{"message", "Reconnecting... 2/5"}}}, {"willRetry", true}}),
          delta("turn-1", "igual"), completed("turn-1")},
         "ok: igual",
         "pending"},
        {"method names are compared exactly",
         {note("Turn/completed", {{"turn", {{"id", "turn-1"}}}}),
          note("turn/completed ", {{"turn", {{"id", "turn-1"}}}}), note("ERROR", Json::object())},
         "pending",
         "pending"},
        {"a turn without waiter is ignored",
         {delta("turn-9", "x"), completed("turn-9")},
         "pending",
         "pending"},
    };
    for (const auto& [name, messages, turn1, turn2] : cases) {
        Dispatch dispatch;
        dispatch.handle_all(messages);
        EXPECT_EQ(dispatch.turn("turn-1"), turn1) << name;
        EXPECT_EQ(dispatch.turn("turn-2"), turn2) << name;
        EXPECT_FALSE(dispatch.reply().has_value()) << name;  // requests are left alone
    }
}

TEST(CodexDispatch, SignInNotificationsAreStoredUnderTheirTrimmedLoginId) {
    Dispatch dispatch;
    // Only the first two are stored. The third has no login id and the fourth a blank one, so
    // neither gets an entry.
    dispatch.handle_all({note("account/login/completed", {{"loginId", "  l-1 "}}),
                         note("account/login/progress", {{"loginId", "l-2"}, {"step", 1}}),
                         note("account/login/completed", {{"success", true}}),
                         note("account/login/completed", {{"loginId", "   "}})});
    auto& state = dispatch.state();
    ASSERT_EQ(state.login_events.size(), 2u);
    // Keys come out in alphabetical order. The notification had no "success"; the true was added
    // because the method ends in "completed".
    EXPECT_EQ(state.login_events.at("l-1").dump(),
              R"({"loginId":"l-1","method":"account/login/completed","success":true})");
    // The two dropped notifications came after l-2 and must not have replaced it as the last
    // event.
    EXPECT_EQ(state.last_login_event, state.login_events.at("l-2"));
    // A sign-in notification is never taken for one of the other kinds.
    dispatch.handle_all(
        {note("account/login/error", {{"loginId", "l-3"}, {"error", {{"message", "x"}}}})});
    // A plain "error" notification would have failed this turn; the sign-in method that merely
    // ends in "error" must not.
    EXPECT_EQ(dispatch.turn("turn-1"), "pending");
}

TEST(CodexDispatch, TextThatIsNotJsonIsAnError) {
    Dispatch dispatch;
    // An object cut off after its key, so the parser fails before there is a message to sort.
    auto outcome = dispatch.handle("{\"id\":");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), CodexError::Case::unreadable_message);
    EXPECT_NE(outcome.error().text().find("parse error"), std::string::npos)
        << outcome.error().text();
    // Valid JSON that is not an object is no error: it is accepted and has no effect.
    EXPECT_TRUE(dispatch.handle("[1,2]"));
    EXPECT_TRUE(dispatch.handle("\"hola\""));
}
