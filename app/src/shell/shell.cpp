/*
 * Carries the part of the shell that is the same on every platform: it registers what the builder
 * collected, delivers events to listeners and answers for start at login. `apply` runs first and
 * fills the state the other methods read. Failures it can live with are stored there and come out
 * later, through `setup_done` or as the error of a start-at-login call.
 */
#include "shell/shell.h"

#include "os/runtime.h"

// A text that fails to parse leaves the list unchanged, so shortcuts added earlier stay.
std::expected<void, ShellError> GlobalShortcutPlugin::add_shortcut(std::string_view accelerator) {
    auto shortcut = parse_shortcut(accelerator);
    if (!shortcut) return std::unexpected(shortcut.error());
    shortcuts.push_back(std::move(*shortcut));
    return {};
}

std::expected<void, ShellError> WindowShell::apply(ShellBuilder& builder) {
    for (auto& plugin : builder.plugins) {
        if (const auto* autostart = std::get_if<AutostartPlugin>(&plugin)) {
            // Not fatal: every use of start at login reports the reason.
            auto made = make_autostart(*autostart);
            if (made) {
                autostart_.emplace(std::move(*made));
            } else {
                autostart_unavailable_ = made.error();
            }
            continue;
        }
        const auto* shortcuts = std::get_if<GlobalShortcutPlugin>(&plugin);
        // Stored before the registration below, so that a failure reported from inside
        // `register_platform_plugin` already finds its handler.
        if (shortcuts != nullptr) on_shortcut_failure_ = shortcuts->on_failure;
        auto registered = register_platform_plugin(plugin);
        if (!registered && shortcuts != nullptr) {
            // Not fatal either: another program may hold the combination; the shell runs
            // without it and says so once the tray is there.
            pending_shortcut_failure_ =
                ShortcutFailure{ShortcutFailure::Cause::Taken, registered.error()};
            continue;
        }
        // Any other plug-in's failure ends the start here, before the managed values and the tray
        // handler are set.
        if (!registered) return registered;
    }
    for (auto& manage_value : builder.managed) manage_value(*this);
    on_tray_not_shown_ = builder.on_tray_not_shown;
    return {};
}

void WindowShell::setup_done() {
    if (!pending_shortcut_failure_) return;
    // Taken out and cleared before the report, so a second call finds nothing pending.
    ShortcutFailure failure = std::move(*pending_shortcut_failure_);
    pending_shortcut_failure_.reset();
    report_shortcut_failure(std::move(failure));
}

void WindowShell::report_shortcut_failure(ShortcutFailure failure) {
    if (shortcut_failure_reported_) return;
    // Set before the handler runs, so a handler that leads back here cannot be called twice. It is
    // set even when there is no handler.
    shortcut_failure_reported_ = true;
    if (on_shortcut_failure_) on_shortcut_failure_(*this, failure);
}

void WindowShell::report_tray_not_shown() {
    if (tray_not_shown_reported_) return;
    tray_not_shown_reported_ = true;
    if (on_tray_not_shown_) on_tray_not_shown_(*this);
}

ShellError WindowShell::no_autostart() const {
    if (autostart_unavailable_) return *autostart_unavailable_;
    return ShellError("the start-at-login plug-in is not registered");
}

std::expected<bool, ShellError> WindowShell::autostart_is_enabled() const {
    if (!autostart_) return std::unexpected(no_autostart());
    return autostart_->is_enabled();
}

std::expected<void, ShellError> WindowShell::enable_autostart() const {
    if (!autostart_) return std::unexpected(no_autostart());
    return autostart_->enable();
}

std::expected<void, ShellError> WindowShell::disable_autostart() const {
    if (!autostart_) return std::unexpected(no_autostart());
    return autostart_->disable();
}

std::expected<void, ShellError> WindowShell::emit(std::string_view event,
                                                  std::string_view payload) {
    // Callbacks are copied under the lock and called after it is released, since a listener that
    // calls `listen` or `unlisten` would otherwise block on the mutex its own thread holds. A
    // listener removed after the copy can therefore still get this event.
    std::vector<EventListener> targets;
    {
        std::lock_guard lock(listeners_mutex_);
        for (const auto& [id, listener] : listeners_) {
            if (listener.event == event) targets.push_back(listener.callback);
        }
    }
    for (const auto& target : targets) target(payload);
    return {};
}

std::uint64_t WindowShell::listen(std::string event, EventListener listener) {
    std::lock_guard lock(listeners_mutex_);
    // Ids count up and are not reused after `unlisten`, so an old id cannot remove a newer
    // listener.
    const std::uint64_t id = next_listener_++;
    listeners_.emplace(id, Listener{std::move(event), std::move(listener)});
    return id;
}

void WindowShell::unlisten(std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
}

void WindowShell::stop_runtime() {
    if (runtime_) runtime_->stop();
}
