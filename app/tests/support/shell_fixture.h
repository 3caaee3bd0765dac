#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_state.h"
#include "fake_shell.h"
#include "temp_dir.h"

/// Waits until `condition` holds, checking every 10 ms; false when `timeout` passed first.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// A fake shell built like the program's (plug-ins, managed state, handlers) over a state with a
/// real store in a temporary directory; start at login lives under the same directory.
struct ShellFixture {
    TempDir dir;
    AppState state;
    std::unique_ptr<FakeShell> shell;

    explicit ShellFixture(FakeShellOptions options = {}, bool manage_state = true);
    std::filesystem::path autostart_entry() const { return dir / "config/autostart/entry.desktop"; }

    /// Adds a pending pairing request as the pairing route would.
    PairingRequest add_pairing_request(const std::string& origin);
    void add_trusted_session(const std::string& origin);
    void add_pending_recording(const std::string& id);
};
