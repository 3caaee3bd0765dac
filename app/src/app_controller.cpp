/*
 * Connects the window shell to the recorder, the pairing lists and the local API, and turns menu,
 * shortcut, window and signal events into work on them. `run` locks the data directory, opens the
 * state and queues the API server, then hands the shell a builder whose setup hook, `setup_app`,
 * builds the tray and starts the capture watch. Handlers get the shared state back through
 * `managed`, so it has to be registered with the builder before an event arrives. Recording
 * toggles run as coroutines that pass the blocking part to a pool. Changes to pairings, autostart
 * or recordings made here end by refreshing the managed tray.
 */
#include "app_controller.h"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "build_config.h"
#include "diagnostics.h"
#include "local_api/router.h"
#include "local_api/server.h"
#include "os/instance_lock.h"
#include "os/runtime.h"
#include "recording/adoption.h"
#include "recording/recorder.h"
#include "shell/tray.h"
#include "store_startup.h"

namespace {

constexpr std::string_view kProductName = "Nuvelta Companion";
constexpr std::string_view kAlreadyRunning = "Nuvelta Helper macOS is already running for ";

/// The managed value of type `T`; a missing one is a programming error.
template <class T>
T managed(const WindowShell& app) {
    auto value = app.try_state<T>();
    // `typeid` gives the implementation's own spelling of the type, often a mangled one, so this
    // text is meant for a developer and not for the user.
    if (!value) throw std::logic_error(std::string("state not managed: ") + typeid(T).name());
    return std::move(*value);
}

/// Writes a fresh snapshot into the managed tray, dropping any error.
void refresh_managed_tray(WindowShell& app, const AppState& state, bool autostart) {
    // The tray is managed only towards the end of `setup_app`, so a caller that runs before that
    // finds none and skips the refresh. Nothing is lost, because `setup_app` writes the first
    // snapshot itself.
    auto tray = app.try_state<HelperTray>();
    if (!tray) return;
    (void)refresh_tray(*tray, snapshot_from_state(state, autostart));
}

void approve_pairing(WindowShell& app) {
    const AppState state = managed<AppState>(app);
    // The result has three outcomes: an error, a success without a token because nothing was
    // pending, and a success with one. That is why it is unwrapped twice below, first the
    // `expected` and then the `optional`.
    auto approved = state.approve_latest_pairing_request();
    if (!approved) {
        show_helper_notification(app, "No pude aprobar la conexion", approved.error().text());
        return;
    }
    if (!approved->has_value()) {
        show_helper_notification(app, "Sin solicitudes pendientes",
                                 "No hay ninguna conexion de Nuvelta esperando aprobacion.");
        return;
    }
    // The approval changes both the pending count and the connected flag, so the snapshot has to
    // be taken after it.
    refresh_managed_tray(app, state, autostart_flag(app));
    show_helper_notification(app, "Conexion aprobada",
                             "Nuvelta ya puede usar el helper desde " + (*approved)->origin + ".");
}

void toggle_autostart(WindowShell& app) {
    constexpr std::string_view kFailed = "No pude cambiar el arranque automatico";
    // The shell is asked for the current setting instead of trusting what the tray shows, so the
    // toggle flips what is really set.
    auto enabled = app.autostart_is_enabled();
    if (!enabled) {
        show_helper_notification(app, kFailed, enabled.error().text());
        return;
    }
    auto switched = *enabled ? app.disable_autostart() : app.enable_autostart();
    if (!switched) {
        show_helper_notification(app, kFailed, switched.error().text());
        return;
    }
    // The setting is read back instead of being assumed to be the opposite of `enabled`, so that
    // the tray and the notification show what took effect.
    const bool now_on = autostart_flag(app);
    refresh_managed_tray(app, managed<AppState>(app), now_on);
    show_helper_notification(app, "Arranque automatico actualizado",
                             now_on ? "El helper se iniciara al abrir sesion en macOS."
                                    : "El helper ya no se iniciara al abrir sesion.");
}

/// The shortcut cannot be used: the helper runs on without it and says so once, in words that
/// fit the cause.
void report_unavailable_shortcut(WindowShell& app, const ShortcutFailure& failure) {
    // It begins with a space because it is appended straight to the sentence chosen below.
    constexpr std::string_view kMenuHint =
        " Las grabaciones se inician y se detienen desde el menu del helper.";
    const std::string shortcut(kHelperShortcut);
    // The underlying error goes only to the diagnostics; the notification explains the cause in
    // the user's terms.
    print_diagnostic("failed to register helper shortcut " + shortcut + ": " +
                     failure.error.text());
    std::string body;
    // A cause without a case here would leave `body` empty and the notification would hold the
    // menu hint alone, so a new cause needs its own sentence.
    switch (failure.cause) {
        case ShortcutFailure::Cause::Taken:
            body = "Otro programa ya usa " + shortcut + ".";
            break;
        case ShortcutFailure::Cause::NoPortal:
            body = "Este escritorio Wayland no tiene el portal de escritorio, y sin el " +
                   shortcut + " no llega al helper.";
            break;
        case ShortcutFailure::Cause::PortalWithoutShortcuts:
            body = "El portal de este escritorio no ofrece atajos globales, asi que " + shortcut +
                   " no llega al helper.";
            break;
        case ShortcutFailure::Cause::NotBound:
            body = "El escritorio no asigno " + shortcut + " ni otro atajo al helper.";
            break;
        case ShortcutFailure::Cause::KeptByDesktop:
            body = "El escritorio usa " + shortcut +
                   " para uno de sus propios atajos. Cambia ese atajo en la configuracion de "
                   "teclado del escritorio, o el del helper en la configuracion de aplicaciones "
                   "del escritorio (Aplicaciones > " +
                   std::string(kProductName) + " > Atajos globales).";
            break;
    }
    show_helper_notification(app, "Atajo no disponible", body + std::string(kMenuHint));
}

/// No tray shows the helper: it runs on, serving the API, and says once where its menu went.
void report_tray_not_shown(WindowShell& app) {
    print_diagnostic(
        "Nuvelta Helper macOS is running, but this desktop shows no tray icons (no "
        "StatusNotifierItem host, no XEmbed tray): on GNOME the AppIndicator extension shows them; "
        "pairings and recordings need the helper's tray menu");
    show_helper_notification(
        app, "Nuvelta Companion sigue en marcha",
        "Este escritorio no muestra iconos de bandeja. En GNOME los muestra la "
        "extension AppIndicator. Aprobar conexiones e iniciar o detener "
        "grabaciones necesita el menu del helper.");
}

// Dumping through the JSON library adds the quotes and the escapes, so the text a"b becomes "a\"b"
// and can serve as an event payload. Text that is not valid UTF-8 makes `dump` throw.
std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

/// The directory of the database at `db`; "." for a bare file name.
std::filesystem::path data_directory_of(const std::filesystem::path& db) {
    // A missing parent and an empty one both become ".", so the lock is never asked for an empty
    // path.
    std::filesystem::path dir = parent_directory(db).value_or(".");
    return dir.empty() ? "." : dir;
}

/// Creates the data directory if missing and takes its lock: one helper per data directory.
std::expected<InstanceLock, InstanceLockError> lock_data_directory(
    const std::filesystem::path& dir) {
    // The directory has to exist before a lock can be taken in it. Failing to create it is
    // reported as `Io` and not as `Held`, a difference that `run` acts on.
    if (auto made = create_private_directories(dir); !made) {
        return std::unexpected(InstanceLockError{InstanceLockError::Kind::Io, made.error()});
    }
    return InstanceLock::acquire(dir);
}

// `block_quit_signals` and the `sigwait` thread share this one set. They have to agree: a signal
// that is waited for but not blocked could take its default action and end the process before the
// recording is saved.
sigset_t quit_signals() {
    sigset_t signals;
    // A `sigset_t` has no defined content until it is initialised, so this must come before the
    // additions.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    return signals;
}

/// Hands quit signals to the window shell once its setup hook runs; one that arrives earlier
/// waits for it.
class QuitOnSignal {
  public:
    void attach(WindowShell& app) {
        // The shell pointer and the request flag are read and written under the same lock.
        // Whichever of `attach` and `request` comes second therefore sees what the first one left
        // and starts the quit, so a signal that arrives during start-up is neither lost nor
        // handled twice.
        std::lock_guard lock(mutex_);
        app_ = &app;
        if (requested_) quit_helper(app);
    }
    void request() {
        std::lock_guard lock(mutex_);
        // A repeated signal, such as a second Ctrl+C, stops here, so it does not start another
        // save while the first is under way.
        if (requested_) return;
        requested_ = true;
        if (app_) quit_helper(*app_);
    }

  private:
    std::mutex mutex_;
    WindowShell* app_ = nullptr;  // the shell lives until the process ends
    bool requested_ = false;
};

/// Waits for the quit signals on a thread of its own, for the life of the process.
std::shared_ptr<QuitOnSignal> take_quit_signals() {
    // The thread and the setup hook each hold a pointer to the object, so it stays alive whichever
    // of them lets go first.
    auto quit = std::make_shared<QuitOnSignal>();
    try {
        // The loop has no end, so the thread is detached and goes away with the process. It relies
        // on the signals being blocked in the other threads too, which leaves `sigwait` as their
        // only taker.
        std::thread([quit] {
            const sigset_t signals = quit_signals();
            for (;;) {
                int received = 0;
                // Zero means that a signal was taken. All of them lead to the same quit, so
                // `received` is not examined.
                if (sigwait(&signals, &received) == 0) quit->request();
            }
        }).detach();
    } catch (const std::system_error& failure) {
        // A failure to create the thread does not stop the program from starting; quitting is then
        // left to the menu.
        print_diagnostic(std::string("failed to watch quit signals: ") + failure.what());
    }
    return quit;
}

}  // namespace

void block_quit_signals() {
    const sigset_t signals = quit_signals();
    // `SIG_BLOCK` adds to the mask in force, so signals that were already blocked stay blocked.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void quit_helper(WindowShell& app) {
    // This is a copy whose shared pointers keep the recorder and the inbox alive on the thread
    // below, after this function has returned.
    const AppState state = managed<AppState>(app);
    try {
        // Saving can take seconds and would hold up the caller, which may be the event loop.
        // `exit` comes after the save because ending the event loop lets the process finish, which
        // would cut the save short.
        std::thread([&app, state] {
            state.recorder->stop_before_exit(*state.inbox);
            app.exit(0);
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: save on this one.
        state.recorder->stop_before_exit(*state.inbox);
        app.exit(0);
    }
}

ShellConfig helper_shell_config() {
    // The values are matched by position, so two strings swapped by mistake would still compile.
    // The window label "main" is the one `setup_app` looks up.
    return ShellConfig{
        std::string(kProductName),
        kHelperVersion,
        "com.nuvelta.helper.macos",
        "nuvelta-helper-macos",
        {"binaries/nuvelta-helper-audio"},
        {WindowConfig{"main", "index.html", std::string(kProductName), 800, 600, false}},
    };
}

std::expected<ShellBuilder, ShellError> helper_shell_builder(AppState state) {
    GlobalShortcutPlugin shortcuts;
    // The shortcut text is parsed before the shell exists, so a bad built-in value ends the
    // start-up with an error. A shortcut that parses but cannot be registered goes through
    // `on_failure` instead, and the helper runs on without it.
    if (auto added = shortcuts.add_shortcut(kHelperShortcut); !added) {
        return std::unexpected(
            ShellError("default helper hotkey should parse: " + added.error().text()));
    }
    shortcuts.handler = handle_global_shortcut;
    shortcuts.description = "Iniciar o detener una grabacion de Nuvelta";
    shortcuts.on_failure = report_unavailable_shortcut;

    ShellBuilder builder;
    builder.plugin(NotificationPlugin{})
        .plugin(ChildProcessShellPlugin{})
        .plugin(std::move(shortcuts))
        .plugin(AutostartPlugin{})
        .manage(state);
    // `manage` above was given a copy and the hook takes the original, so the move must come after
    // that call. Both refer to the same lists and locks.
    builder.setup = [state = std::move(state)](WindowShell& app) { return setup_app(app, state); };
    builder.on_menu_event = handle_menu_event;
    builder.on_window_event = handle_window_event;
    builder.on_tray_not_shown = report_tray_not_shown;
    return builder;
}

int run(const ShellRunner& run_shell, bool take_signals) {
    // Held for as long as the program runs, whichever store the state ends up with.
    const std::filesystem::path data_dir = data_directory_of(default_store_path());
    auto lock = lock_data_directory(data_dir);
    // Only a lock held by another helper ends the program. With any other lock failure the program
    // goes on, and the error is passed to `open_startup_state` in place of `nullopt`.
    if (!lock && lock.error().kind == InstanceLockError::Kind::Held) {
        print_diagnostic(std::string(kAlreadyRunning) + data_dir.string());
        return 1;
    }
    // Three parts come back: the state itself, the notices that must wait until a shell can show
    // them, and the recordings that could not be taken over yet.
    auto [state, notices, left] =
        open_startup_state(StorePathEnv::from_process(),
                           lock ? std::nullopt : std::optional<InstanceLockError>(lock.error()));
    // Recordings that another process still writes join the inbox once it lets go; a database
    // that another process holds locked is loaded once it lets go.
    keep_adopting(state.store, state.inbox, state.recorder, std::move(left));
    load_store_later(state, StorePathEnv::from_process());

    // It is shared because the server task below uses it and the shell is handed the same runtime
    // at the end.
    auto runtime = std::make_shared<AsyncRuntime>();
    // With `detached` nobody waits for the task, and an exception that left it would be dropped
    // without a trace.
    boost::asio::co_spawn(runtime->next_context(),
                          serve_local_api(*runtime, router_with_state(state)),
                          boost::asio::detached);

    auto builder = helper_shell_builder(state);
    if (!builder) {
        print_diagnostic(builder.error().text());
        return 1;
    }
    if (!notices.empty()) {
        // The setup hook is wrapped because a notification needs a running shell. The inner setup
        // goes first, and its result is returned only after the notices, so they are shown even
        // when it failed.
        builder->setup = [setup = std::move(builder->setup),
                          notices = std::move(notices)](WindowShell& app) {
            auto done = setup(app);
            for (const StartupNotice& notice : notices) {
                show_helper_notification(app, notice.title, notice.body);
            }
            return done;
        };
    }
    if (take_signals) {
        // `take_quit_signals` runs while this hook is being built, so signals are collected before
        // the shell starts. Once the shell runs, `attach` comes before the inner setup, and a quit
        // that was already asked for begins at once. That quit reads the managed state, so it
        // depends on the builder's `manage` and not on `setup_app`.
        builder->setup = [setup = std::move(builder->setup),
                          quit = take_quit_signals()](WindowShell& app) {
            quit->attach(app);
            return setup(app);
        };
    }
    auto status = run_shell(helper_shell_config(), std::move(*builder), std::move(runtime));
    if (!status) {
        print_diagnostic("failed to run Nuvelta Helper macOS: " + status.error().text());
        return 1;
    }
    return *status;
}

std::expected<void, ShellError> setup_app(WindowShell& app, AppState state) {
    app.set_accessory_policy();

    bool autostart = false;
    // An error from the query is treated like "off": both lead to an attempt to switch autostart
    // on. If that fails too, it is only printed, and the flag read back afterwards decides what
    // the tray shows.
    if (auto enabled = app.autostart_is_enabled(); enabled && *enabled) {
        autostart = true;
    } else {
        if (auto switched = app.enable_autostart(); !switched) {
            print_diagnostic("failed to enable helper autostart: " + switched.error().text());
        }
        autostart = autostart_flag(app);
    }

    // The label has to match the one in `helper_shell_config`. A missing window or a failed hide
    // is passed over.
    if (auto window = app.get_window("main")) (void)window->hide();

    // Unlike autostart, the tray is essential to the setup: a failure to build it or to fill it
    // the first time is returned as the hook's error.
    auto tray = build_tray(app, autostart);
    if (!tray) return std::unexpected(std::move(tray.error()));
    if (auto refreshed = refresh_tray(*tray, snapshot_from_state(state, autostart)); !refreshed) {
        return std::unexpected(std::move(refreshed.error()));
    }
    // The clone is for the event handlers and the original moves into the sync task. It is managed
    // before the capture watch starts, since a refresh from there would otherwise find no tray.
    app.manage(tray->clone());
    spawn_capture_watch(app, state);
    // The state is moved here because this is its last use; the capture watch above received its
    // own copy.
    spawn_tray_sync(app, std::move(*tray), [state = std::move(state)](bool autostart) {
        return snapshot_from_state(state, autostart);
    });
    return {};
}

TraySnapshot snapshot_from_state(const AppState& state, bool autostart) {
    TraySnapshot snapshot;
    // The two list locks are held one after the other and never together, so this function imposes
    // no lock order on other code. In return, the fields may describe slightly different moments.
    snapshot.autostart = autostart;
    {
        std::lock_guard lock(state.trusted_sessions->mutex);
        snapshot.connected = !state.trusted_sessions->value.empty();
    }
    snapshot.recording = state.recorder->current().has_value();
    {
        std::lock_guard lock(state.pending_pairings->mutex);
        for (const auto& request : state.pending_pairings->value) {
            // Approved requests stay in the list, so its size would overstate what awaits the
            // user: two approved and one pending add 1.
            if (request.status == PairingRequestStatus::Pending) ++snapshot.pending_pairings;
        }
    }
    snapshot.pending_recordings = state.inbox->size();
    return snapshot;
}

void handle_menu_event(WindowShell& app, const MenuEvent& event) {
    // An id that matches none of these is ignored. Pairing and autostart run on the calling
    // thread, while a recording toggle or a quit is handed to a task or a thread because it can
    // take long.
    if (event.id == "approve_pairing") {
        approve_pairing(app);
    } else if (event.id == "toggle_recording") {
        spawn_recording_toggle(app);
    } else if (event.id == "toggle_autostart") {
        toggle_autostart(app);
    } else if (event.id == "quit") {
        quit_helper(app);
    }
}

void handle_window_event(ShellWindow& window, const WindowEvent& event) {
    // Only a close request is dealt with, and it is turned into hiding, so the window survives and
    // the helper runs on.
    if (event.kind != WindowEvent::Kind::CloseRequested) return;
    event.prevent_close();
    (void)window.hide();
}

void handle_global_shortcut(WindowShell& app, const Shortcut&, ShortcutState state) {
    // Holding and letting go of the keys are separate events. Acting on the press alone keeps one
    // keystroke from starting a recording and stopping it again on release.
    if (state == ShortcutState::Pressed) spawn_recording_toggle(app);
}

namespace {

boost::asio::awaitable<void> recording_toggle_task(WindowShell& app) {
    constexpr std::string_view kFailed = "No pude alternar la grabacion";
    std::expected<void, RecordingError> result = {};
    // This coroutine is spawned detached, so an exception leaving it would vanish. It is turned
    // into a diagnostic and a notification here.
    try {
        // Starting or saving a recording can block, so it runs on the pool and the context's
        // thread stays free for other tasks.
        result = co_await run_blocking(app.runtime().blocking_pool(),
                                       [&app] { return toggle_shell_recording(app); });
    } catch (const std::exception& failure) {
        print_diagnostic(std::string("macOS helper recording task panicked: ") + failure.what());
        show_helper_notification(app, kFailed,
                                 std::string("La tarea de grabacion fallo: ") + failure.what());
        co_return;
    }
    if (!result) {
        const std::string text = result.error().text();
        print_diagnostic("failed to toggle macOS helper recording: " + text);
        show_helper_notification(app, kFailed, text);
    }
}

constexpr auto kCaptureWatchPeriod = std::chrono::milliseconds(500);

boost::asio::awaitable<void> capture_watch_loop(WindowShell& app, AppState state) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (true) {
        // The check comes before the wait, so a capture that ends by itself is noticed about one
        // period later at most, not counting a save in progress.
        if (state.recorder->capture_ended_by_itself()) {
            // Saved like a stop, and the user is told now rather than at the stop. A stop that
            // got there first leaves nothing to do.
            // (The state lives in this frame: a copy captured in the awaited call would be
            // destroyed twice by g++ 12.)
            auto stopped = co_await run_blocking(app.runtime().blocking_pool(), [&state] {
                return state.recorder->stop(*state.inbox);
            });
            // The refresh comes before the result is looked at, because the recording flag may
            // have changed whether or not the save succeeded.
            refresh_managed_tray(app, state, autostart_flag(app));
            // `NoActiveRecording` means that another stop took the recording between the check
            // above and this call. Only other errors are worth showing.
            if (!stopped && !stopped.error().get_if<RecordingError::NoActiveRecording>()) {
                const std::string text = stopped.error().text();
                print_diagnostic("macOS helper recording ended by itself: " + text);
                show_helper_notification(app, kRecordingEndedTitle, text);
            }
        }
        // The expiry is set anew in each round; a timer that has already expired would complete
        // the next wait at once and turn the loop into a busy one.
        timer.expires_after(kCaptureWatchPeriod);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

void spawn_capture_watch(WindowShell& app, AppState state) {
    // The coroutine takes the state by value into its own frame but holds `app` by reference, so
    // the shell must outlive the loop.
    boost::asio::co_spawn(app.runtime().next_context(), capture_watch_loop(app, std::move(state)),
                          boost::asio::detached);
}

void spawn_recording_toggle(WindowShell& app) {
    boost::asio::co_spawn(app.runtime().next_context(), recording_toggle_task(app),
                          boost::asio::detached);
}

std::expected<void, RecordingError> toggle_shell_recording(WindowShell& app) {
    const AppState state = managed<AppState>(app);
    if (!state.recorder->current()) {
        auto started = start_recording_from_shell(*state.recorder, state.recording_place(),
                                                  "hotkey", std::nullopt);
        // An error returns before the tray, the notification and the event, so these announce only
        // a recording that has really started. Reporting the failure is left to the caller.
        if (!started) return std::unexpected(std::move(started.error()));
        refresh_managed_tray(app, state, autostart_flag(app));
        print_diagnostic("macOS helper recording started from tray/menu: " + started->recording_id);
        show_helper_notification(app, "Grabacion iniciada",
                                 "Capturando audio mixto con \"" + started->title + "\".");
        (void)app.emit(kRecordingStartedEvent, json_string(started->recording_id));
        return {};
    }

    auto stopped = stop_recording_from_shell(*state.recorder, *state.inbox);
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    // By now the recording is in the inbox, so the snapshot shows it as pending and the recording
    // flag as off.
    refresh_managed_tray(app, state, autostart_flag(app));
    show_helper_notification(app, "Audio guardado en inbox local",
                             "\"" + stopped->title + "\" listo para revisar en Nuvelta.");
    (void)app.emit(kRecordingStoppedEvent, json_string(stopped->recording_id));
    return {};
}
