#pragma once
// What the Codex bridge tests share: a bridge on an ephemeral port with short limits, and the
// stand-in agent program (test-bin/standin_codex_agent) that it talks to.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "codex/codex_service.h"
#include "os/runtime.h"
#include "other_user.h"
#include "temp_dir.h"

extern char** environ;

namespace codex_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kStandinAgent = std::string(NUVELTA_TEST_BIN_DIR) + "/standin_codex_agent";

/// The start of a command line that runs a program as `user`, with that user's group only.
inline std::vector<std::string> as_user_args(uid_t user) {
    const auto id = std::to_string(user);
    return {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

/// A loopback port that nothing listens on right now.
inline std::uint16_t free_port() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context,
                                            {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

/// Runs `work` on the runtime and waits for its result.
template <class Work>
auto run(AsyncRuntime& runtime, Work work) {
    return boost::asio::co_spawn(runtime.next_context(), std::move(work), boost::asio::use_future)
        .get();
}

/// Polls `condition` every 10 ms until it holds or `limit` has passed; gives its last value.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

inline CodexSettings short_settings(std::uint16_t port) {
    CodexSettings settings;
    settings.port = port;
    settings.probe_limit = 200ms;
    settings.start_connect_limit = 5000ms;
    settings.connect_retry_delay = 50ms;
    settings.request_limit = 3000ms;
    settings.turn_limit = 3000ms;
    return settings;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

/// A bridge with its own state, run time and scratch directory, and the stand-in agents of one
/// test (stopped when the test ends).
class Bridge {
  public:
    explicit Bridge(std::uint16_t port = free_port()) : Bridge(short_settings(port)) {}
    explicit Bridge(CodexSettings settings)
        : shared_(std::make_shared<CodexSharedState>(std::move(settings))),
          service_(shared_),
          client_(shared_) {}
    /// Stops the stand-ins and lets the bridge's tasks notice before the run time stops.
    ~Bridge() {
        for (auto pid : started_) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
        for (auto pid : recorded_pids()) ::kill(pid, SIGKILL);
        eventually([&] {
            return codex_test::run(runtime_, [&]() -> boost::asio::awaitable<bool> {
                auto guard = co_await shared_->lock.lock();
                co_return !shared_->state.outgoing && !shared_->state.process;
            });
        });
        std::this_thread::sleep_for(20ms);
        runtime_.stop();
    }

    CodexService& service() { return service_; }
    CodexClient& client() { return client_; }
    AsyncRuntime& runtime() { return runtime_; }
    CodexSharedState& shared() { return *shared_; }
    const std::shared_ptr<CodexSharedState>& shared_ptr() const { return shared_; }
    const TempDir& dir() const { return dir_; }
    std::filesystem::path record_file() const { return dir_ / "received.jsonl"; }
    std::filesystem::path frames_file() const { return dir_ / "frames.jsonl"; }

    /// Writes the stand-in's script; every stand-in of this bridge records what it receives
    /// and writes its pid, those run as another `user` in a directory of that user's own.
    std::filesystem::path write_script(Json script, std::optional<uid_t> user = std::nullopt) {
        const auto where = files_of(user);
        const auto n = std::to_string(++scripts_);
        script["record"] = (where / "received.jsonl").string();
        script["frames"] = (where / "frames.jsonl").string();
        script["connections"] = (where / "connections").string();
        script["listeningFile"] = (where / ("listening-" + n)).string();
        script["pidFile"] = (where / ("pid-" + n)).string();
        pid_files_.push_back(script["pidFile"]);
        const auto path = where / ("script-" + n + ".json");
        std::ofstream(path) << script.dump();
        if (user && ::chown(path.c_str(), *user, *user) != 0)
            throw std::runtime_error("cannot chown the script");
        return path;
    }

    /// Lets the bridge start the stand-in itself, with this script, through CODEX_BIN; with
    /// `user`, the started program runs as that user.
    void use_standin_as_codex_bin(Json script = Json::object(),
                                  std::optional<uid_t> user = std::nullopt) {
        std::string program = kStandinAgent;
        if (user) {
            program = (dir_ / ("codex-as-" + std::to_string(*user))).string();
            std::ofstream wrapper(program);
            wrapper << "#!/bin/sh\nexec";
            for (const auto& arg : as_user_args(*user)) wrapper << ' ' << arg;
            wrapper << " '" << kStandinAgent << "' \"$@\"\n";
            std::filesystem::permissions(program, std::filesystem::perms(0755));
        }
        ::setenv("CODEX_BIN", program.c_str(), 1);
        ::setenv("NUVELTA_STANDIN_SCRIPT", write_script(std::move(script), user).c_str(), 1);
    }

    /// Starts a stand-in that already listens on the bridge's port, as if left from earlier;
    /// with `user`, run as that user.
    void start_listening_standin(Json script = Json::object(),
                                 std::optional<uid_t> user = std::nullopt) {
        const auto script_path = write_script(std::move(script), user);
        const std::string url = shared_->settings.url();
        std::vector<std::string> args{kStandinAgent, "app-server", "--listen",
                                      url,           "--script",   script_path.string()};
        if (user) {
            const auto prefix = as_user_args(*user);
            args.insert(args.begin(), prefix.begin(), prefix.end());
        }
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
            throw std::runtime_error("cannot start the stand-in agent");
        }
        started_.push_back(pid);
        const auto listening = files_of(user) / ("listening-" + std::to_string(scripts_));
        eventually([&] { return std::filesystem::exists(listening); });
    }

    /// How many TCP connections the stand-ins run as `user` (default: this test's own) accepted.
    std::size_t connections(std::optional<uid_t> user = std::nullopt) {
        return read_lines(files_of(user) / "connections").size();
    }

    /// How many messages the stand-ins run as `user` received.
    std::size_t messages_received(std::optional<uid_t> user) {
        return read_lines(files_of(user) / "received.jsonl").size();
    }

    /// The messages the stand-ins received, parsed, in order.
    std::vector<Json> received() const {
        std::vector<Json> messages;
        for (const auto& line : read_lines(record_file())) messages.push_back(Json::parse(line));
        return messages;
    }
    std::vector<std::string> received_texts() const { return read_lines(record_file()); }
    /// The received requests of one method.
    std::vector<Json> received(const std::string& method) const {
        std::vector<Json> found;
        for (auto& message : received()) {
            if (message.value("method", "") == method) found.push_back(message);
        }
        return found;
    }

    /// The frames the stand-ins received, as {"fin","length","opcode"}, in order.
    std::vector<Json> received_frames() const {
        std::vector<Json> frames;
        for (const auto& line : read_lines(frames_file())) frames.push_back(Json::parse(line));
        return frames;
    }

    /// Runs `look` on the bridge's state under its lock, on the run time, and gives its result.
    template <class Look>
    auto with_state(Look look) {
        return run(
            [this, look]() -> boost::asio::awaitable<std::decay_t<decltype(look(shared_->state))>> {
                auto guard = co_await shared_->lock.lock();
                co_return look(shared_->state);
            });
    }

    std::vector<pid_t> recorded_pids() const {
        std::vector<pid_t> pids;
        for (const auto& file : pid_files_) {
            for (const auto& line : read_lines(file)) pids.push_back(std::stoi(line));
        }
        return pids;
    }

    template <class Work>
    auto run(Work work) {
        return codex_test::run(runtime_, std::move(work));
    }

    /// Runs one call of the service, or of its agent client, on the run time and waits for its
    /// result.
    template <class Call>
    auto call(Call call) {
        if constexpr (std::is_invocable_v<Call, CodexService&>) {
            return run([this, call]() { return call(service_); });
        } else {
            return run([this, call]() { return call(client_); });
        }
    }

  private:
    /// Where the stand-ins run as `user` keep their files: the bridge's directory, or one that
    /// user owns, reachable through the bridge's.
    std::filesystem::path files_of(std::optional<uid_t> user) {
        if (!user) return dir_.path();
        const auto home = dir_ / ("user-" + std::to_string(*user));
        if (std::filesystem::create_directory(home)) {
            std::filesystem::permissions(home, std::filesystem::perms::owner_all);
            std::filesystem::permissions(dir_.path(), std::filesystem::perms(0711));
            if (::chown(home.c_str(), *user, *user) != 0)
                throw std::runtime_error("cannot chown " + home.string());
        }
        return home;
    }

    TempDir dir_;
    AsyncRuntime runtime_{2, 2};
    std::shared_ptr<CodexSharedState> shared_;
    CodexService service_;
    CodexClient client_;
    std::vector<pid_t> started_;
    std::vector<std::string> pid_files_;
    int scripts_ = 0;
};

/// Clears the variables that the agent search reads, for one test.
class CleanCodexEnvironment {
  public:
    CleanCodexEnvironment() {
        ::unsetenv("CODEX_BIN");
        ::unsetenv("NUVELTA_STANDIN_SCRIPT");
    }
    ~CleanCodexEnvironment() {
        ::unsetenv("CODEX_BIN");
        ::unsetenv("NUVELTA_STANDIN_SCRIPT");
    }
};

/// Outcomes with the error as its text: what the web application is shown.
using RpcText = std::expected<Json, std::string>;
using TurnText = std::expected<std::string, std::string>;

template <class T>
std::expected<T, std::string> as_text(std::expected<T, CodexError> outcome) {
    if (!outcome) return std::unexpected(outcome.error().text());
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*outcome);
    }
}

}  // namespace codex_test

// Readable outcomes in failure messages.
namespace std {
inline void PrintTo(const expected<string, string>& outcome, ostream* out) {
    *out << (outcome ? "answer " + *outcome : "error " + outcome.error());
}
inline void PrintTo(const expected<nlohmann::json, string>& outcome, ostream* out) {
    *out << (outcome ? "result " + outcome->dump() : "error " + outcome.error());
}
}  // namespace std
