/*
 * Lets tests run recordings against a fake capture child and look at what it did. One group of
 * functions reads the files the children leave in a directory, named by pid; the other asks the
 * system which processes exist. Starting a recording sets environment variables for the length of
 * the call, so it affects the whole process for that time.
 */
#include "fake_capture.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app_state.h"
#include "child_processes.h"
#include "recording/recorder.h"
#include "scoped_env.h"

// A file "123.stdin" yields pid 123. A directory that cannot be opened gives an empty list, and
// the order is whatever the directory iteration yields.
std::vector<pid_t> fake_capture_pids(const std::filesystem::path& dir) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() == ".stdin") pids.push_back(std::stoi(entry.path().stem()));
    }
    return pids;
}

std::string fake_capture_stdin(const std::filesystem::path& dir, pid_t pid) {
    std::ifstream in(dir / (std::to_string(pid) + ".stdin"), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool process_gone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and only checks that the pid exists. It still succeeds for a
        // zombie, so ESRCH appears only once the child has been reaped.
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> pids;
    for (const ListedProcess& child : children_of(::getpid())) {
        std::error_code unreadable;
        const auto exe = std::filesystem::read_symlink(
            "/proc/" + std::to_string(child.pid) + "/exe", unreadable);
        // A link that cannot be read, as when the child has just ended, skips that child instead
        // of throwing.
        if (!unreadable && exe.filename() == name) pids.push_back(child.pid);
    }
    return pids;
}

std::string start_fake_recording(const AppState& state, const std::string& source,
                                 const std::string& title) {
    // Both variables stay set until this function returns, which covers the whole call to `start`.
    const ScopedEnv program("NUVELTA_HELPER_AUDIO_BIN", fake_capture_program().string());
    const ScopedEnv script("NUVELTA_FAKE_CAPTURE", "ready");
    auto started = state.recorder->start(state.recording_place(), {"mixed", source, title});
    if (!started) throw std::runtime_error(started.error().text());
    return started->id;
}
