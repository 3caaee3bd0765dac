#include "test_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_processes.h"

extern char** environ;

TestProcess::TestProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::filesystem::path& stdout_file,
                         const std::filesystem::path& stderr_file) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // As a session or service manager starts it: no signal blocked, every disposition the
    // default, whatever this test program (or whoever started it) blocked or ignored.
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const int error = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0]);
}

namespace {

/// Whether a process of process group `group` has not ended yet (a zombie has).
bool group_runs(pid_t group) {
    return std::ranges::any_of(listed_processes(), [group](const ListedProcess& process) {
        return process.group == group && process.state != 'Z';
    });
}

}  // namespace

TestProcess::~TestProcess() {
    if (status_) return;
    kill_group(SIGTERM);
    // The whole group ends on its own first: the child may go before what it started (xvfb-run
    // before its X server), and what is killed while it shuts down leaves its files behind.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((reap() == std::nullopt || group_runs(pid_)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // What did not end in time.
    ::kill(-pid_, SIGKILL);
    wait(std::chrono::seconds(5));
}

void TestProcess::kill_group(int signal) {
    if (!status_) ::kill(-pid_, signal);
}

std::optional<int> TestProcess::reap() {
    if (status_) return status_;
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return std::nullopt;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return status_;
}

std::optional<int> TestProcess::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Whatever the child left behind in its group goes with it.
    ::kill(-pid_, SIGKILL);
    return status_;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const auto eq = text.find('=');
        if (eq != std::string::npos) values[text.substr(0, eq)] = text.substr(eq + 1);
    }
    for (const auto& text : overrides) {
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            values.erase(text);
        } else {
            values[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    std::vector<std::string> env;
    for (const auto& [name, value] : values) env.push_back(name + "=" + value);
    return env;
}
