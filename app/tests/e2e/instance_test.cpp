// One helper per data directory, through the real program: a second one started on the same data
// directory (from another desktop session, so it could otherwise take its own shortcut and tray)
// says so and leaves, and a helper that was killed leaves its data directory free for the next.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "os/child_process.h"
#include "shell_fixture.h"
#include "support/desktop_session.h"
#include "support/http_client.h"
#include "support/paired_session.h"
#include "support/private_network.h"
#include "support/test_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kHelper = NUVELTA_BIN_DIR "/nuvelta-helper-macos";
const PairedSession kPaired{.token = "instance-test-token"};

const bool kPrivateNetwork = isolate_tests_in_private_network();

/// Every file under `dir` with what a write would change: size, modification time, content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        struct stat info{};
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        std::string seen = std::to_string(info.st_size) + " " +
                           std::to_string(info.st_mtim.tv_sec) + "." +
                           std::to_string(info.st_mtim.tv_nsec) + " ";
        if (entry.is_regular_file()) seen += read_text(entry.path());
        files[fs::relative(entry.path(), dir).string()] = seen;
    }
    return files;
}

/// Waits for `pid`, a child of this process, to end without reaping it: its process group (and
/// the capture child in it) stays as it was.
bool wait_for_death(pid_t pid, std::chrono::seconds timeout) {
    return wait_until(
        [pid] {
            siginfo_t info{};
            return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) ==
                       0 &&
                   info.si_pid == pid;
        },
        timeout);
}

/// What util-linux's flock(1), another program, finds: true when it could take the lock.
bool free_for_another_program(const fs::path& file) {
    auto probe = ChildProcess::spawn("flock", {"--nonblock", "--exclusive", file.string(), "true"},
                                     SpawnOptions{true, std::nullopt, true});
    return probe && probe->wait().value().success();
}

/// A process that runs (a zombie has ended).
bool runs(pid_t pid) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() && stat[name_end + 2] != 'Z';
}

class OneHelperPerDataDirectory : public ::testing::Test {
  protected:
    void SetUp() override { kPaired.trust_in(data_dir()); }

    fs::path data_dir() const { return session_.root() / "data"; }

    /// Starts a helper in the session and waits until its API answers.
    std::unique_ptr<TestProcess> start_helper(const std::string& name,
                                              const std::vector<std::string>& overrides = {}) {
        auto helper = session_.start(name, {kHelper}, overrides);
        const bool serving = wait_until([] { return http_request("GET", "/health").has_value(); },
                                        std::chrono::seconds(20));
        EXPECT_TRUE(serving) << read_text(session_.errors(name));
        return helper;
    }

    DesktopSession session_;
};

TEST_F(OneHelperPerDataDirectory, ASecondHelperSaysItIsRunningAndLeavesTheFirstOneAlone) {
    auto first = start_helper("first");
    auto started = http_request("POST", "/recordings/start", kPaired.headers(),
                                R"({"mode":"mixed","source":"web","title":"Standup"})");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    auto stopped = http_request("POST", "/recordings/stop", kPaired.headers());
    ASSERT_TRUE(stopped);
    ASSERT_EQ(stopped->status, 200) << stopped->body;
    const std::string id = json::parse(stopped->body).at("item").at("id");
    const auto before = snapshot(data_dir());
    ASSERT_TRUE(before.contains("recordings/" + id + ".wav"));

    // The same user in a second desktop session, on the same data directory.
    DesktopSession elsewhere;
    auto second = elsewhere.start("second", {kHelper},
                                  {"NUVELTA_HELPER_MACOS_DATA_DIR=" + data_dir().string()});
    EXPECT_EQ(second->wait(std::chrono::seconds(20)), 1);
    EXPECT_EQ(read_text(elsewhere.errors("second")),
              "Nuvelta Helper macOS is already running for " + data_dir().string() + "\n");
    EXPECT_EQ(read_text(elsewhere.output("second")), "");

    EXPECT_EQ(snapshot(data_dir()), before);
    auto pending = http_request("GET", "/recordings/pending", kPaired.headers());
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->status, 200) << pending->body;
    const json items = json::parse(pending->body).at("items");
    ASSERT_EQ(items.size(), 1u) << pending->body;
    EXPECT_EQ(items.at(0).at("id"), id);

    ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
    EXPECT_EQ(first->wait(std::chrono::seconds(20)), 0) << read_text(session_.errors("first"));
}

TEST_F(OneHelperPerDataDirectory, AKilledHelperLeavesTheDirectoryFreeWhileItsCaptureChildLives) {
    const fs::path capture_dir = session_.root() / "capture";
    fs::create_directories(capture_dir);
    // Ends only once the helper's process group is gone, so it goes last.
    std::future<std::optional<HttpReply>> starting;
    // A capture child that never gets ready, and stays when its helper is gone.
    auto killed = start_helper("killed", {"NUVELTA_FAKE_CAPTURE=trace_no_answer",
                                          "NUVELTA_FAKE_CAPTURE_DIR=" + capture_dir.string()});
    starting = std::async(std::launch::async, [] {
        return http_request("POST", "/recordings/start", kPaired.headers(),
                            R"({"mode":"mixed","source":"web","title":"Standup"})");
    });
    pid_t child = -1;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& entry : fs::directory_iterator(capture_dir)) {
            if (entry.path().extension() == ".stdin") child = std::stoi(entry.path().stem());
        }
        return child > 0;
    })) << read_text(session_.errors("killed"));

    ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
    ASSERT_TRUE(wait_for_death(killed->pid(), std::chrono::seconds(10)));
    ASSERT_TRUE(runs(child));
    ASSERT_TRUE(free_for_another_program(data_dir() / "helper.lock"))
        << "the capture child kept the helper's lock";

    auto next = start_helper("next");
    EXPECT_TRUE(runs(child)) << "the capture child lived on while the next helper started";
    EXPECT_EQ(read_text(session_.errors("next")).find("already running"), std::string::npos);

    ::kill(child, SIGKILL);
    EXPECT_FALSE(starting.get()) << "the start's connection ended with the helper";
    ASSERT_EQ(::kill(next->pid(), SIGTERM), 0);
    EXPECT_EQ(next->wait(std::chrono::seconds(20)), 0) << read_text(session_.errors("next"));
}

TEST_F(OneHelperPerDataDirectory, ADataDirectoryThatCannotBeLockedIsNotUsed) {
    // Nothing else keeps SQLite from the directory; the lock file is a directory.
    fs::create_directory(data_dir() / "helper.lock");
    auto helper = start_helper("helper");
    EXPECT_EQ(read_text(session_.errors("helper")),
              "failed to initialize helper store: io error: Is a directory (os error 21)\n");
    // The token stored there is not read: the helper runs on the temporary directory's store.
    auto current = http_request("GET", "/recordings/current", kPaired.headers());
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status, 401) << current->body;
    EXPECT_TRUE(fs::exists(session_.root() / "tmp/NuveltaHelperMacOS/helper.db"));

    ASSERT_EQ(::kill(helper->pid(), SIGTERM), 0);
    EXPECT_EQ(helper->wait(std::chrono::seconds(20)), 0) << read_text(session_.errors("helper"));
}

}  // namespace
