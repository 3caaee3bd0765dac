#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app_state.h"
#include "shell/shell.h"
#include "shell/tray.h"

/// Builds and runs a window shell with the configuration and registrations; returns the exit
/// status once its event loop has ended, or the error of building or running it.
using ShellRunner = std::function<std::expected<int, ShellError>(ShellConfig, ShellBuilder,
                                                                 std::shared_ptr<AsyncRuntime>)>;

/// Blocks SIGTERM, SIGINT and SIGHUP on the calling thread. Called first in `main`, before any
/// thread exists: every thread inherits the block, and `run` takes the signals on a thread of its
/// own with `sigwait`, so no work ever runs inside a signal handler.
void block_quit_signals();

/// The program: the shared state, the HTTP server task, then the window shell. Returns the exit
/// status (also of a fatal start-up error, whose line it has printed). Another helper running on
/// the same data directory ends it first, with one line and status 1. With `take_quit_signals`,
/// SIGTERM, SIGINT and SIGHUP (blocked beforehand with `block_quit_signals`) quit the program as
/// "Salir" does.
int run(const ShellRunner& run_shell, bool take_quit_signals = false);

/// The application identity and the hidden window "main".
ShellConfig helper_shell_config();
/// The four plug-ins in their order, the managed state, the setup hook owning `state` and the
/// handlers. Fails with "default helper hotkey should parse" when the built-in shortcut does not.
std::expected<ShellBuilder, ShellError> helper_shell_builder(AppState state);

/// The setup hook: tray-only application, start at login switched on, window hidden, the tray
/// built and refreshed, its handle managed, the refresh loop started; then a shortcut the shell
/// could not grab is reported on stderr and in a notification.
std::expected<void, ShellError> setup_app(WindowShell& app, AppState state);

/// What the tray shows of the shared state: its four counts, taken one lock at a time.
TraySnapshot snapshot_from_state(const AppState& state, bool autostart);

void handle_menu_event(WindowShell& app, const MenuEvent& event);
/// Every way of quitting: on a thread of its own, saves the recording in progress to the inbox
/// (within a few seconds), then ends the event loop with status 0.
void quit_helper(WindowShell& app);
void handle_window_event(ShellWindow& window, const WindowEvent& event);
void handle_global_shortcut(WindowShell& app, const Shortcut& shortcut, ShortcutState state);

/// Starts the watch of the recording in progress: every 500 ms, a recording whose capture
/// ended by itself is saved to the inbox as a stop saves it, and the user is told at once.
void spawn_capture_watch(WindowShell& app, AppState state);
inline constexpr const char* kRecordingEndedTitle = "La grabacion se detuvo";

/// Starts a toggle task: `toggle_shell_recording` on the blocking pool, failures reported.
void spawn_recording_toggle(WindowShell& app);
/// Starts a recording when none runs, else stops the one in progress.
std::expected<void, RecordingError> toggle_shell_recording(WindowShell& app);

inline constexpr const char* kRecordingStartedEvent = "nuvelta://helper-recording-started";
inline constexpr const char* kRecordingStoppedEvent = "nuvelta://helper-recording-stopped";
