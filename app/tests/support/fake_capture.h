#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

/// The fake capture child (tests/fixtures/fake_capture_child.cpp).
inline std::filesystem::path fake_capture_program() {
    return std::filesystem::path(NUVELTA_TEST_BIN_DIR) / "fake_capture_child";
}

struct AppState;

/// Starts a recording of `state` whose capture child is the fake one, ready at once; its id.
std::string start_fake_recording(const AppState& state, const std::string& source,
                                 const std::string& title);

/// What the fake children left in `dir` (NUVELTA_FAKE_CAPTURE_DIR): their pids and the bytes each
/// read from standard input.
std::vector<pid_t> fake_capture_pids(const std::filesystem::path& dir);
std::string fake_capture_stdin(const std::filesystem::path& dir, pid_t pid);

/// The running children of this process whose program file is named `name` (a child not yet
/// reaped has no program file to read).
std::vector<pid_t> children_named(const std::string& name);

/// True once `pid` names no process at all (neither running nor a zombie), waiting up to 20 s.
bool process_gone(pid_t pid);
