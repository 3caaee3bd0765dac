// Chat turns end to end against the stand-in agent.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "codex_test_support.h"

using namespace codex_test;
namespace asio = boost::asio;

namespace {

// Builds the script for one method: an outer array with one entry per request, here a single
// entry, and inside it the actions in the order the agent performs them. One entry is enough for
// repeated requests, as the tests that run several turns against a single play show. A test whose
// first and second request must differ builds the outer array by hand.
Json play(std::initializer_list<Json> actions) { return Json::array({Json(actions)}); }

}  // namespace

class CodexChat : public ::testing::Test {
  protected:
    // Captures by value, so the coroutine made from the lambda does not depend on this function's
    // parameters. as_text reduces the outcome to text on both sides, which lets a test compare an
    // answer and an error message with the same expression.
    TurnText chat(std::string text, std::optional<std::string> model = std::nullopt,
                  Json context = nullptr) {
        return as_text(bridge_.call([=](CodexService& s) { return s.chat(text, model, context); }));
    }
    // Has to run before the first chat: the bridge then finds an agent already listening and has
    // no need to look for a program to start.
    void agent(Json methods) { bridge_.start_listening_standin({{"methods", std::move(methods)}}); }

    // Declared before bridge_, so it is built first and destroyed last, and the bridge lives
    // entirely within it.
    CleanCodexEnvironment environment_;
    Bridge bridge_;
};

// Padding is trimmed from both the message and the model, and the model also loses its provider
// prefix: " openai-codex/gpt-5 " goes out as "gpt-5".
TEST_F(CodexChat, AnswersWithTheTurnsTextAndSendsTheParamsInByteOrder) {
    agent(Json::object());
    const Json context = Json::parse(R"({"tasks":[{"title":"Comprar pan"}],"agenda":[]})");
    EXPECT_EQ(chat("  Que tengo?  ", " openai-codex/gpt-5 ", context),
              TurnText("Respuesta: Que tengo?"));

    const auto texts = bridge_.received_texts();
    // The five are initialize, initialized, account/read, thread/start and turn/start.
    ASSERT_EQ(texts.size(), 5u);
    // initialize took id 1 and the initialized notification carries none, so the account request
    // is number 2.
    EXPECT_EQ(texts[2], R"({"id":2,"method":"account/read","params":{"refreshToken":true}})");
    const std::string cwd = std::filesystem::current_path().string();
    // Compares the raw text, because parsing it would lose the key order under test. The working
    // directory goes through dump() so that it is quoted and escaped as in the message.
    EXPECT_EQ(
        texts[3],
        R"({"id":3,"method":"thread/start","params":{"approvalPolicy":"never","cwd":)" +
            Json(cwd).dump() +
            R"(,"ephemeral":true,"model":"gpt-5","personality":"friendly",)"
            R"("sandbox":"read-only","serviceName":"nuvelta","sessionStartSource":"startup"}})");
    const Json turn = Json::parse(texts[4]);
    EXPECT_TRUE(texts[4].starts_with(
        R"({"id":4,"method":"turn/start","params":{"approvalPolicy":"never",)"));
    EXPECT_EQ(
        turn["params"]["input"],
        Json::array({{{"text", build_codex_prompt("Que tengo?", context)}, {"type", "text"}}}));
    // The input was checked just above and is taken from the message itself; this comparison pins
    // down the remaining keys and shows that there are no others.
    EXPECT_EQ(Json::parse(texts[4])["params"].dump(),
              Json({{"approvalPolicy", "never"},
                    {"input", turn["params"]["input"]},
                    {"personality", "friendly"},
                    {"sandboxPolicy", {{"type", "readOnly"}}},
                    {"summary", "concise"},
                    {"threadId", "thread-1"}})
                  .dump());
    EXPECT_TRUE(bridge_.with_state([](CodexRuntimeState& s) { return s.chat_waiters.empty(); }));
}

// A model of blanks counts as no model. The key must be absent, not null or empty.
TEST_F(CodexChat, WithoutModelThreadStartHasNoModelKey) {
    agent(Json::object());
    ASSERT_TRUE(chat("hola", "   "));
    EXPECT_FALSE(bridge_.received("thread/start")[0]["params"].contains("model"));
}

// The item names only the thread and the completion only the turn, so the client has to match the
// text by one id and the end by the other. A mix-up would show as another chat's number in the
// answer. The 200 ms pause gives the six turns time to overlap.
TEST_F(CodexChat, ChatsRunningAtOnceEachGetTheirOwnAnswer) {
    agent(
        {{"turn/start",
          play({{{"result", {{"turn", {{"id", "{{turnId}}"}}}}}},
                {{"delayMs", 200}},
                {{"send",
                  {{"method", "item/completed"},
                   {"params",
                    {{"threadId", "{{threadId}}"},
                     {"item", {{"type", "agentMessage"}, {"text", "eco {{message}}"}}}}}}}},
                {{"send",
                  {{"method", "turn/completed"},
                   {"params", {{"turn", {{"id", "{{turnId}}"}, {"status", "completed"}}}}}}}}})}});
    // Connecting beforehand keeps the bring-up out of the way, so the chats start close together.
    ASSERT_TRUE(bridge_.call([](CodexClient& s) { return s.ensure_ready(); }));
    std::vector<std::future<TurnOutcome>> chats;
    for (int i = 0; i < 6; ++i) {
        chats.push_back(asio::co_spawn(
            bridge_.runtime().next_context(),
            bridge_.service().chat("mensaje " + std::to_string(i), std::nullopt, nullptr),
            asio::use_future));
    }
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(as_text(chats[i].get()), TurnText("eco mensaje " + std::to_string(i)));
}

// Nothing delays these turns, so a completion can follow directly on the reply to turn/start. A
// chat that began waiting too late would miss it and time out. The connection is not opened
// beforehand either, so the twenty chats also meet in the bring-up.
TEST_F(CodexChat, TurnsThatCompleteAtOnceAreNotMissed) {
    agent(Json::object());
    std::vector<std::future<TurnOutcome>> chats;
    for (int i = 0; i < 20; ++i) {
        chats.push_back(
            asio::co_spawn(bridge_.runtime().next_context(),
                           bridge_.service().chat("n" + std::to_string(i), std::nullopt, nullptr),
                           asio::use_future));
    }
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(as_text(chats[i].get()), TurnText("Respuesta: n" + std::to_string(i)));
}

// The cases follow the order of a chat: account, thread, turn. Ids and types are strict: "ChatGPT"
// is refused because case counts, an id of blanks is no id, and neither is the number 5. The last
// case gets past turn/start and takes its error from the completed turn.
TEST_F(CodexChat, FailuresBeforeTheTurn) {
    struct Case {
        const char* name;
        Json methods;
        std::string error;
    } cases[] = {
        {"no account",
         {{"account/read", play({{{"result", {{"authenticated", true}}}}})}},
         "Codex no devolvio datos de cuenta."},
        {"another account type",
         {{"account/read", play({{{"result", {{"account", {{"type", "ChatGPT"}}}}}}})}},
         "Codex no esta autenticado con ChatGPT OAuth."},
        {"account read fails",
         {{"account/read", play({{{"error", "token vencido"}}})}},
         "token vencido"},
        {"no thread id",
         {{"thread/start", play({{{"result", {{"thread", {{"id", "  "}}}}}}})}},
         "Codex no devolvio threadId."},
        {"turn start fails",
         {{"turn/start", play({{{"error", "modelo desconocido"}}})}},
         "modelo desconocido"},
        {"no turn id",
         {{"turn/start", play({{{"result", {{"turn", {{"id", 5}}}}}}})}},
         "Codex no devolvio turnId."},
        {"failed turn",
         {{"turn/start", play({{{"result", {{"turn", {{"id", "{{turnId}}"}}}}}},
                               {{"send",
                                 {{"method", "turn/completed"},
                                  {"params",
                                   {{"turn",
                                     {{"id", "{{turnId}}"},
                                      {"status", "failed"},
                                      {"error", {{"message", "se corto"}}}}}}}}}}})}},
         "se corto"},
    };
    for (const auto& [name, methods, error] : cases) {
        // A new bridge and agent for each case, so that no account, thread or connection carries
        // over from the one before.
        Bridge bridge;
        bridge.start_listening_standin({{"methods", methods}});
        auto outcome =
            bridge.call([](CodexService& s) { return s.chat("hola", std::nullopt, nullptr); });
        EXPECT_EQ(as_text(outcome), TurnText(std::unexpected(error))) << name;
    }
}

// With an unusable CODEX_BIN, any attempt to start an agent would give another error. The empty
// command shows that the program was not even looked up.
TEST_F(CodexChat, ABlankMessageStartsNothing) {
    ::setenv("CODEX_BIN", "/no/such/codex", 1);
    EXPECT_EQ(chat(" \t "), TurnText(std::unexpected("text es requerido.")));
    EXPECT_EQ(bridge_.with_state([](CodexRuntimeState& s) { return s.command; }), std::nullopt);
}

// The reply says " turn-7 " but the completion says "turn-7", so the chat ends in time only if the
// id is trimmed before it is compared. The completion has no status and no message text came
// before it, and the turn still succeeds.
TEST_F(CodexChat, TrimmedTypeChatGptMayChatAndIdsAreTrimmed) {
    agent(
        {{"account/read", play({{{"result", {{"account", {{"type", " chatgpt "}}}}}}})},
         {"thread/start", play({{{"result", {{"thread", {{"id", " thread-7 "}}}}}}})},
         {"turn/start",
          play({{{"result", {{"turn", {{"id", " turn-7 "}}}}}},
                {{"send",
                  {{"method", "turn/completed"}, {"params", {{"turn", {{"id", "turn-7"}}}}}}}}})}});
    EXPECT_TRUE(chat("hola"));
    EXPECT_EQ(bridge_.received("turn/start")[0]["params"]["threadId"], "thread-7");
}

// An error notification with willRetry set is only progress news. The turn stays open, and the
// text that arrives 50 ms later becomes its answer.
TEST_F(CodexChat, AnAgentErrorThatIsRetriedDoesNotFailTheTurn) {
    const Json retry = {
        {"method", "error"},
        {"params", {{"error", {{"message", "Reconnecting... 2/5"}}}, {"willRetry", true}}}};
    agent({{"turn/start", play({{{"result", {{"turn", {{"id", "{{turnId}}"}}}}}},
                                {{"send", retry}},
                                {{"delayMs", 50}},
                                {{"send",
                                  {{"method", "item/completed"},
                                   {"params",
                                    {{"turnId", "{{turnId}}"},
                                     {"item", {{"type", "agentMessage"}, {"text", "Llegue"}}}}}}}},
                                {{"send",
                                  {{"method", "turn/completed"},
                                   {"params", {{"turn", {{"id", "{{turnId}}"}}}}}}}}})}});
    EXPECT_EQ(chat("hola"), TurnText("Llegue"));
}

// The timing works only if the turn limit lies between 2 s and 3.5 s. Above 3.5 s the first turn
// would complete normally; below 2 s the second would be over before the late completion arrives.
TEST_F(CodexChat, ATurnWithoutCompletionTimesOutAndItsLateCompletionIsIgnored) {
    // The first turn completes late, by its turn id alone; the second answers after 1.5 s.
    const Json started = {{"result", {{"turn", {{"id", "{{turnId}}"}}}}}};
    const Json completed = {
        {"send", {{"method", "turn/completed"}, {"params", {{"turn", {{"id", "{{turnId}}"}}}}}}}};
    const Json answered = {{"send",
                            {{"method", "item/completed"},
                             {"params",
                              {{"turnId", "{{turnId}}"},
                               {"item", {{"type", "agentMessage"}, {"text", "la segunda"}}}}}}}};
    // Two entries: the first turn/start plays the one without an answer, the second the one with
    // it.
    agent({{"turn/start",
            Json::array({Json::array({started, {{"delayMs", 3500}}, completed}),
                         Json::array({started, {{"delayMs", 1500}}, answered, completed})})}});
    EXPECT_EQ(chat("hola"), TurnText(std::unexpected("Timeout esperando respuesta de Codex.")));
    EXPECT_TRUE(bridge_.with_state([](CodexRuntimeState& s) { return s.chat_waiters.empty(); }));
    // The late completion of the first turn arrives while the second waits, and is not taken
    // for the second's.
    EXPECT_EQ(chat("otra"), TurnText("la segunda"));
}

// Three times have to stay in order: the reply at 150 ms, the request limit at 500 ms and the
// release of the lock after at least 700 ms. The reply may already have set up a waiter for the
// turn when the request is reported as timed out, and that waiter must go too.
TEST_F(CodexChat, ATurnStartReplyAtItsTimeLimitLeavesNoWaiter) {
    CodexSettings settings = short_settings(free_port());
    settings.request_limit = 500ms;
    Bridge bridge(settings);
    bridge.start_listening_standin(
        {{"methods",
          {{"turn/start",
            play({{{"delayMs", 150}}, {{"result", {{"turn", {{"id", "{{turnId}}"}}}}}}})}}}});
    // Brought up first, so that turn/start is the one slow request under the short limit.
    ASSERT_TRUE(bridge.call([](CodexClient& s) { return s.ensure_ready(); }));
    auto chat =
        asio::co_spawn(bridge.runtime().next_context(),
                       bridge.service().chat("hola", std::nullopt, nullptr), asio::use_future);
    // The lock may be taken only after the request has gone out; held earlier, it would stop the
    // chat before it reached turn/start.
    ASSERT_TRUE(eventually([&] { return bridge.received("turn/start").size() == 1; }, 2000ms));
    // Holding the state lock past the time limit: the reply (at 150 ms) is handled first, then
    // the request's time runs out behind it.
    auto& shared = bridge.shared();
    auto held = asio::co_spawn(
        bridge.runtime().next_context(),
        [&shared]() -> asio::awaitable<void> {
            // The guard lives in the coroutine's frame, so the lock stays held across the wait
            // without blocking a thread of the runtime.
            auto guard = co_await shared.lock.lock();
            asio::steady_timer hold(co_await asio::this_coro::executor, 700ms);
            co_await hold.async_wait(asio::use_awaitable);
        },
        asio::use_future);
    held.get();
    EXPECT_EQ(as_text(chat.get()), TurnText(std::unexpected("Timeout esperando turn/start")));
    EXPECT_TRUE(bridge.with_state([](CodexRuntimeState& s) { return s.chat_waiters.empty(); }));
}

// The turn has started when the connection drops 100 ms later, so the error speaks of completing
// the turn, not of answering a request.
TEST_F(CodexChat, TheEndOfTheConnectionFailsTheTurn) {
    agent({{"turn/start", play({{{"result", {{"turn", {{"id", "{{turnId}}"}}}}}},
                                {{"delayMs", 100}},
                                {{"drop", true}}})}});
    EXPECT_EQ(chat("hola"),
              TurnText(std::unexpected("Codex se desconecto antes de completar el turno.")));
}
