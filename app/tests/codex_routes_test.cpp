// The six Codex routes over real loopback HTTP, with the stand-in agent behind the bridge.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "app_state.h"
#include "codex_test_support.h"
#include "local_api/router.h"
#include "local_api/server.h"
#include "scoped_env.h"

using namespace codex_test;
namespace asio = boost::asio;
namespace beast_http = boost::beast::http;

namespace {

// send puts these two values in its headers and the Api constructor stores the same pair as a
// PairingToken, so a paired request matches the stored entry by construction.
constexpr const char* kOrigin = "http://localhost:5177";
constexpr const char* kToken = "route-test-token";

// One HTTP answer cut down to what the tests compare. Status 0 means that no answer was read, so a
// failed connection can't be mistaken for a real reply.
struct Reply {
    unsigned status = 0;
    std::string content_type;
    std::string body;

    // Compares all three fields, so an EXPECT_EQ on a Reply also checks the content type, with its
    // charset, and not just status and body.
    bool operator==(const Reply&) const = default;
    // GoogleTest finds this by argument-dependent lookup and uses it to show a readable reply when
    // a comparison fails.
    friend void PrintTo(const Reply& reply, std::ostream* out) {
        *out << reply.status << " " << reply.content_type << " " << reply.body;
    }
};

class Api {
  public:
    // state_ can use dir_ here because members are built in declaration order, and dir_ is
    // declared first.
    Api() : state_(AppState::memory_only(dir_.path())) {
        state_.trusted_sessions->value.push_back(PairingToken{kToken, kOrigin, std::nullopt});
        // The routes work on the same shared state as bridge_, so the port and short limits in its
        // settings apply to them too. Token and bridge are both set before the router is built
        // from state_.
        state_.codex = bridge_.shared_ptr();
        asio::co_spawn(runtime_.next_context(),
                       serve_local_api(runtime_, router_with_state(state_), port_), asio::detached);
        // The server starts on another thread, so early attempts may be refused. Those give status
        // 0 and the poll tries again every 10 ms, for up to 5 s.
        eventually([&] { return send("GET", "/health", std::nullopt, false).status == 200; });
    }

    // Sends one request on a fresh connection and blocks until the answer is read. The server runs
    // on runtime_, so blocking the test thread doesn't hold it up. A failed connect or read gives
    // an empty Reply.
    Reply send(const std::string& method, const std::string& target,
               std::optional<std::string> json_body = std::nullopt, bool paired = true) {
        asio::io_context context;
        boost::beast::tcp_stream stream(context);
        boost::system::error_code error;
        stream.connect({asio::ip::make_address("127.0.0.1"), port_}, error);
        if (error) return {};
        beast_http::request<beast_http::string_body> request(beast_http::string_to_verb(method),
                                                             target, 11);
        request.set(beast_http::field::host, "127.0.0.1");
        request.set(beast_http::field::origin, kOrigin);
        if (paired) request.set("x-nuvelta-helper-token", kToken);
        // The body is sent as given and labelled JSON even when it isn't, which lets a test post
        // plain hola to reach the parse error. With nullopt there is no content type at all.
        if (json_body) {
            request.set(beast_http::field::content_type, "application/json");
            request.body() = *json_body;
        }
        // Derives the Content-Length from the body, so it must come after the body is set.
        request.prepare_payload();
        beast_http::write(stream, request, error);
        boost::beast::flat_buffer buffer;
        beast_http::response<beast_http::string_body> response;
        beast_http::read(stream, buffer, response, error);
        if (error) return {};
        return {response.result_int(), std::string(response[beast_http::field::content_type]),
                response.body()};
    }

    Bridge& bridge() { return bridge_; }

  private:
    // The order of these members matters. They are destroyed in reverse, so ~Bridge, which waits
    // for the agent connection and process to be gone, runs while runtime_ still exists to carry
    // out the tasks that clear them.
    TempDir dir_;
    AsyncRuntime runtime_{2, 2};  // runs the API and, through it, the bridge's tasks
    Bridge bridge_;
    // The API's own port, separate from the one in the bridge's settings, where the agent listens.
    std::uint16_t port_ = free_port();
    AppState state_;
};

// Bodies are compared as text, not as parsed JSON, so key order and spacing in the expected
// strings count.
Reply json(std::string body) { return {200, "application/json", std::move(body)}; }
Reply text(unsigned status, std::string body) {
    return {status, "text/plain; charset=utf-8", std::move(body)};
}

}  // namespace

// environment_ is declared before api_, so the variables are cleared before the API is built and
// again after it is destroyed. A test can therefore call setenv on CODEX_BIN without undoing it.
class CodexRoutes : public ::testing::Test {
  protected:
    CleanCodexEnvironment environment_;
    Api api_;
};

TEST_F(CodexRoutes, EveryRouteWantsPairingAfterTheRequestHasBeenRead) {
    // Each request is well formed, so the missing token is the one reason left to refuse it.
    const std::tuple<const char*, const char*, std::optional<std::string>> requests[] = {
        {"GET", "/codex/status", std::nullopt},
        {"POST", "/codex/login/start", "{}"},
        {"GET", "/codex/login/events?loginId=l-1", std::nullopt},
        {"POST", "/codex/login/cancel", R"({"loginId":"l-1"})"},
        {"POST", "/codex/logout", std::nullopt},
        {"POST", "/codex/chat", R"({"text":"hola"})"},
    };
    for (const auto& [method, target, body] : requests) {
        EXPECT_EQ(api_.send(method, target, body, false), text(401, "helper pairing required"))
            << target;
    }
    // A request that cannot be read gets the framework's answer, paired or not.
    const auto bad_query = api_.send("GET", "/codex/status?refresh=maybe", std::nullopt, false);
    EXPECT_EQ(bad_query.status, 400u);
    EXPECT_TRUE(bad_query.body.starts_with("Failed to deserialize query string: "))
        << bad_query.body;
    // A repeated key is refused rather than resolved to its first or last value.
    EXPECT_EQ(api_.send("GET", "/codex/status?refresh=true&refresh=false").status, 400u);
    EXPECT_EQ(api_.send("GET", "/codex/login/events").status, 400u);
    const auto not_json = api_.send("POST", "/codex/chat", "hola", false);
    EXPECT_EQ(not_json.status, 400u);
    EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON: "))
        << not_json.body;
    // These bodies are valid JSON of the wrong shape: a missing field, a bare string, or a number
    // where text belongs. They give 422, while text that isn't JSON gives 400. They are sent
    // unpaired, so a 422 instead of 401 shows that the body is read before pairing is checked.
    const std::pair<const char*, const char*> unfit[] = {
        {"/codex/chat", R"({"model":"x"})"},
        {"/codex/chat", R"("hola")"},
        {"/codex/login/start", R"({"type":5})"},
        {"/codex/login/cancel", R"({})"},
    };
    for (const auto& [target, body] : unfit) {
        const auto reply = api_.send("POST", target, body, false);
        EXPECT_EQ(reply.status, 422u) << target << " " << body;
        EXPECT_TRUE(
            reply.body.starts_with("Failed to deserialize the JSON body into the target type: "))
            << reply.body;
    }
    EXPECT_NE(api_.send("POST", "/codex/chat", R"("hola")").body.find("struct CodexChatPayload"),
              std::string::npos);
}

TEST_F(CodexRoutes, StatusWithoutAgentProgram) {
    // The working directory belongs to the whole process, so it is saved here and put back for the
    // tests that follow. With HOME and PATH it is pointed into the scratch directory, to keep an
    // installed Codex from being found through them.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(api_.bridge().dir().path());
    ScopedEnv home("HOME", api_.bridge().dir().path().string());
    ScopedEnv path("PATH", (api_.bridge().dir() / "nothing").string());
    const auto reply = api_.send("GET", "/codex/status");
    std::filesystem::current_path(previous);
    EXPECT_EQ(reply,
              json(R"({"available":false,"authenticated":false,"account":null,"loginEvent":null,)"
                   R"("codexCommand":null,"error":"No encontre Codex.app en esta Mac."})"));
}

TEST_F(CodexRoutes, StatusReadsTheAccountWithTheRefreshFlag) {
    api_.bridge().start_listening_standin(
        {{"methods",
          {{"account/read",
            {{{{"result",
                {{"account", {{"type", "chatgpt"}, {"email", "  "}}},
                 {"authenticated", false}}}}}}}}}});
    ::setenv("CODEX_BIN", "/opt/codex/bin/codex", 1);
    // The blank email and the absent planType both come out as null. The command shown is the
    // value of CODEX_BIN, although the agent that answers was already listening.
    EXPECT_EQ(api_.send("GET", "/codex/status?refresh=true"),
              json(R"({"available":true,"authenticated":false,)"
                   R"("account":{"email":null,"planType":null,"type":"chatgpt"},"loginEvent":null,)"
                   R"("codexCommand":"/opt/codex/bin/codex","error":null})"));
    EXPECT_EQ(api_.send("GET", "/codex/status").status, 200u);
    const auto reads = api_.bridge().received("account/read");
    // Stops the test here if a read is missing, since the next lines index both. Leaving out
    // refresh must reach the agent as false.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]["params"], Json({{"refreshToken", true}}));
    EXPECT_EQ(reads[1]["params"], Json({{"refreshToken", false}}));
}

TEST_F(CodexRoutes, StatusReportsAFailedBringUpInTheSnapshot) {
    ::setenv("CODEX_BIN", "/no/such/codex", 1);
    // A failed start is still a 200 here, with the reason in the error field. The chat and login
    // routes answer 502 for the same failure.
    EXPECT_EQ(api_.send("GET", "/codex/status"),
              json(R"({"available":false,"authenticated":false,"account":null,"loginEvent":null,)"
                   R"("codexCommand":"/no/such/codex",)"
                   R"("error":"No such file or directory. Comando probado: /no/such/codex"})"));
}

TEST_F(CodexRoutes, SignInStartEventsCancelAndLogout) {
    // Each method lists its calls, and each call its steps. One login start answers, waits 50 ms
    // and then sends the completion notice; the first logout gets an error and the second a
    // result.
    api_.bridge().start_listening_standin(
        {{"methods",
          {{"account/login/start",
            {{{{"result", {{"loginId", "l-1"}, {"authUrl", "https://auth.example/l-1"}}}},
              {{"delayMs", 50}},
              {{"send",
                {{"method", "account/login/completed"}, {"params", {{"loginId", " l-1 "}}}}}}}}},
           {"account/logout", {{{{"error", "no hay sesion"}}}, {{{"result", Json::object()}}}}}}}});

    EXPECT_EQ(api_.send("POST", "/codex/login/start", "{}"),
              json(R"({"authUrl":"https://auth.example/l-1","loginId":"l-1"})"));
    EXPECT_EQ(api_.bridge().received("account/login/start")[0]["params"],
              Json({{"type", "chatgpt"}}));
    // The type is trimmed before it goes to the agent, and the empty object above falls back to
    // chatgpt.
    EXPECT_EQ(api_.send("POST", "/codex/login/start", R"({"type":" apiKey "})").status, 200u);
    EXPECT_EQ(api_.bridge().received("account/login/start")[1]["params"],
              Json({{"type", "apiKey"}}));

    const auto event =
        R"({"event":{"loginId":"l-1","method":"account/login/completed","success":true}})";
    // The notice comes after the login reply, so the event has to be polled for. A plus sign in a
    // query decodes to a space, so this also shows that the id is trimmed: +l-1+ finds l-1.
    ASSERT_TRUE(eventually(
        [&] { return api_.send("GET", "/codex/login/events?loginId=+l-1+").body == event; }));
    // An unknown id is not an error and gives a null event, while an empty or blank one is refused
    // with 400.
    EXPECT_EQ(api_.send("GET", "/codex/login/events?loginId=l-9"), json(R"({"event":null})"));
    EXPECT_EQ(api_.send("GET", "/codex/login/events?loginId="), text(400, "loginId es requerido."));
    EXPECT_EQ(api_.send("GET", "/codex/login/events?loginId=%20%20"),
              text(400, "loginId es requerido."));

    EXPECT_EQ(api_.send("POST", "/codex/login/cancel", R"({"loginId":"   "})"),
              text(400, "loginId es requerido."));
    EXPECT_EQ(api_.send("POST", "/codex/login/cancel", R"({"loginId":" l-1 "})"),
              json(R"({"status":"canceled"})"));
    // The first cancel the agent received carries l-1, so the blank one before it was never
    // forwarded.
    EXPECT_EQ(api_.bridge().received("account/login/cancel")[0]["params"],
              Json({{"loginId", "l-1"}}));

    // A refused sign-out keeps the events; an accepted one drops them.
    EXPECT_EQ(api_.send("POST", "/codex/logout"), text(502, "no hay sesion"));
    EXPECT_EQ(api_.send("GET", "/codex/login/events?loginId=l-1").body, event);
    EXPECT_EQ(api_.send("POST", "/codex/logout"), json(R"({"status":"ok"})"));
    EXPECT_EQ(api_.send("GET", "/codex/login/events?loginId=l-1"), json(R"({"event":null})"));
    EXPECT_NE(api_.send("GET", "/codex/status").body.find(R"("loginEvent":null)"),
              std::string::npos);
}

TEST_F(CodexRoutes, ChatAnswersAndItsFailures) {
    // The two account/read answers are used in order: the first chat sees a chatgpt account and
    // goes through, and the last one sees apiKey and is refused.
    api_.bridge().start_listening_standin(
        {{"methods",
          {{"account/read",
            {{{{"result", {{"account", {{"type", "chatgpt"}}}}}}},
             {{{"result", {{"account", {{"type", "apiKey"}}}}}}}}}}}});
    EXPECT_EQ(api_.send("POST", "/codex/chat",
                        R"({"text":" hola ","model":null,"context":{"b":1,"a":[]}})"),
              json(R"({"text":"Respuesta: hola"})"));
    // The context is placed ahead of the trimmed message in a single text input, with its keys
    // sorted: b, a was sent and a, b arrives.
    EXPECT_NE(api_.bridge()
                  .received("turn/start")[0]["params"]["input"][0]["text"]
                  .get<std::string>()
                  .find("referencia:\n{\"a\":[],\"b\":1}\n\nMensaje del usuario: hola"),
              std::string::npos);
    EXPECT_EQ(api_.send("POST", "/codex/chat", R"({"text":"   "})"),
              text(400, "text es requerido."));
    // An array is accepted as the payload, its items read by position with the text first. The 502
    // shows that it got past parsing to the account check.
    EXPECT_EQ(api_.send("POST", "/codex/chat", R"(["otra vez", null])"),
              text(502, "Codex no esta autenticado con ChatGPT OAuth."));
}

TEST_F(CodexRoutes, ChatWithoutAgentIsABadGateway) {
    ::setenv("CODEX_BIN", "/no/such/codex", 1);
    EXPECT_EQ(api_.send("POST", "/codex/chat", R"({"text":"hola"})"),
              text(502, "No such file or directory. Comando probado: /no/such/codex"));
    EXPECT_EQ(api_.send("POST", "/codex/login/start", "{}"),
              text(502, "No such file or directory. Comando probado: /no/such/codex"));
}

TEST_F(CodexRoutes, ChatSpeaksOnlyToAnAgentPortOfTheUsersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "running the stand-in agent as another user needs root";
    // The user's own agent answers, and its connection is seen.
    {
        Api own;
        own.bridge().start_listening_standin();
        EXPECT_EQ(own.send("POST", "/codex/chat", R"({"text":"hola"})"),
                  json(R"({"text":"Respuesta: hola"})"));
        EXPECT_EQ(own.bridge().connections(), 1u);
    }
    // Another user's program on the port gets nothing, not even a connection.
    api_.bridge().start_listening_standin(Json::object(), kOtherUid);
    EXPECT_EQ(api_.send("POST", "/codex/chat", R"({"text":"hola"})"),
              text(502, "No se pudo abrir " + api_.bridge().shared().settings.url() +
                            ": quien escucha en ese puerto es otro usuario (uid 65534)."));
    // The error above names the listener's owner, so the program was there. Zero accepted
    // connections shows that the owner is checked before connecting.
    EXPECT_EQ(api_.bridge().connections(kOtherUid), 0u);
}
