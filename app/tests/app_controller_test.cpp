/*
 * Drives the helper's setup hook, menu handlers, shortcut toggle and exit through a fake shell
 * that records notifications, menu texts and window state. Tests of the setup build a
 * `ShellFixture` and run the hook themselves; `ShellHandlers` runs it before the test body, and
 * `ShellRecording` adds a scripted capture program and event listeners. Toggles and the tray's
 * refresh loop work beside the test, so results are awaited with `wait_until` or
 * `wait_for_notifications` before they are compared. Environment changes are scoped, so that one
 * test does not affect the next.
 */
#include "app_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "os/runtime.h"
#include "recording/recorder.h"
#include "scoped_env.h"
#include "shell/tray.h"
#include "shell_fixture.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using Notification = FakeShell::Notification;

// The setup hook is not run here: this checks what the builder alone has registered, which is why
// the state is managed and the tray is not.
TEST(HelperShellBuilder, RegistersTheFourPlugInsInOrderWithTheBuiltInShortcut) {
    ShellFixture fixture;
    EXPECT_EQ(fixture.shell->registered_plugins(),
              (std::vector<std::string>{"notification", "child-process-shell", "global-shortcut",
                                        "autostart"}));
    const auto shortcuts = fixture.shell->grabbed_shortcuts();
    ASSERT_EQ(shortcuts.size(), 1u);
    // Compared in parsed form, so the test does not depend on how the shell writes a shortcut.
    EXPECT_EQ(shortcuts[0], *parse_shortcut("CommandOrControl+Shift+Alt+R"));
    EXPECT_TRUE(fixture.shell->try_state<AppState>());
    EXPECT_FALSE(fixture.shell->try_state<HelperTray>()) << "the tray comes with the setup hook";

    const ShellConfig config = helper_shell_config();
    EXPECT_EQ(config.product_name, "Nuvelta Companion");
    EXPECT_EQ(config.version, "0.1.0");
    EXPECT_EQ(config.identifier, "com.nuvelta.helper.macos");
    ASSERT_EQ(config.windows.size(), 1u);
    EXPECT_EQ(config.windows[0].label, "main");
    EXPECT_EQ(config.windows[0].width, 800);
    EXPECT_EQ(config.windows[0].height, 600);
    EXPECT_FALSE(config.windows[0].visible);
}

// The last option makes the fake shell refuse the shortcut while it is built. Capture starts after
// that, so the expected line must come from the setup hook, and the hook must still succeed.
TEST(SetupApp, AShortcutTheSystemRefusesIsReportedOnceAndTheHelperRunsWithoutIt) {
    ShellFixture fixture(FakeShellOptions{{}, {}, true});
    EXPECT_TRUE(fixture.shell->grabbed_shortcuts().empty());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(fixture.shell->run_setup());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "failed to register helper shortcut CommandOrControl+Shift+Alt+R: the shortcut is "
              "held by another program\n");
    EXPECT_EQ(fixture.shell->notifications(),
              (std::vector<Notification>{
                  {"Atajo no disponible",
                   "Otro programa ya usa CommandOrControl+Shift+Alt+R. Las grabaciones se inician "
                   "y se detienen desde el menu del helper."}}));
    EXPECT_TRUE(fixture.shell->try_state<HelperTray>());
    // Entry 4 is the recording item, which the notification names as the other way to start.
    EXPECT_EQ(fixture.shell->entry_at(4).text, "Iniciar grabacion");
}

TEST(SetupApp, EachReasonForAMissingShortcutIsToldOnceInItsOwnWords) {
    const std::string hint = " Las grabaciones se inician y se detienen desde el menu del helper.";
    const std::pair<ShortcutFailure::Cause, std::string> cases[] = {
        {ShortcutFailure::Cause::Taken, "Otro programa ya usa CommandOrControl+Shift+Alt+R."},
        {ShortcutFailure::Cause::NoPortal,
         "Este escritorio Wayland no tiene el portal de escritorio, y sin el "
         "CommandOrControl+Shift+Alt+R no llega al helper."},
        {ShortcutFailure::Cause::PortalWithoutShortcuts,
         "El portal de este escritorio no ofrece atajos globales, asi que "
         "CommandOrControl+Shift+Alt+R no llega al helper."},
        {ShortcutFailure::Cause::NotBound,
         "El escritorio no asigno CommandOrControl+Shift+Alt+R ni otro atajo al helper."},
    };
    for (const auto& [cause, body] : cases) {
        // A new fixture for each cause, because a shell tells a missing shortcut once and would
        // stay silent for the next case.
        ShellFixture fixture;
        ASSERT_TRUE(fixture.shell->run_setup());
        testing::internal::CaptureStderr();
        // The desktop's answer comes after the start, and only the first one is told.
        fixture.shell->shortcut_failure(ShortcutFailure{cause, ShellError("the cause")});
        // Carries a different text, so that a second report would show both on stderr and in the
        // notifications.
        fixture.shell->shortcut_failure(ShortcutFailure{cause, ShellError("a second cause")});
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "failed to register helper shortcut CommandOrControl+Shift+Alt+R: the cause\n");
        EXPECT_EQ(fixture.shell->notifications(),
                  (std::vector<Notification>{{"Atajo no disponible", body + hint}}));
    }
}

// The signal is sent twice and both outputs are compared whole, so a repeated line or notification
// fails the test.
TEST(SetupApp, ADesktopThatShowsNoTrayIsToldOnceAndTheHelperRunsOn) {
    ShellFixture fixture;
    ASSERT_TRUE(fixture.shell->run_setup());
    testing::internal::CaptureStderr();
    fixture.shell->tray_not_shown();
    fixture.shell->tray_not_shown();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Nuvelta Helper macOS is running, but this desktop shows no tray icons (no "
              "StatusNotifierItem host, no XEmbed tray): on GNOME the AppIndicator extension "
              "shows them; pairings and recordings need the helper's tray menu\n");
    EXPECT_EQ(fixture.shell->notifications(),
              (std::vector<Notification>{
                  {"Nuvelta Companion sigue en marcha",
                   "Este escritorio no muestra iconos de bandeja. En GNOME los muestra la "
                   "extension AppIndicator. Aprobar conexiones e iniciar o detener grabaciones "
                   "necesita el menu del helper."}}));
}

// Goes through `run` as the program does, with a function that builds the fake shell. It covers
// the path from a damaged database through the startup notices to a notification.
TEST(Run, WhatTheStartFoundInTheStoreIsShownOnceTheShellRuns) {
    TempDir dir;
    fs::create_directories(dir / "data");
    std::ofstream(dir / "data/helper.db") << std::string(8192, 'x');  // not a database
    ScopedEnv data("NUVELTA_HELPER_MACOS_DATA_DIR", (dir / "data").string());
    // Keeps anything placed in the temporary directory inside the test's own directory.
    ScopedEnv temp("TMPDIR", (dir / "tmp").string());
    std::vector<Notification> shown;
    testing::internal::CaptureStderr();
    const int status =
        run([&](ShellConfig config, ShellBuilder builder,
                std::shared_ptr<AsyncRuntime> runtime) -> std::expected<int, ShellError> {
            auto shell =
                FakeShell::build(std::move(config), std::move(builder), std::move(runtime),
                                 FakeShellOptions{dir / "autostart/entry.desktop",
                                                  NUVELTA_BIN_DIR "/nuvelta-helper-macos"});
            if (!shell) return std::unexpected(shell.error());
            if (auto setup = (*shell)->run_setup(); !setup) return std::unexpected(setup.error());
            // Copied out here, because the shell is gone once this function returns.
            shown = (*shell)->notifications();
            return 0;
        });
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 0);
    EXPECT_THAT(err, HasSubstr("pairings must be approved again\n"));
    // Exactly one: the new database loads and takes writes, so neither the fallback's notice nor
    // the unwritable one is added. A failure prints what was captured from stderr.
    ASSERT_EQ(shown.size(), 1u) << err;
    EXPECT_EQ(shown[0].title, "Base de datos del helper danada");
}

// The session and the recording are added before the hook runs, so the first refresh has to show
// them without waiting for the loop.
TEST(SetupApp, SwitchesStartAtLoginOnHidesTheWindowAndShowsTheState) {
    ShellFixture fixture;
    fixture.add_trusted_session("http://localhost:5177");
    fixture.add_pending_recording("a");
    ASSERT_FALSE(fs::exists(fixture.autostart_entry()));
    ASSERT_TRUE(fixture.shell->run_setup());

    EXPECT_TRUE(fixture.shell->accessory());
    EXPECT_TRUE(fs::exists(fixture.autostart_entry()));
    EXPECT_FALSE(fixture.shell->window_visible("main"));
    // The hook's own hide; `ClosingTheWindowOnlyHidesIt` counts on from this one.
    EXPECT_EQ(fixture.shell->window_hide_count("main"), 1u);
    EXPECT_TRUE(fixture.shell->try_state<HelperTray>());
    const auto tray = fixture.shell->tray();
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->menu[0].text, "Estado: Listo");
    EXPECT_EQ(tray->menu[3].text, "Inbox local: 1 audio pendiente");
    // Entry 5 is the start-at-login item, whose mark must agree with the entry file checked above.
    EXPECT_TRUE(tray->menu[5].checked);
    EXPECT_EQ(tray->tooltip, "Nuvelta Helper - Listo");
    EXPECT_TRUE(fixture.shell->notifications().empty());
}

TEST(SetupApp, AFailedEnableIsPrintedAndTheCheckMarkFollowsTheQuery) {
    TempDir blocked;
    std::ofstream(blocked / "file") << "x";
    // The entry's path leads through a regular file, so its directory cannot be created and the
    // enable fails whatever the user's rights are.
    ShellFixture fixture(FakeShellOptions{blocked / "file/autostart/entry.desktop", {}, false});
    testing::internal::CaptureStderr();
    ASSERT_TRUE(fixture.shell->run_setup());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::StartsWith("failed to enable helper autostart: "));
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    // The mark shows what the system answers after the failure, not what the hook tried to set.
    EXPECT_FALSE(fixture.shell->entry("toggle_autostart")->checked);
}

TEST(SetupApp, AFailedFirstRefreshFailsTheHook) {
    ShellFixture fixture;
    // From 0 on means that the very first tray write fails. The hook must pass that error on
    // unchanged and must not leave a tray managed.
    fixture.shell->fail_tray_writes_from(0);
    auto result = fixture.shell->run_setup();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "tray write failed (injected)");
    EXPECT_FALSE(fixture.shell->try_state<HelperTray>());
}

// The common start for handler tests: the hook has run, so the tray exists, start at login is on
// and the window has been hidden once.
class ShellHandlers : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on the
    // tray.
    void SetUp() override { ASSERT_TRUE(fixture.shell->run_setup()); }
    std::string entry_text(std::size_t index) const { return fixture.shell->entry_at(index).text; }
    /// What the handlers showed: the tray's loop also announces the requests a test adds, at its
    /// next pass, which may come before or after the handler's.
    std::vector<Notification> handler_notifications() const {
        std::vector<Notification> shown = fixture.shell->notifications();
        std::erase_if(shown, [](const Notification& notification) {
            return notification.title == "Solicitud de conexion recibida";
        });
        return shown;
    }

    ShellFixture fixture;
};

TEST_F(ShellHandlers, ApprovalWithNothingPendingOnlyNotifies) {
    ASSERT_TRUE(fixture.shell->choose("approve_pairing"));
    // Compared unfiltered, since without a pairing request the tray's loop has nothing to
    // announce.
    EXPECT_EQ(fixture.shell->notifications(),
              (std::vector<Notification>{{"Sin solicitudes pendientes",
                                          "No hay ninguna conexion de Nuvelta esperando "
                                          "aprobacion."}}));
    EXPECT_EQ(entry_text(0), "Estado: No conectado");
}

// Of two waiting requests the later one, port 5199, must be approved and the earlier one left
// pending: 2 - 1 = 1 in the menu text.
TEST_F(ShellHandlers, ApprovalPairsTheNewestRequestAndRefreshesAtOnce) {
    fixture.add_pairing_request("http://localhost:5177");
    fixture.add_pairing_request("http://localhost:5199");
    ASSERT_TRUE(fixture.shell->choose("approve_pairing"));

    EXPECT_EQ(handler_notifications(),
              (std::vector<Notification>{{"Conexion aprobada",
                                          "Nuvelta ya puede usar el helper desde "
                                          "http://localhost:5199."}}));
    // Read right after the handler, without waiting for the loop's next pass.
    EXPECT_EQ(entry_text(0), "Estado: Listo");
    EXPECT_EQ(entry_text(2), "Aprobar 1 conexion pendiente");
    // The list is shared with the running shell, so it is read under its mutex. Index 0 is the
    // older request.
    std::lock_guard lock(fixture.state.pending_pairings->mutex);
    EXPECT_EQ(fixture.state.pending_pairings->value[0].status, PairingRequestStatus::Pending);
    EXPECT_EQ(fixture.state.pending_pairings->value[1].status, PairingRequestStatus::Paired);
}

TEST_F(ShellHandlers, AFailedApprovalShowsTheStoreError) {
    fixture.add_pairing_request("http://localhost:5177");
    // The database's directory is replaced by a regular file: the trusted sessions cannot be
    // written.
    fs::remove_all(fixture.dir / "data");
    std::ofstream(fixture.dir / "data") << "x";
    // True although the approval fails: the handler was run, and the failure is told by its
    // notification.
    ASSERT_TRUE(fixture.shell->choose("approve_pairing"));
    const auto shown = handler_notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "No pude aprobar la conexion");
    EXPECT_THAT(shown[0].body, testing::StartsWith("sqlite error: "));
}

// Setup has switched start at login on, so the first choice switches it off and the second on
// again. File and check mark are compared after each, so they cannot drift apart unseen.
TEST_F(ShellHandlers, TheStartAtLoginSwitchFlipsAndTheBodyFollowsTheNewState) {
    ASSERT_TRUE(fixture.shell->choose("toggle_autostart"));
    EXPECT_FALSE(fs::exists(fixture.autostart_entry()));
    EXPECT_FALSE(fixture.shell->entry("toggle_autostart")->checked);
    ASSERT_TRUE(fixture.shell->choose("toggle_autostart"));
    EXPECT_TRUE(fs::exists(fixture.autostart_entry()));
    EXPECT_TRUE(fixture.shell->entry("toggle_autostart")->checked);
    EXPECT_EQ(fixture.shell->notifications(),
              (std::vector<Notification>{{"Arranque automatico actualizado",
                                          "El helper ya no se iniciara al abrir sesion."},
                                         {"Arranque automatico actualizado",
                                          "El helper se iniciara al abrir sesion en macOS."}}));
}

TEST_F(ShellHandlers, AFailedSwitchNotifiesAndLeavesTheTrayAlone) {
    // An entry that cannot be removed: a directory with something in it.
    fs::remove(fixture.autostart_entry());
    // Creating the inner directory turns the entry's own path into a directory that is not empty,
    // which a plain remove refuses.
    fs::create_directories(fixture.autostart_entry() / "inside");
    // The refresh loop may have seen the moment without an entry: let it see the directory.
    ASSERT_TRUE(wait_until([&] { return fixture.shell->entry("toggle_autostart")->checked; }));
    ASSERT_TRUE(fixture.shell->choose("toggle_autostart"));
    const auto shown = fixture.shell->notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "No pude cambiar el arranque automatico");
    EXPECT_THAT(shown[0].body, HasSubstr("failed to remove autostart entry"));
    // The directory still stands at the entry's path, so the mark has to stay on.
    EXPECT_TRUE(fixture.shell->entry("toggle_autostart")->checked);
}

TEST_F(ShellHandlers, QuitEndsWithStatusZeroAndOtherIdsDoNothing) {
    // Entry 0 is the status line, which is disabled, so choosing it must be refused.
    EXPECT_FALSE(fixture.shell->choose(fixture.shell->entry_at(0).id)) << "disabled entries";
    // Handed straight to the handler, because `choose` works on entries of the menu and this id is
    // not among them.
    handle_menu_event(*fixture.shell, MenuEvent{"no_such_entry"});
    EXPECT_FALSE(fixture.shell->exit_code());
    EXPECT_TRUE(fixture.shell->notifications().empty());
    ASSERT_TRUE(fixture.shell->choose("quit"));
    // The exit may be asked for after `choose` has returned, hence the wait.
    EXPECT_TRUE(wait_until([&] { return fixture.shell->exit_code() == 0; }));
}

// False means that the close did not go through. The count of 2 is the setup hook's hide plus this
// one, and no exit code may follow.
TEST_F(ShellHandlers, ClosingTheWindowOnlyHidesIt) {
    EXPECT_FALSE(fixture.shell->request_close("main"));
    EXPECT_EQ(fixture.shell->window_hide_count("main"), 2u);
    EXPECT_FALSE(fixture.shell->window_visible("main"));
    EXPECT_FALSE(fixture.shell->exit_code());
}

/// Sets an environment variable for the life of the value.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // Copied into a string, because the pointer from getenv may be invalid after setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // An unset variable is removed again rather than set to an empty text, which a program
        // could read differently.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// With a capture program that does not exist, a toggle ends soon in a notification. A release that
// wrongly started one would therefore show up as a second notification beside the press's.
TEST_F(ShellHandlers, AReleaseStartsNoToggleAndAFailedStartIsReported) {
    ScopedEnv missing("NUVELTA_HELPER_AUDIO_BIN",
                      (fixture.dir / "no-such-capture-program").string());
    fixture.shell->shortcut_event(ShortcutState::Released);
    testing::internal::CaptureStderr();
    fixture.shell->shortcut_event(ShortcutState::Pressed);
    ASSERT_EQ(fixture.shell->wait_for_notifications(1).size(), 1u);
    // A toggle started by the release would fail as fast as the press's one: give it the time.
    const auto shown = fixture.shell->wait_for_notifications(2, std::chrono::seconds(1));
    // Fetched after the extra second, so that it covers the same time as the notifications.
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "No pude alternar la grabacion");
    EXPECT_FALSE(shown[0].body.empty());
    // The line on stderr must carry the same reason as the notification, whatever its wording is.
    EXPECT_THAT(err, HasSubstr("failed to toggle macOS helper recording: " + shown[0].body + "\n"));
    EXPECT_EQ(entry_text(0), "Estado: No conectado");
}

TEST(RecordingToggle, AJobThatEndsInAFatalErrorIsReportedAsPanicked) {
    // Without a managed state the job cannot find its `AppState`. The setup hook is not run, so
    // the toggle is started directly instead of through the shortcut.
    ShellFixture fixture({}, /*manage_state=*/false);
    testing::internal::CaptureStderr();
    spawn_recording_toggle(*fixture.shell);
    const auto shown = fixture.shell->wait_for_notifications(1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "No pude alternar la grabacion");
    EXPECT_THAT(shown[0].body,
                testing::StartsWith("La tarea de grabacion fallo: state not managed"));
    EXPECT_THAT(err,
                testing::StartsWith("macOS helper recording task panicked: state not managed"));
}

}  // namespace

namespace {

// Adds a capture program whose behaviour is set by environment variables, and a log of the start
// and stop events in the order they arrive.
class ShellRecording : public ShellHandlers {
  protected:
    // The base class runs the setup hook first; listening begins before the test body, so no event
    // of a recording made there is missed.
    void SetUp() override {
        ShellHandlers::SetUp();
        fixture.shell->listen(kRecordingStartedEvent,
                              [this](std::string_view p) { record("started", p); });
        fixture.shell->listen(kRecordingStoppedEvent,
                              [this](std::string_view p) { record("stopped", p); });
    }
    void record(const char* kind, std::string_view payload) {
        // Events may arrive from the toggle's job while the test polls `seen_events`, so both take
        // the mutex.
        std::lock_guard lock(mutex);
        events.emplace_back(kind, std::string(payload));
    }
    std::vector<std::pair<std::string, std::string>> seen_events() {
        std::lock_guard lock(mutex);
        return events;
    }
    // Empty when nothing is being recorded, which lets a test check for the end of a recording as
    // well.
    std::string active_id() {
        const auto recording = fixture.state.recorder->current();
        return recording ? recording->id : std::string();
    }

    // Set while the fixture is constructed, so before SetUp and before any recording starts. A
    // test that needs another script puts its own `ScopedEnv` over it, and leaving the test brings
    // this value back.
    ScopedEnv capture_program{"NUVELTA_HELPER_AUDIO_BIN",
                              NUVELTA_TEST_BIN_DIR "/fake_capture_child"};
    ScopedEnv capture_script{"NUVELTA_FAKE_CAPTURE", "ready"};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

// Starts with the shortcut and stops with the menu entry, which shows that both lead to the same
// toggle. The two halves capture stderr separately, since a start prints one line and a stop none.
TEST_F(ShellRecording, APressStartsARecordingAndASecondStopsIt) {
    testing::internal::CaptureStderr();
    fixture.shell->shortcut_event(ShortcutState::Pressed);
    auto shown = fixture.shell->wait_for_notifications(1);
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_EQ(shown[0], (Notification{"Grabacion iniciada",
                                      "Capturando audio mixto con \"Reunion sin titulo\"."}));
    const std::string id = active_id();
    // The hyphenated text of a UUID has 36 characters, so an empty id from a start that failed is
    // caught here.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(source_text(fixture.state.recorder->current().value().source), "hotkey");
    // The tray was refreshed before the notification.
    EXPECT_EQ(entry_text(0), "Estado: Grabando");
    EXPECT_EQ(entry_text(4), "Detener grabacion");
    // The event follows the notification: wait for it rather than race it.
    ASSERT_TRUE(wait_until([&] { return seen_events().size() == 1; }));
    // The payload is the id as a JSON string, so the quotes are part of it.
    EXPECT_EQ(seen_events(),
              (std::vector<std::pair<std::string, std::string>>{{"started", "\"" + id + "\""}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "macOS helper recording started from tray/menu: " + id + "\n");

    testing::internal::CaptureStderr();
    ASSERT_TRUE(fixture.shell->choose("toggle_recording"));
    shown = fixture.shell->wait_for_notifications(2);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1], (Notification{"Audio guardado en inbox local",
                                      "\"Reunion sin titulo\" listo para revisar en Nuvelta."}));
    // Back to not connected rather than ready, because this fixture has no trusted session.
    EXPECT_EQ(entry_text(0), "Estado: No conectado");
    EXPECT_EQ(entry_text(3), "Inbox local: 1 audio pendiente");
    ASSERT_TRUE(wait_until([&] { return seen_events().size() == 2; }));
    EXPECT_EQ(seen_events().back(),
              (std::pair<std::string, std::string>{"stopped", "\"" + id + "\""}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing is printed on stop";
}

// The recording begins in the recorder itself with the source "web", not through the toggle. A
// press must go by the recorder's state, so it stops this one instead of starting another.
TEST_F(ShellRecording, ARecordingStartedElsewhereIsStoppedLikeAnyOther) {
    auto started = start_recording_from_shell(
        *fixture.state.recorder, fixture.state.recording_place(), "web", std::string("Weekly"));
    ASSERT_TRUE(started) << started.error().text();
    fixture.shell->shortcut_event(ShortcutState::Pressed);
    const auto shown = fixture.shell->wait_for_notifications(1);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], (Notification{"Audio guardado en inbox local",
                                      "\"Weekly\" listo para revisar en Nuvelta."}));
    ASSERT_TRUE(wait_until([&] { return seen_events().size() == 1; }));
    // There is no "started" event, as the direct start did not pass through the shell's toggle.
    EXPECT_EQ(seen_events(), (std::vector<std::pair<std::string, std::string>>{
                                 {"stopped", "\"" + started->recording_id + "\""}}));
}

// Quitting must finish the capture and store the entry before it asks for the exit. The test waits
// for the exit code and then reads the store at once, so a save that came later would be missed.
TEST_F(ShellRecording, QuitWhileRecordingPutsTheRecordingInTheInboxBeforeTheLoopEnds) {
    auto started = start_recording_from_shell(
        *fixture.state.recorder, fixture.state.recording_place(), "web", std::string("Weekly"));
    ASSERT_TRUE(started) << started.error().text();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(fixture.shell->choose("quit"));
    ASSERT_TRUE(wait_until([&] { return fixture.shell->exit_code().has_value(); }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fixture.shell->exit_code(), 0);
    // By the time the loop is asked to end, the entry is stored.
    const auto stored = fixture.state.store->load_pending_recordings();
    ASSERT_TRUE(stored);
    // Loaded from the store rather than taken from the inbox in memory, because after the exit the
    // stored entry is what remains.
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().id, started->recording_id);
    EXPECT_EQ(stored->front().state.text(), "pending_claim");
    EXPECT_EQ(err, "macOS helper recording saved before exit: " + started->recording_id + "\n");
    EXPECT_TRUE(active_id().empty());
}

// A capture that ends by itself (its sound server did not come back) is saved to the inbox and
// told at once, without waiting for anyone to stop it.
TEST_F(ShellRecording, ACaptureThatEndsByItselfIsSavedAndToldAtOnce) {
    // Hides the fixture's "ready" script until the end of this test.
    ScopedEnv script("NUVELTA_FAKE_CAPTURE", "ends_by_itself");
    ScopedEnv samples("NUVELTA_FAKE_CAPTURE_SAMPLES", "96000");
    const std::string error =
        "System audio capture stopped while recording: the sound server went away (Connection "
        "terminated); it did not come back within 10 s";
    // The reason the capture program gives on its stderr; it has to come back inside the
    // notification.
    ScopedEnv text("NUVELTA_FAKE_CAPTURE_STDERR", error);
    // Started before the recording, because the capture may end at any moment after it.
    testing::internal::CaptureStderr();
    auto started = start_recording_from_shell(
        *fixture.state.recorder, fixture.state.recording_place(), "web", std::string("Weekly"));
    ASSERT_TRUE(started) << started.error().text();
    // No stop is asked for: the notification must come from the helper noticing the end by itself.
    const auto shown = fixture.shell->wait_for_notifications(1);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(shown.size(), 1u);
    // The same text as the stop would have answered.
    const std::string told = "El sidecar de audio termino antes de iniciar: " + error +
                             ". El audio grabado quedo en el inbox local.";
    EXPECT_EQ(shown[0], (Notification{"La grabacion se detuvo", told}));
    EXPECT_TRUE(active_id().empty());
    EXPECT_EQ(entry_text(0), "Estado: No conectado");
    const auto stored = fixture.state.store->load_pending_recordings();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().id, started->recording_id);
    EXPECT_EQ(stored->front().state.text(), "pending_claim");
    // The size follows from the script: 44 + 96000 * 4 = 384044 bytes, so the audio captured
    // before the end is kept whole.
    EXPECT_EQ(stored->front().size_bytes, 44u + 96000u * 4);
    EXPECT_EQ(err, "macOS helper recording ended by itself: " + told + "\n");
    // Nothing is left to stop.
    EXPECT_FALSE(stop_recording_from_shell(*fixture.state.recorder, *fixture.state.inbox));
}

// Both presses must find nothing recording, so both start a capture program. One start wins, and
// the other has to be refused with a notification.
TEST_F(ShellRecording, TwoPressesWhileTheFirstStartWaitsStartOneRecording) {
    ScopedEnv script("NUVELTA_FAKE_CAPTURE", "ready_on_release");
    // The directory the capture programs share with the test: their ".stdin" files show that they
    // run, and the "release" file lets them answer.
    ScopedEnv dir("NUVELTA_FAKE_CAPTURE_DIR", fixture.dir.path().string());
    testing::internal::CaptureStderr();
    fixture.shell->shortcut_event(ShortcutState::Pressed);
    fixture.shell->shortcut_event(ShortcutState::Pressed);
    // Both children have started and wait; let them answer.
    ASSERT_TRUE(wait_until([&] {
        std::size_t inputs = 0;
        for (const auto& entry : fs::directory_iterator(fixture.dir.path())) {
            // Adds 1 for a file with that extension. Going on before there are two would let the
            // first start finish early, and the second press would then stop the recording.
            inputs += entry.path().extension() == ".stdin";
        }
        return inputs == 2;
    }));
    std::ofstream(fixture.dir / "release") << "";
    auto shown = fixture.shell->wait_for_notifications(2);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(shown.size(), 2u);
    // The two jobs finish in no fixed order. Sorted by title, "Grabacion iniciada" comes before
    // "No pude alternar la grabacion".
    std::sort(shown.begin(), shown.end(),
              [](const auto& a, const auto& b) { return a.title < b.title; });
    EXPECT_EQ(shown[0].title, "Grabacion iniciada");
    EXPECT_EQ(shown[1],
              (Notification{"No pude alternar la grabacion", "recording already active"}));
    // A substring, since the start that succeeded prints its own line to the same stream.
    EXPECT_THAT(err,
                HasSubstr("failed to toggle macOS helper recording: recording already active\n"));
    // The refused start must send no event.
    EXPECT_EQ(seen_events().size(), 1u);
}

}  // namespace
