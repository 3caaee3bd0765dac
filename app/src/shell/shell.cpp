#include "shell/shell.h"

#include "runtime.h"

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
        auto registered = register_platform_plugin(plugin);
        if (!registered && std::holds_alternative<GlobalShortcutPlugin>(plugin)) {
            // Not fatal either: another program may hold the combination; the shell runs
            // without it.
            shortcut_error_ = registered.error();
            continue;
        }
        if (!registered) return registered;
    }
    for (auto& manage_value : builder.managed) manage_value(*this);
    return {};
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
