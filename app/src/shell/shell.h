#pragma once

// The window shell as the rest of the program sees it: the application handle with its event
// loop, managed state, the hidden window, the tray, notifications, the global shortcut, start at
// login and events to listeners. The GTK implementation runs the program; the fake runs the tests.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "shell/autostart.h"
#include "shell/shell_error.h"
#include "shell/shortcut.h"

class AsyncRuntime;

/// An image of `width` by `height` pixels, 4 bytes a pixel (red, green, blue, alpha), rows from
/// the top.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

enum class MenuItemKind { Item, Check, Separator };

/// What a menu entry looks like when it is created.
struct MenuItemSpec {
    MenuItemKind kind = MenuItemKind::Item;
    std::optional<std::string> id;  // the shell gives one when absent
    std::string text;
    bool enabled = true;
    bool checked = false;  // check items only
    std::optional<std::string> accelerator;
};

/// A shared handle on one menu entry; every copy refers to the same entry. Safe to use from any
/// thread: the shell performs the change on its main thread.
class MenuItem {
  public:
    virtual ~MenuItem() = default;
    virtual const std::string& id() const = 0;
    virtual std::expected<void, ShellError> set_text(std::string text) = 0;
    /// Fails on anything but a check item.
    virtual std::expected<void, ShellError> set_checked(bool checked) = 0;
};

/// What the tray icon looks like when it is created.
struct TraySpec {
    std::string id;
    RgbaImage icon;
    bool icon_as_template = false;  // tinted by the system; we show our own colours
    std::string tooltip;
    std::vector<std::shared_ptr<MenuItem>> menu;
    bool menu_on_left_click = true;
};

/// A shared handle on the tray icon. Safe to use from any thread.
class TrayIcon {
  public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    virtual std::expected<void, ShellError> set_tooltip(std::string tooltip) = 0;
};

/// A window of the shell, always hidden in this program.
class ShellWindow {
  public:
    virtual ~ShellWindow() = default;
    virtual const std::string& label() const = 0;
    virtual std::expected<void, ShellError> hide() = 0;
};

/// An event of a window; a close request can be refused.
struct WindowEvent {
    enum class Kind { CloseRequested, Other };
    Kind kind = Kind::Other;
    /// Set by a handler to keep the window open.
    mutable bool close_prevented = false;
    void prevent_close() const { close_prevented = true; }
};

/// A chosen menu entry.
struct MenuEvent {
    std::string id;
};

enum class ShortcutState { Pressed, Released };

class WindowShell;

/// Why the global shortcuts cannot be used, told apart for the user.
struct ShortcutFailure {
    enum class Cause {
        Taken,                   // the X server refused the grab: another program holds it
        NoPortal,                // a Wayland session without a desktop portal
        PortalWithoutShortcuts,  // the desktop's portal offers no global shortcuts
        NotBound,                // the desktop refused the binding or bound no trigger
        KeptByDesktop,           // bound, but the desktop's own keybinding holds the combination
    };
    Cause cause;
    ShellError error;
};

using SetupHook = std::function<std::expected<void, ShellError>(WindowShell&)>;
using MenuEventHandler = std::function<void(WindowShell&, const MenuEvent&)>;
using WindowEventHandler = std::function<void(ShellWindow&, const WindowEvent&)>;
using ShortcutHandler = std::function<void(WindowShell&, const Shortcut&, ShortcutState)>;
using EventListener = std::function<void(std::string_view payload)>;
using ShortcutFailureHandler = std::function<void(WindowShell&, const ShortcutFailure&)>;
using TrayNotShownHandler = std::function<void(WindowShell&)>;

/// Desktop notifications.
struct NotificationPlugin {};
/// The child-process shell: registered in its place, it does nothing.
struct ChildProcessShellPlugin {};
/// Global shortcuts registered while the shell starts: grabbed on an X11 session, bound through
/// the desktop portal in a Wayland session. One handler for all their key events. When they cannot
/// be had the shell runs without any of them and calls `on_failure` once, on its main thread after
/// the setup hook (the desktop may answer much later).
struct GlobalShortcutPlugin {
    std::vector<Shortcut> shortcuts;
    ShortcutHandler handler;
    /// What the shortcuts do, for a desktop that asks the user to bind them.
    std::string description;
    ShortcutFailureHandler on_failure;

    /// Adds a shortcut given as accelerator text ("CommandOrControl+Shift+Alt+R").
    std::expected<void, ShellError> add_shortcut(std::string_view accelerator);
};
/// Start at login as a per-user entry, started with the given extra arguments.
struct AutostartPlugin {
    std::vector<std::string> arguments;
};
using ShellPlugin = std::variant<NotificationPlugin, ChildProcessShellPlugin, GlobalShortcutPlugin,
                                 AutostartPlugin>;

/// One window as the configuration declares it.
struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 800;
    int height = 600;
    bool visible = true;
};

/// The application identity and windows compiled into the program.
struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string main_binary_name;
    std::vector<std::string> external_binaries;
    std::vector<WindowConfig> windows;
};

/// Everything registered before the shell runs, applied in this order: plug-ins, managed state,
/// handlers; the setup hook runs as the event loop's first work.
struct ShellBuilder {
    std::vector<ShellPlugin> plugins;
    std::vector<std::function<void(WindowShell&)>> managed;
    SetupHook setup;
    MenuEventHandler on_menu_event;
    WindowEventHandler on_window_event;
    /// Called once on the main thread when, a few seconds after the start, no tray of the desktop
    /// shows the tray icon.
    TrayNotShownHandler on_tray_not_shown;

    template <class Plugin>
    ShellBuilder& plugin(Plugin plugin) {
        plugins.emplace_back(std::in_place_type<Plugin>, std::move(plugin));
        return *this;
    }
    template <class T>
    ShellBuilder& manage(T value);
};

/// The application handle. Handlers run on the shell's main thread; `notify`, `emit`, the tray
/// handles and the managed state may be used from any thread.
class WindowShell {
  public:
    virtual ~WindowShell() = default;
    WindowShell(const WindowShell&) = delete;
    WindowShell& operator=(const WindowShell&) = delete;

    /// The shell's async run time (worker threads and the blocking pool).
    AsyncRuntime& runtime() const { return *runtime_; }
    const ShellConfig& config() const { return config_; }

    /// Registers a value handed to every handler by its type; one per type, the first one stays.
    template <class T>
    void manage(T value);
    /// A copy of the managed value of type `T`, if one is registered.
    template <class T>
    std::optional<T> try_state() const;

    /// Lives in the tray only: no taskbar or pager entry.
    virtual void set_accessory_policy() = 0;
    virtual std::shared_ptr<ShellWindow> get_window(std::string_view label) = 0;

    virtual std::expected<std::shared_ptr<MenuItem>, ShellError> create_menu_item(
        MenuItemSpec spec) = 0;
    virtual std::expected<std::shared_ptr<TrayIcon>, ShellError> create_tray(TraySpec spec) = 0;

    /// Shows a desktop notification with a title and a body; returns at once, drops failures.
    virtual void notify(std::string title, std::string body) = 0;

    /// Asks the event loop to end; the process then exits with `code`.
    virtual void exit(int code) = 0;

    /// Start at login (the plug-in's three operations); fails when the plug-in is missing or its
    /// entry has no place (then with the reason, and the shell runs on without it).
    std::expected<bool, ShellError> autostart_is_enabled() const;
    std::expected<void, ShellError> enable_autostart() const;
    std::expected<void, ShellError> disable_autostart() const;

    /// Delivers an event with a JSON payload to every listener of its name, on this thread.
    std::expected<void, ShellError> emit(std::string_view event, std::string_view payload);
    /// Adds a listener; returns its id.
    std::uint64_t listen(std::string event, EventListener listener);
    void unlisten(std::uint64_t id);

  protected:
    WindowShell(ShellConfig config, std::shared_ptr<AsyncRuntime> runtime)
        : config_(std::move(config)), runtime_(std::move(runtime)) {}

    /// Registers the plug-ins in the builder's order (start at login here, the others through
    /// `register_platform_plugin`), then the managed state. Failures of start at login and of the
    /// shortcuts are kept, not returned.
    std::expected<void, ShellError> apply(ShellBuilder& builder);
    virtual std::expected<void, ShellError> register_platform_plugin(ShellPlugin& plugin) = 0;
    /// Where start at login keeps its entry, for the given product and executable. A failure
    /// leaves the shell without start at login, each of whose operations then gives this error.
    virtual std::expected<XdgAutostart, ShellError> make_autostart(
        const AutostartPlugin& plugin) = 0;

    /// Derived shells call it on the main thread once the setup hook has succeeded: a shortcut
    /// that could not be registered while the shell started is reported now, with the tray there.
    void setup_done();
    /// Reports that the shortcuts cannot be used; only the first report reaches the handler.
    void report_shortcut_failure(ShortcutFailure failure);
    /// Reports that no tray shows the tray icon; only the first report reaches the handler.
    void report_tray_not_shown();

    /// Stops the run time's threads; derived shells call it first in their destructors.
    void stop_runtime();

  private:
    struct Listener {
        std::string event;
        EventListener callback;
    };

    /// Why start at login cannot be used.
    ShellError no_autostart() const;

    ShellConfig config_;
    std::shared_ptr<AsyncRuntime> runtime_;
    std::optional<XdgAutostart> autostart_;
    std::optional<ShellError> autostart_unavailable_;
    std::optional<ShortcutFailure> pending_shortcut_failure_;
    ShortcutFailureHandler on_shortcut_failure_;
    bool shortcut_failure_reported_ = false;
    TrayNotShownHandler on_tray_not_shown_;
    bool tray_not_shown_reported_ = false;

    mutable std::mutex state_mutex_;
    std::map<std::type_index, std::any> managed_;

    std::mutex listeners_mutex_;
    std::map<std::uint64_t, Listener> listeners_;
    std::uint64_t next_listener_ = 1;
};

template <class T>
ShellBuilder& ShellBuilder::manage(T value) {
    managed.push_back([value = std::move(value)](WindowShell& shell) { shell.manage(value); });
    return *this;
}

template <class T>
void WindowShell::manage(T value) {
    std::lock_guard lock(state_mutex_);
    managed_.try_emplace(std::type_index(typeid(T)), std::move(value));
}

template <class T>
std::optional<T> WindowShell::try_state() const {
    std::lock_guard lock(state_mutex_);
    auto found = managed_.find(std::type_index(typeid(T)));
    if (found == managed_.end()) return std::nullopt;
    return std::any_cast<const T&>(found->second);
}
