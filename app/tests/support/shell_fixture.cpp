/*
 * Builds a fake shell over application state kept in a temporary directory, and gives tests
 * helpers to change that state from outside. The constructor opens the store, passes the state to
 * the shell builder and then builds the shell, throwing at the first step that fails, so a test
 * never gets a half-made fixture. The helpers write to the same state the shell was built over.
 */
#include "shell_fixture.h"

#include <stdexcept>
#include <thread>

#include "app_controller.h"
#include "os/runtime.h"

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the deadline, so it gets one check even with a zero timeout.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

AppState stored_state(const std::filesystem::path& dir) {
    auto store = HelperStore::open_at(dir / "data/helper.db");
    if (!store) throw std::runtime_error("store: " + store.error().text());
    auto state = AppState::from_store(std::move(*store));
    if (!state) throw std::runtime_error("store: " + state.error().text());
    return std::move(*state);
}

}  // namespace

// `dir` is declared before `state`, so the directory exists when the store opens and outlives it
// on destruction.
ShellFixture::ShellFixture(FakeShellOptions options, bool manage_state)
    : state(stored_state(dir.path())) {
    // Only empty options are filled in; a test's own path is kept.
    if (options.autostart_entry.empty()) options.autostart_entry = autostart_entry();
    if (options.executable.empty()) options.executable = NUVELTA_BIN_DIR "/nuvelta-helper-macos";
    auto builder = helper_shell_builder(state);
    if (!builder) throw std::runtime_error(builder.error().text());
    if (!manage_state) builder->managed.clear();
    auto built = FakeShell::build(helper_shell_config(), std::move(*builder),
                                  std::make_shared<AsyncRuntime>(2, 4), std::move(options));
    if (!built) throw std::runtime_error(built.error().text());
    shell = std::move(*built);
}

PairingRequest ShellFixture::add_pairing_request(const std::string& origin) {
    return state.register_pair_request(origin, std::nullopt);
}

void ShellFixture::add_trusted_session(const std::string& origin) {
    std::lock_guard lock(state.trusted_sessions->mutex);
    state.trusted_sessions->value.push_back(PairingToken::with_session(origin, std::nullopt));
}

void ShellFixture::add_pending_recording(const std::string& id) {
    StoredRecording recording;
    recording.id = id;
    recording.state = RecordingState::Known::PendingClaim;
    recording.title = "Reunion sin titulo";
    state.inbox->append({recording});
}
