// The agent program and the connection, against real stand-in agent processes on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <sstream>

#include "codex_test_support.h"

using namespace codex_test;
namespace asio = boost::asio;

namespace {

/// Replaces one of this process's output streams with a pipe until dropped.
class CapturedStream {
  public:
    // saved_ keeps the original stream open for the destructor. O_NONBLOCK lets text() stop at an
    // empty pipe instead of waiting, and the larger pipe leaves room for output that nobody has
    // collected yet.
    explicit CapturedStream(int fd) : fd_(fd), saved_(::dup(fd)) {
        int fds[2];
        if (::pipe2(fds, O_NONBLOCK) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[0], F_SETPIPE_SZ, 1024 * 1024);
        read_ = fds[0];
        ::dup2(fds[1], fd_);
        ::close(fds[1]);
    }
    // Putting the original stream back also closes the last write end held by this process; the
    // read end goes after it, so later writes to the stream never meet a pipe without a reader.
    ~CapturedStream() {
        ::dup2(saved_, fd_);
        ::close(saved_);
        ::close(read_);
    }
    /// Everything written so far.
    const std::string& text() {
        char chunk[4096];
        // An empty pipe gives -1 and a closed one 0; both end the loop.
        for (ssize_t n; (n = ::read(read_, chunk, sizeof chunk)) > 0;) text_.append(chunk, n);
        return text_;
    }

  private:
    int fd_, saved_, read_ = -1;
    std::string text_;
};

/// Replaces one of this process's output streams with a blocking pipe that is full and that
/// nobody reads, as a stalled journal's or a closed terminal's would be.
class StalledStream {
  public:
    // The write end is non-blocking only while it is being filled, since the last write has to
    // fail instead of hanging. The flag is then cleared, so the next writer to the stream blocks.
    explicit StalledStream(int fd) : fd_(fd), saved_(::dup(fd)) {
        int fds[2];
        // Close-on-exec keeps the pipe's own two descriptors out of the agents started meanwhile.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_ = fds[0];
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        const std::string block(4096, '.');
        // Writes of 4096 bytes to a pipe are all or nothing on Linux, so the loop ends when not
        // one more block fits; with the usual capacity of 65536 bytes that is after 16 blocks.
        while (::write(fds[1], block.data(), block.size()) > 0) {
        }
        ::fcntl(fds[1], F_SETFL, 0);
        ::dup2(fds[1], fd_);
        ::close(fds[1]);
    }
    // Does nothing more if restore() has already run.
    ~StalledStream() { restore(); }

    /// Puts the stream back and reads the pipe for a while, so that a write blocked on it ends.
    void restore() {
        // saved_ becomes -1 on the first call and marks the work as done.
        if (saved_ < 0) return;
        ::dup2(saved_, fd_);
        ::close(std::exchange(saved_, -1));
        ::fcntl(read_, F_SETFL, O_NONBLOCK);
        char chunk[65536];
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (std::chrono::steady_clock::now() < until) {
            // Nothing to read is no reason to stop early: a blocked writer may need a moment to go
            // on, so the loop sleeps 5 ms and tries again until the 300 ms are over.
            if (::read(read_, chunk, sizeof chunk) <= 0) std::this_thread::sleep_for(5ms);
        }
        ::close(read_);
    }

  private:
    int fd_, saved_, read_ = -1;
};

/// A program on the agent's port that accepts connections and never answers the handshake.
class SilentListener {
  public:
    // The port is taken once acceptor_ is built. The first accept is queued before the thread
    // starts, because run() returns at once when there is no work.
    explicit SilentListener(std::uint16_t port)
        : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), port}) {
        accept();
        thread_ = std::thread([this] { context_.run(); });
    }
    ~SilentListener() { stop(); }
    /// Closes the listener and every connection it holds.
    void stop() {
        if (!thread_.joinable()) return;
        // The acceptor and the sockets are used on the context's thread, so they are closed there
        // too. Closing the acceptor ends the waiting accept with an error, no new one is queued,
        // and run() returns for lack of work, which lets join() finish.
        asio::post(context_, [this] {
            acceptor_.close();
            held_.clear();
        });
        thread_.join();
    }

  private:
    // Queues itself again after each connection, so any number of them is taken.
    void accept() {
        acceptor_.async_accept(
            [this](boost::system::error_code error, asio::ip::tcp::socket socket) {
                if (error) return;
                // Kept only to stay open. A dropped socket would close the connection, and the
                // peer would see an end instead of silence.
                held_.push_back(std::move(socket));
                accept();
            });
    }

    // Declared before the acceptor and the sockets, which belong to it and must be destroyed
    // first.
    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<asio::ip::tcp::socket> held_;
    std::thread thread_;
};

// Reports the error text itself, so that a failing ASSERT_TRUE(ready(...)) says why the bring-up
// failed.
bool ready(Bridge& bridge) {
    auto outcome = bridge.call([](CodexClient& s) { return s.ensure_ready(); });
    if (!outcome) ADD_FAILURE() << outcome.error().text();
    return outcome.has_value();
}

}  // namespace

class CodexAgentConnection : public ::testing::Test {
  protected:
    CleanCodexEnvironment environment_;
    Bridge bridge_;
};

TEST_F(CodexAgentConnection, StartsTheAgentAndOpensWithInitializeThenInitialized) {
    bridge_.use_standin_as_codex_bin();
    ASSERT_TRUE(ready(bridge_));

    // initialized has no reply, so ensure_ready may return before the agent has recorded it.
    ASSERT_TRUE(eventually([&] { return bridge_.received_texts().size() == 2; }));
    const auto texts = bridge_.received_texts();
    EXPECT_EQ(texts[0], R"({"id":1,"method":"initialize","params":{"capabilities":{},)"
                        R"("clientInfo":{"name":"nuvelta","title":"Nuvelta","version":"0.1.0"}}})");
    EXPECT_EQ(texts[1], R"({"method":"initialized","params":{}})");
    // The program found is remembered, and later tests have to clear it before they change
    // CODEX_BIN.
    EXPECT_EQ(bridge_.call([](CodexClient& s) { return s.cached_command(); }),
              (CodexCommand{kStandinAgent, {}, kStandinAgent}));
    EXPECT_NE(bridge_.with_state([](CodexRuntimeState& s) { return s.process; }), nullptr);

    // Once ready, later operations go straight to the agent.
    EXPECT_TRUE(ready(bridge_));
    EXPECT_EQ(bridge_.received("initialize").size(), 1u);
}

// CODEX_BIN names a missing program, so any attempt to start one would fail. Both the process and
// the command stay empty: the agent belongs to someone else.
TEST_F(CodexAgentConnection, AnAgentAlreadyListeningIsUsedWithoutLookingForAnother) {
    bridge_.start_listening_standin();
    ::setenv("CODEX_BIN", "/no/such/codex", 1);
    ASSERT_TRUE(ready(bridge_));
    EXPECT_EQ(bridge_.with_state([](CodexRuntimeState& s) { return s.process; }), nullptr);
    EXPECT_EQ(bridge_.call([](CodexClient& s) { return s.cached_command(); }), std::nullopt);
}

// For the first 800 ms nothing listens on the port. The single initialize shows that the failed
// attempts sent nothing.
TEST_F(CodexAgentConnection, ASlowAgentIsReachedByTheRetry) {
    bridge_.use_standin_as_codex_bin({{"listenDelayMs", 800}});
    ASSERT_TRUE(ready(bridge_));
    EXPECT_EQ(bridge_.received("initialize").size(), 1u);
}

// The 300 ms before the agent listens keep the bring-up open long enough for the eight calls to
// meet in it. More than one initialize would mean that a caller attached a connection of its own.
TEST_F(CodexAgentConnection, OverlappingBringUpsStartAndAttachOneAgent) {
    bridge_.use_standin_as_codex_bin({{"listenDelayMs", 300}});
    auto& runtime = bridge_.runtime();
    std::vector<std::future<std::expected<void, CodexError>>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(asio::co_spawn(runtime.next_context(), bridge_.client().ensure_ready(),
                                       asio::use_future));
    }
    for (auto& call : calls) EXPECT_TRUE(call.get().has_value());
    EXPECT_EQ(bridge_.received("initialize").size(), 1u);
}

// The first path is trimmed before use and in the message, and fails because it does not exist.
// The second exists but is a directory, which cannot be executed, so the system gives another
// error.
TEST_F(CodexAgentConnection, StartFailuresNameTheTriedCommand) {
    const auto directory = bridge_.dir() / "codex-dir";
    std::filesystem::create_directory(directory);
    const std::pair<std::string, std::string> cases[] = {
        {"  /no/such/dir/codex  ",
         "No such file or directory. Comando probado: /no/such/dir/codex"},
        {directory.string(), "Permission denied. Comando probado: " + directory.string()},
    };
    for (const auto& [codex_bin, error] : cases) {
        ::setenv("CODEX_BIN", codex_bin.c_str(), 1);
        ::unsetenv("NUVELTA_STANDIN_SCRIPT");
        // Forgets the remembered command, so that the second case looks at its own CODEX_BIN.
        bridge_.with_state([](CodexRuntimeState& s) {
            s.command.reset();
            return true;
        });
        auto outcome = bridge_.call([](CodexClient& s) { return s.ensure_ready(); });
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text(), error);
        // A failed start must leave no process behind, or the next call would take the agent for
        // running.
        EXPECT_EQ(bridge_.with_state([](CodexRuntimeState& s) { return s.process; }), nullptr);
    }
}

// The agent would listen after 3000 ms but connecting is given up after 400 ms, so the error is
// that of the last refused attempt.
TEST_F(CodexAgentConnection, AStartedAgentThatNeverListensFailsWithTheLastConnectError) {
    CodexSettings settings = short_settings(free_port());
    settings.start_connect_limit = 400ms;
    Bridge bridge(settings);
    bridge.use_standin_as_codex_bin({{"listenDelayMs", 3000}});
    auto outcome = bridge.call([](CodexClient& s) { return s.ensure_ready(); });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "IO error: Connection refused");
}

// Changing to another user needs root, hence the skip. The refusal has a kind of its own, so
// callers can tell it from a port that merely does not answer.
TEST_F(CodexAgentConnection, APortThatAnotherUserTakesWhileTheAgentStartsIsNeverConnectedTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the stand-in agent as another user needs root";
    // Nothing listens at the probe; what then listens on the port is another user's program.
    bridge_.use_standin_as_codex_bin(Json::object(), kOtherUid);
    auto outcome = bridge_.call([](CodexClient& s) { return s.ensure_ready(); });
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(),
              "No se pudo abrir " + bridge_.shared().settings.url() +
                  ": quien escucha en ese puerto es otro usuario (uid 65534).");
    EXPECT_EQ(outcome.error().kind(), CodexError::Case::listener_refused);
    // It may start listening between the bridge's look at the port and its connect; the bridge
    // then sees whose socket took the connection and drops it before it sends anything.
    EXPECT_LE(bridge_.connections(kOtherUid), 1u);
    // One connection may have been made, but not even initialize may go out on it.
    EXPECT_EQ(bridge_.messages_received(kOtherUid), 0u);
}

// The slow request waits 300 ms while the fast one is answered at once, so replies paired by the
// order of sending could give each caller the other's value. An error reply reaches its caller as
// the text the agent sent.
TEST_F(CodexAgentConnection, RepliesAreRoutedByIdInWhateverOrderTheyCome) {
    bridge_.start_listening_standin(
        {{"methods",
          {{"slow/one", {{{{"delayMs", 300}}, {{"result", {{"v", "slow"}}}}}}},
           {"fast/two", {{{{"result", {{"v", "fast"}}}}}}},
           {"failing/three", {{{{"error", "la cuenta no existe"}}}}}}}});
    ASSERT_TRUE(ready(bridge_));
    auto& runtime = bridge_.runtime();
    auto& client = bridge_.client();
    auto slow = asio::co_spawn(runtime.next_context(), client.rpc("slow/one", Json::object()),
                               asio::use_future);
    auto fast = asio::co_spawn(runtime.next_context(), client.rpc("fast/two", Json::object()),
                               asio::use_future);
    auto fast_result = fast.get();
    auto slow_result = slow.get();
    ASSERT_TRUE(fast_result && slow_result);
    EXPECT_EQ(*slow_result, Json({{"v", "slow"}}));
    EXPECT_EQ(*fast_result, Json({{"v", "fast"}}));

    auto failing =
        bridge_.call([](CodexClient& s) { return s.rpc("failing/three", Json::object()); });
    EXPECT_EQ(as_text(failing), RpcText(std::unexpected("la cuenta no existe")));
}

// The reply comes at 3500 ms, after the request limit. By then the request is no longer pending,
// and because its id is not given out again, the late reply cannot be taken for the answer to a
// newer request.
TEST_F(CodexAgentConnection, ARequestWithoutReplyTimesOutAndItsIdIsNotUsedAgain) {
    bridge_.start_listening_standin(
        {{"methods", {{"late/reply", {{{{"delayMs", 3500}}, {{"result", {{"late", true}}}}}}}}}});
    ASSERT_TRUE(ready(bridge_));
    auto outcome = bridge_.call([](CodexClient& s) { return s.rpc("late/reply", Json::object()); });
    EXPECT_EQ(as_text(outcome), RpcText(std::unexpected("Timeout esperando late/reply")));
    EXPECT_TRUE(
        bridge_.with_state([](CodexRuntimeState& s) { return s.pending_requests.empty(); }));

    auto next =
        bridge_.call([](CodexClient& s) { return s.rpc("account/logout", Json::object()); });
    EXPECT_EQ(as_text(next), RpcText(Json::object()));
    // The first two messages are initialize and initialized, so the timed-out request is at index
    // 2 with id 2 and the logout at index 3 with id 3.
    const auto requests = bridge_.received();
    EXPECT_EQ(requests[2]["id"], 2);
    EXPECT_EQ(requests[3]["id"], 3);
}

// Three ways for a connection to end: a proper close, a cut, and a message that is not JSON, after
// which the client gives the connection up itself. In each case the waiting request fails at once
// with the same text.
TEST_F(CodexAgentConnection, TheEndOfTheConnectionFailsWaitingRequestsAndTheNextCallConnectsAnew) {
    const Json endings[] = {{{"close", true}}, {{"drop", true}}, {{"sendText", "esto no es JSON"}}};
    for (const auto& ending : endings) {
        Bridge bridge;
        bridge.start_listening_standin({{"methods", {{"x/end", {{ending}}}}}});
        ASSERT_TRUE(ready(bridge));
        auto outcome = bridge.call([](CodexClient& s) { return s.rpc("x/end", Json::object()); });
        EXPECT_EQ(as_text(outcome),
                  RpcText(std::unexpected("Codex se desconecto antes de responder.")))
            << ending;
        // With outgoing still set, the next call would write to a dead connection instead of
        // opening a new one.
        EXPECT_FALSE(
            bridge.with_state([](CodexRuntimeState& s) { return s.outgoing.has_value(); }));
        EXPECT_TRUE(ready(bridge));
        // A second initialize shows that the new connection went through the full opening again.
        EXPECT_EQ(bridge.received("initialize").size(), 2u) << ending;
    }
}

TEST_F(CodexAgentConnection, ABinaryMessageIsHandledLikeText) {
    bridge_.start_listening_standin(
        {{"methods",
          {{"x/binary",
            {{{{"sendBinary", {{"id", "{{id}}"}, {"result", {{"binary", true}}}}}}}}}}}});
    ASSERT_TRUE(ready(bridge_));
    auto outcome = bridge_.call([](CodexClient& s) { return s.rpc("x/binary", Json::object()); });
    EXPECT_EQ(as_text(outcome), RpcText(Json({{"binary", true}})));
}

// The script has two entries: the first initialize gets an error, the second a result. The failed
// one leaves the client uninitialized, so the next call sends it again, with id 2, and only then
// initialized.
TEST_F(CodexAgentConnection, AnErrorReplyToInitializeIsRetriedOnTheSameConnection) {
    bridge_.start_listening_standin(
        {{"methods",
          {{"initialize", {{{{"error", "todavia no"}}}, {{{"result", Json::object()}}}}}}}});
    auto first = bridge_.call([](CodexClient& s) { return s.ensure_ready(); });
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "todavia no");
    ASSERT_TRUE(ready(bridge_));
    ASSERT_TRUE(eventually([&] { return bridge_.received().size() == 3; }));
    const auto texts = bridge_.received();
    EXPECT_EQ(texts[0]["id"], 1);
    EXPECT_EQ(texts[1]["id"], 2);
    EXPECT_EQ(texts[1]["method"], "initialize");
    EXPECT_EQ(texts[2]["method"], "initialized");
}

// No agent is started here, and neither call tries to bring one up.
TEST_F(CodexAgentConnection, WithoutConnectionRequestsAndNotificationsFail) {
    EXPECT_EQ(
        as_text(bridge_.call([](CodexClient& s) { return s.rpc("account/read", Json::object()); })),
        RpcText(std::unexpected("Codex no esta conectado en esta companion.")));
    auto sent = bridge_.call(
        [](CodexClient& s) { return s.send_notification("initialized", Json::object()); });
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "Codex no esta conectado en esta companion.");
    // Still the first id: a request that cannot be sent uses none up.
    EXPECT_EQ(bridge_.with_state([](CodexRuntimeState& s) { return s.next_request_id; }), 1u);
}

// An empty script never answers, so the request is still waiting when the exit is reported. The
// exit handler is called directly, as this agent was not started by the bridge.
TEST_F(CodexAgentConnection, ProcessExitFailsWaitingRequestsAndChatTurns) {
    bridge_.start_listening_standin({{"methods", {{"x/hang", {Json::array()}}}}});
    ASSERT_TRUE(ready(bridge_));
    auto& runtime = bridge_.runtime();
    auto hanging = asio::co_spawn(runtime.next_context(),
                                  bridge_.client().rpc("x/hang", Json::object()), asio::use_future);
    // The request has to be pending before the exit is reported, otherwise it would fail for want
    // of a connection.
    ASSERT_TRUE(eventually([&] { return bridge_.received("x/hang").size() == 1; }));
    auto [sender, receiver] = make_one_shot<TurnOutcome>();
    bridge_.run([&]() -> asio::awaitable<void> {
        auto guard = co_await bridge_.shared().lock.lock();
        // A hand-made waiter stands for a running turn. It is added under the state lock, like any
        // other access to the state.
        bridge_.shared().state.chat_waiters.emplace(
            "turn-1", ChatTurnWaiter{"thread-1", "", "", std::move(sender)});
    });

    bridge_.call([](CodexClient& s) { return s.handle_process_exit(); });
    EXPECT_EQ(as_text(hanging.get()),
              RpcText(std::unexpected("Codex termino antes de responder.")));
    // Limited to 1 s, so that a waiter nobody settles fails the test instead of hanging it.
    auto turn = bridge_.run([&]() { return receiver.receive(1s); });
    ASSERT_TRUE(turn);
    EXPECT_EQ(as_text(*turn),
              TurnText(std::unexpected("Codex termino antes de completar la respuesta.")));
    EXPECT_FALSE(bridge_.with_state([](CodexRuntimeState& s) { return s.outgoing.has_value(); }));
    EXPECT_FALSE(bridge_.with_state([](CodexRuntimeState& s) { return s.initialized; }));
}

// The exit of the process and the end of its connection are noticed separately, and whichever
// comes first gives the request its error, so both texts are accepted.
TEST_F(CodexAgentConnection, AfterTheAgentExitsTheNextCallStartsANewOne) {
    bridge_.use_standin_as_codex_bin({{"methods", {{"x/exit", {{{{"exit", 3}}}}}}}});
    ASSERT_TRUE(ready(bridge_));
    auto outcome = bridge_.call([](CodexClient& s) { return s.rpc("x/exit", Json::object()); });
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().text() == "Codex termino antes de responder." ||
                outcome.error().text() == "Codex se desconecto antes de responder.")
        << outcome.error().text();
    // The process is cleared some time after the request has failed. Waiting for it makes sure
    // that the next call sees no agent and starts one.
    ASSERT_TRUE(eventually([&] {
        return bridge_.with_state([](CodexRuntimeState& s) { return s.process; }) == nullptr;
    }));
    ASSERT_TRUE(ready(bridge_));
    EXPECT_NE(bridge_.with_state([](CodexRuntimeState& s) { return s.process; }), nullptr);
    EXPECT_EQ(bridge_.received("initialize").size(), 2u);
    // Ids go on across agent restarts.
    EXPECT_EQ(bridge_.received("initialize")[1]["id"], 3);
}

// The bytes are "uno" with a carriage return and line feed, a line holding only 0xFF, which never
// occurs in UTF-8, and "dos". The carriage return is not echoed.
TEST_F(CodexAgentConnection, TheAgentsOutputIsEchoedLineByLine) {
    CapturedStream out(STDOUT_FILENO), err(STDERR_FILENO);
    bridge_.use_standin_as_codex_bin(
        {{"stdoutBytes", {'u', 'n', 'o', '\r', '\n', 0xFF, '\n', 'd', 'o', 's', '\n'}},
         {"stderr", {"tres", "cuatro"}}});
    ASSERT_TRUE(ready(bridge_));
    // Each stream is awaited by its own last line, since nothing orders one stream against the
    // other.
    EXPECT_TRUE(
        eventually([&] { return err.text().find("[codex] cuatro\n") != std::string::npos; }));
    EXPECT_TRUE(eventually([&] { return out.text().find("[codex] dos\n") != std::string::npos; }));
    EXPECT_EQ(err.text(), "[codex] tres\n[codex] cuatro\n");
    // A line that is not UTF-8 is skipped; the lines after it are echoed.
    EXPECT_EQ(out.text(), "[codex] uno\n[codex] dos\n");
}

TEST_F(CodexAgentConnection, TheAgentsOutputIsReadToItsEndWhateverItCarries) {
    CapturedStream out(STDOUT_FILENO);
    const std::size_t long_line = 40'000;
    std::vector<int> bytes(long_line, 'a');
    for (int byte : std::initializer_list<int>{'\n', 0xC3, 0x28, '\n', 'd', 'o', 's', '\n'})
        bytes.push_back(byte);
    // Written after the bad line, with SIGPIPE at its default: a closed pipe would end the agent.
    bridge_.use_standin_as_codex_bin(
        {{"stdoutBytes", bytes},
         {"laterStdout", {{"delayMs", 300}, {"lines", {"tres", "cuatro"}}}}});
    ASSERT_TRUE(ready(bridge_));
    ASSERT_TRUE(
        eventually([&] { return out.text().find("[codex] cuatro\n") != std::string::npos; }));
    // Leaves time for an agent that died of its last write to be noticed before the process is
    // checked.
    std::this_thread::sleep_for(100ms);
    EXPECT_NE(bridge_.with_state([](CodexRuntimeState& s) { return s.process; }), nullptr);
    EXPECT_TRUE(
        bridge_.call([](CodexClient& s) { return s.rpc("account/logout", Json::object()); }));

    // The long line comes in pieces of at most 16 KB; nothing of it is lost.
    std::vector<std::string> lines;
    std::istringstream text(out.text());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    std::size_t echoed = 0;
    std::size_t pieces = 0;
    // Adds up the pieces of the long line without their prefix and stops at the first other line.
    // At 16384 bytes a piece, 40000 bytes need at least three: 16384, 16384 and 7232.
    for (; pieces < lines.size() && lines[pieces].starts_with("[codex] a"); ++pieces) {
        EXPECT_LE(lines[pieces].size(), std::string("[codex] ").size() + 16 * 1024);
        echoed += lines[pieces].size() - std::string("[codex] ").size();
    }
    EXPECT_EQ(echoed, long_line);
    // What follows the pieces is the good lines in order, with nothing for the malformed one.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + pieces, lines.end()),
              (std::vector<std::string>{"[codex] dos", "[codex] tres", "[codex] cuatro"}));
}

// Each stream gets 3000 lines of 1001 bytes, about 3 MB. An echo that wrote directly would block
// on the first line and could hold up the bring-up and every request with it.
TEST_F(CodexAgentConnection, AnOutputThatNobodyReadsNeverHoldsTheBridge) {
    CapturedStream out(STDOUT_FILENO), err(STDERR_FILENO);
    // More than the echo holds, so that lines are dropped and counted.
    const std::vector<std::string> lines(3000, std::string(1000, 'o'));
    bridge_.use_standin_as_codex_bin({{"stdout", lines}, {"stderr", lines}});
    std::future_status status;
    std::expected<void, std::string> outcome;
    {
        // No test assertion may print while the streams are stalled.
        StalledStream stalled_out(STDOUT_FILENO), stalled_err(STDERR_FILENO);
        // The stalled streams are laid over the captured ones, so at the end of the block the
        // captured pipes are back in place and receive what the echo writes next. The future is
        // waited on with a limit, so that a blocked bridge is seen as a failure.
        auto ready = asio::co_spawn(bridge_.runtime().next_context(),
                                    bridge_.client().ensure_ready(), asio::use_future);
        status = ready.wait_for(10s);
        if (status == std::future_status::ready) {
            outcome = as_text(ready.get());
            auto logout = asio::co_spawn(bridge_.runtime().next_context(),
                                         bridge_.client().rpc("account/logout", Json::object()),
                                         asio::use_future);
            // get() is reached only when the result is there; otherwise it would wait without
            // limit.
            if (logout.wait_for(10s) != std::future_status::ready || !logout.get()) {
                outcome = std::unexpected("account/logout did not come back");
            }
        }
    }
    ASSERT_EQ(status, std::future_status::ready);
    EXPECT_TRUE(outcome) << outcome.error();
    // Once the output is read again, the echo says how many lines it could not write.
    EXPECT_TRUE(eventually([&] {
        return out.text().find(" dropped: the output was not being read\n") != std::string::npos;
    }));
}

// The two sizes need different length fields in a WebSocket frame: 4100 fits in 16 bits, 100000
// takes the 64-bit form. Splitting a message would give frames without fin, or continuation frames
// whose opcode is not 1.
TEST_F(CodexAgentConnection, EachMessageGoesOutAsOneTextFrame) {
    bridge_.start_listening_standin();
    ASSERT_TRUE(ready(bridge_));
    for (std::size_t size : {4100, 100'000}) {
        const std::string login_id(size, 'x');
        auto reply = bridge_.call([&](CodexService& s) { return s.login_cancel(login_id); });
        EXPECT_TRUE(reply) << reply.error().text();
    }
    // initialize, initialized and the two cancel requests.
    ASSERT_TRUE(eventually([&] { return bridge_.received_texts().size() == 4; }));
    const auto texts = bridge_.received_texts();
    std::vector<Json> expected;
    for (const auto& text : texts)
        expected.push_back({{"fin", true}, {"length", text.size()}, {"opcode", 1}});
    EXPECT_EQ(bridge_.received_frames(), expected);
}

// A connection is accepted here but the handshake never ends, so only a time limit gets the caller
// out. Waiting for a refusal, as with a port nobody listens on, would never finish.
TEST_F(CodexAgentConnection, APortThatNeverCompletesTheHandshakeIsGivenUpWithinTheLimits) {
    CodexSettings settings = short_settings(free_port());
    settings.start_connect_limit = 1000ms;
    Bridge bridge(settings);
    SilentListener listener(settings.port);
    const std::pair<std::string, std::string> cases[] = {
        // Nothing to start: the probe alone is cut at its limit.
        {"/no/such/codex", "No such file or directory. Comando probado: /no/such/codex"},
        // The started agent cannot take the port: connecting is cut at the start-up limit.
        {kStandinAgent, "No se pudo abrir " + settings.url()},
    };
    for (const auto& [codex_bin, error] : cases) {
        ::setenv("CODEX_BIN", codex_bin.c_str(), 1);
        // The command remembered from the first case would otherwise be used again in the second.
        bridge.with_state([](CodexRuntimeState& s) {
            s.command.reset();
            return true;
        });
        auto ready = asio::co_spawn(bridge.runtime().next_context(), bridge.client().ensure_ready(),
                                    asio::use_future);
        // Far above the 1000 ms start-up limit, so running into it means that a limit is not kept.
        const auto status = ready.wait_for(5s);
        if (status != std::future_status::ready) listener.stop();  // lets the bring-up end
        ASSERT_EQ(status, std::future_status::ready) << codex_bin;
        auto outcome = ready.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text(), error);
    }
}

// The first call is given time to reach initialize, then four more join within its 800 ms. All
// five must end with that one failure. If each of them tried again in turn, the last would wait
// about 4 s and the agent would see five initialize requests.
TEST_F(CodexAgentConnection, CallersDuringABringUpShareItsOutcome) {
    CodexSettings settings = short_settings(free_port());
    settings.request_limit = 800ms;
    Bridge bridge(settings);
    bridge.start_listening_standin(
        {{"methods", {{"initialize", {Json::array()}}}}});  // never answers
    auto& runtime = bridge.runtime();
    std::vector<std::future<std::expected<void, CodexError>>> calls;
    calls.push_back(
        asio::co_spawn(runtime.next_context(), bridge.client().ensure_ready(), asio::use_future));
    // Makes sure that the bring-up is under way, so that the calls below find it running and do
    // not start it.
    ASSERT_TRUE(eventually([&] { return bridge.received("initialize").size() == 1; }));
    for (int i = 0; i < 4; ++i) {
        calls.push_back(asio::co_spawn(runtime.next_context(), bridge.client().ensure_ready(),
                                       asio::use_future));
    }
    for (auto& call : calls) {
        auto outcome = call.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().text(), "Timeout esperando initialize");
    }
    EXPECT_EQ(bridge.received("initialize").size(), 1u);
}
