// Chat benchmark: 1,000 chats, 50 at a time, through POST /codex/chat of a helper whose bridge
// talks to the stand-in agent, which answers every turn at once. Reports the latency of a chat
// through the helper, the latency of the same agent exchange made directly (the agent's own
// share), their difference (the helper's added latency), and the helper's CPU time.
//
//   build/bench-bin/codex_chat_bench [chats] [concurrency]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "codex/codex_shared_state.h"
#include "local_api/router.h"
#include "local_api/server.h"
#include "os/runtime.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
extern char** environ;

namespace {

// Origin and token must match the trusted session that `main` adds to the state.
constexpr const char* kOrigin = "http://localhost:5177";
constexpr const char* kToken = "bench-token";

std::uint16_t free_port() {
    asio::io_context context;
    // Port 0 lets the system choose a port. The acceptor closes on return, which leaves the number
    // for the agent or the API to bind.
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy and takes the value at index p * size. With 1,000 values, p = 0.99 takes
// index 990; p = 1 would give 1000 and is capped at 999. Needs at least one value.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

/// One chat through the helper on a kept-alive connection; its latency, or none when the answer
/// is not this chat's own.
std::optional<double> chat_through_helper(beast::tcp_stream& stream, int n) {
    namespace http = beast::http;
    // The number makes each text unique, so an answer meant for another chat is told apart from
    // this one's.
    const std::string text = "chat " + std::to_string(n);
    http::request<http::string_body> request(http::verb::post, "/codex/chat", 11);
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::origin, kOrigin);
    request.set(http::field::content_type, "application/json");
    request.set("x-nuvelta-helper-token", kToken);
    request.body() = Json{{"text", text}}.dump();
    request.prepare_payload();
    // Timed from the write to the complete response: building the request and parsing the answer
    // stay outside.
    const auto start = Clock::now();
    http::write(stream, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    const auto elapsed = Clock::now() - start;
    if (response.result_int() != 200) return std::nullopt;
    // A missing "text" reads as empty and so counts as a wrong answer too.
    if (Json::parse(response.body()).value("text", "") != "Respuesta: " + text) return std::nullopt;
    return micros(elapsed);
}

/// The same agent exchange made directly over one WebSocket: account, thread, turn, completion.
double chat_with_agent(beast::websocket::stream<asio::ip::tcp::socket>& ws, int& next_id, int n) {
    const auto start = Clock::now();
    // `next_id` belongs to the caller, so ids keep rising over all chats of one connection.
    const auto request = [&](const char* method, Json params) {
        ws.write(
            asio::buffer(Json{{"id", next_id++}, {"method", method}, {"params", params}}.dump()));
    };
    // Messages that do not match are dropped. Only one request is outstanding at a time, so the
    // first message with a result is taken as its answer without comparing ids.
    const auto read_until = [&](auto done) {
        for (;;) {
            beast::flat_buffer buffer;
            ws.read(buffer);
            const Json message = Json::parse(beast::buffers_to_string(buffer.data()));
            if (done(message)) return message;
        }
    };
    request("account/read", {{"refreshToken", true}});
    read_until([](const Json& m) { return m.contains("result"); });
    request("thread/start", {{"cwd", "/"}});
    const auto thread = read_until([](const Json& m) { return m.contains("result"); });
    request("turn/start",
            {{"threadId", thread["result"]["thread"]["id"]},
             {"input",
              {{{"type", "text"}, {"text", "Mensaje del usuario: chat " + std::to_string(n)}}}}});
    // The result of `turn/start` itself is passed over here; the chat ends only with the
    // completion notice.
    read_until([](const Json& m) { return m.value("method", "") == "turn/completed"; });
    return micros(Clock::now() - start);
}

// Runs `work` on `concurrency` threads that share one counter. Each worker draws the next chat
// number until `chats` is reached, so a fast worker handles more chats than a slow one. The merged
// latencies are grouped by worker, not in chat order.
template <class Work>
std::vector<double> run_workers(int chats, int concurrency, Work work) {
    // Sized before any thread starts and not resized later, so each worker can append to its own
    // list without a lock.
    std::vector<std::vector<double>> latencies(concurrency);
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < concurrency; ++w) {
        threads.emplace_back([&, w] { work(latencies[w], next, chats); });
    }
    // The lists may be read only once all workers have ended.
    for (auto& thread : threads) thread.join();
    std::vector<double> all;
    for (auto& list : latencies) all.insert(all.end(), list.begin(), list.end());
    return all;
}

/// CPU time of process `pid` so far, from /proc.
double process_cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The second field is the command name in parentheses, which may itself hold spaces or
    // parentheses. Cutting after the last ")" and its space makes the text begin at field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) ticks += std::stod(field);  // utime, stime
    }
    // Clock ticks to seconds: at 100 ticks a second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_seconds() {
    // `RUSAGE_SELF` covers all threads of this process but no child, so neither the load nor the
    // agent is counted.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int chats = argc > 1 ? std::stoi(argv[1]) : 1000;
    const int concurrency = argc > 2 ? std::stoi(argv[2]) : 50;
    const std::uint16_t agent_port = free_port();
    const std::uint16_t api_port = free_port();

    // The load runs in a child process, so that the helper's CPU time is this process's alone.
    int ready[2], results[2];
    // Close-on-exec keeps the pipe ends out of the agent. If it inherited the write end of
    // `results`, the reading loop below would not see the end of the data while the agent lives,
    // and the agent is killed only after that loop.
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) return 1;
    // Forked before the runtime exists: a child gets only the thread that called fork, so it must
    // not depend on threads started earlier.
    const pid_t client = fork();
    if (client == 0) try {
            pid_t agent_pid = 0;
            // The agent's process id doubles as the start signal: the load blocks here until the
            // parent has warmed up the bridge.
            if (read(ready[0], &agent_pid, sizeof agent_pid) != sizeof agent_pid) _exit(1);
            std::atomic<int> wrong{0};
            const double agent_start = process_cpu_seconds(agent_pid);
            const auto helper =
                run_workers(chats, concurrency,
                            [&](std::vector<double>& out, std::atomic<int>& next, int total) {
                                // Every worker has its own context and connection, kept for all
                                // its chats, so connecting is not part of any latency.
                                asio::io_context context;
                                beast::tcp_stream stream(context);
                                stream.connect({asio::ip::make_address("127.0.0.1"), api_port});
                                // Small requests go out at once instead of waiting to be merged
                                // with later data.
                                stream.socket().set_option(asio::ip::tcp::no_delay(true));
                                for (int n; (n = next++) < total;) {
                                    if (auto latency = chat_through_helper(stream, n))
                                        out.push_back(*latency);
                                    else
                                        ++wrong;
                                }
                            });
            // Read between the phases, so the agent's CPU time can be split: up to here it worked
            // for the helper, from here on for the direct exchanges.
            const double agent_between = process_cpu_seconds(agent_pid);
            // Starts after the helper phase has ended, with the same number of chats and workers,
            // so the two do not compete and can be compared.
            const auto direct = run_workers(
                chats, concurrency,
                [&](std::vector<double>& out, std::atomic<int>& next, int total) {
                    asio::io_context context;
                    beast::websocket::stream<asio::ip::tcp::socket> ws(context);
                    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), agent_port});
                    ws.next_layer().set_option(asio::ip::tcp::no_delay(true));
                    ws.handshake("127.0.0.1", "/");
                    ws.text(true);
                    int id = 1;
                    for (int n; (n = next++) < total;) out.push_back(chat_with_agent(ws, id, n));
                });
            const double agent_end = process_cpu_seconds(agent_pid);
            const Json report = {{"helper", helper},
                                 {"direct", direct},
                                 {"wrong", wrong.load()},
                                 {"agentCpuHelper", agent_between - agent_start},
                                 {"agentCpuDirect", agent_end - agent_between}};
            const std::string text = report.dump();
            // A pipe may accept only part of the text at a time, so each round continues where the
            // last write stopped.
            for (std::size_t at = 0; at < text.size();) {
                const ssize_t n = write(results[1], text.data() + at, text.size() - at);
                if (n <= 0) _exit(1);
                at += static_cast<std::size_t>(n);
            }
            // `_exit` leaves without running the exit handlers or flushing the output buffers
            // copied from the parent.
            _exit(0);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "load: %s\n", error.what());
            _exit(1);
        }

    // The stand-in agent, already listening: it answers every turn at once.
    const std::string standin = std::string(NUVELTA_TEST_BIN_DIR) + "/standin_codex_agent";
    // The process id keeps the scripts of runs at the same time apart.
    const std::string script = "/tmp/codex_chat_bench_" + std::to_string(getpid()) + ".json";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // agent starts.
    std::ofstream(script) << R"({"lifetimeMs":600000})";
    const std::string url = "ws://127.0.0.1:" + std::to_string(agent_port);
    std::vector<std::string> args{standin, "app-server", "--listen", url, "--script", script};
    std::vector<char*> agent_argv;
    // The pointers lead into the strings of `args`, which must not change or go away before the
    // spawn. The list has to end with a null pointer.
    for (auto& arg : args) agent_argv.push_back(arg.data());
    agent_argv.push_back(nullptr);
    pid_t agent = 0;
    if (posix_spawn(&agent, agent_argv[0], nullptr, nullptr, agent_argv.data(), environ) != 0)
        return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    AsyncRuntime runtime;
    CodexSettings settings;
    settings.port = agent_port;
    AppState state = AppState::memory_only(std::filesystem::temp_directory_path());
    // No lock is needed yet: the server that shares this state starts further down.
    state.trusted_sessions->value.push_back(PairingToken{kToken, kOrigin, std::nullopt});
    state.codex = std::make_shared<CodexSharedState>(settings);
    asio::co_spawn(runtime.next_context(),
                   serve_local_api(runtime, router_with_state(state), api_port), asio::detached);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        // Bring the bridge up before measuring.
        asio::io_context context;
        beast::tcp_stream stream(context);
        stream.connect({asio::ip::make_address("127.0.0.1"), api_port});
        // The number -1 lies outside the measured range, and this chat enters neither the
        // latencies nor the CPU time.
        if (!chat_through_helper(stream, -1)) {
            std::fprintf(stderr, "warm-up chat failed\n");
            return 1;
        }
    }

    // Both starting values are taken before the write below releases the load.
    const double cpu_before = cpu_seconds();
    const auto wall_start = Clock::now();
    if (write(ready[1], &agent, sizeof agent) != sizeof agent) return 1;
    // The parent's own copy of the write end must be closed, or the loop below would never reach
    // the end of the data.
    close(results[1]);
    std::string text;
    char chunk[65536];
    // Drained before `waitpid`: a report larger than the pipe's capacity would block the child,
    // and each process would wait for the other.
    for (ssize_t n; (n = read(results[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
    int status = 0;
    waitpid(client, &status, 0);
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
    std::remove(script.c_str());

    const Json report = Json::parse(text);
    const auto helper = report["helper"].get<std::vector<double>>();
    const auto direct = report["direct"].get<std::vector<double>>();
    std::printf("chats %d, %d at a time; answered with their own text: %zu, wrong or failed: %d\n",
                chats, concurrency, helper.size(), report["wrong"].get<int>());
    std::printf("through the helper: p50 %.0f us, p99 %.0f us\n", percentile(helper, 0.5),
                percentile(helper, 0.99));
    std::printf("agent alone:        p50 %.0f us, p99 %.0f us\n", percentile(direct, 0.5),
                percentile(direct, 0.99));
    // A difference between percentiles, not a percentile of differences, since the chats of the
    // two phases are not paired: a p50 of 900 us against 400 us gives 500 us.
    std::printf("added by the helper: p50 %.0f us, p99 %.0f us\n",
                percentile(helper, 0.5) - percentile(direct, 0.5),
                percentile(helper, 0.99) - percentile(direct, 0.99));
    std::printf(
        "helper CPU time: %.3f s for the whole run (%.0f us per chat); wall time of both phases "
        "%.2f s\n",
        cpu, cpu / chats * 1e6, wall);
    // Seconds over the number of chats, in microseconds: 0.25 s for 1,000 chats is 250 us each.
    std::printf("agent CPU time per chat: %.0f us through the helper, %.0f us alone\n",
                report["agentCpuHelper"].get<double>() / chats * 1e6,
                report["agentCpuDirect"].get<double>() / chats * 1e6);
    // Success takes both no wrong answer and one latency for every chat asked for.
    return report["wrong"].get<int>() == 0 && static_cast<int>(helper.size()) == chats ? 0 : 1;
}
