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

/// What the fake children left in `dir` (NUVELTA_FAKE_CAPTURE_DIR): their pids and the bytes each
/// read from standard input.
std::vector<pid_t> fake_capture_pids(const std::filesystem::path& dir);
std::string fake_capture_stdin(const std::filesystem::path& dir, pid_t pid);

/// True once `pid` names no process at all (neither running nor a zombie), waiting up to 20 s.
bool process_gone(pid_t pid);
