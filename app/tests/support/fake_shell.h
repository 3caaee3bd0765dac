#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

/// Where the fake keeps start at login, and faults it can be told to inject.
struct FakeShellOptions {
    std::filesystem::path autostart_entry;
    std::filesystem::path executable;
    /// The global shortcut cannot be grabbed (another program holds it).
    bool refuse_shortcut = false;
};

/// A window shell held in memory for tests. Its "main thread" is whichever thread drives it;
/// the tray handles, notifications and events may be used from any thread, as in the real shell.
class FakeShell final : public WindowShell {
  public:
    struct Entry {
        std::string id;
        MenuItemKind kind = MenuItemKind::Item;
        std::string text;
        bool enabled = true;
        bool checked = false;
        std::optional<std::string> accelerator;
    };
    struct Tray {
        std::string id;
        RgbaImage icon;
        bool icon_as_template = false;
        std::string tooltip;
        bool menu_on_left_click = false;
        std::vector<Entry> menu;
    };
    struct Notification {
        std::string title;
        std::string body;
        bool operator==(const Notification&) const = default;
    };

    /// Registers the builder's plug-ins and state and creates the configured windows, as the real
    /// shell does before its event loop starts.
    static std::expected<std::unique_ptr<FakeShell>, ShellError> build(
        ShellConfig config, ShellBuilder builder, std::shared_ptr<AsyncRuntime> runtime,
        FakeShellOptions options);
    ~FakeShell() override;

    /// Runs the setup hook, as the event loop's first work.
    std::expected<void, ShellError> run_setup();
    /// Chooses a menu entry as the user would; false when there is no such enabled entry.
    bool choose(std::string_view id);
    /// A key event of the first registered shortcut.
    void shortcut_event(ShortcutState state);
    /// The desktop's late answer that the shortcuts cannot be used.
    void shortcut_failure(ShortcutFailure failure);
    /// The look a few seconds after the start found no tray that shows the icon.
    void tray_not_shown();
    /// A close request for the window; true when the window was allowed to close.
    bool request_close(std::string_view label);

    std::optional<Tray> tray() const;
    std::optional<Entry> entry(std::string_view id) const;
    /// The entry at a position of the tray's menu.
    Entry entry_at(std::size_t index) const;
    bool accessory() const;
    bool window_visible(std::string_view label) const;
    std::size_t window_hide_count(std::string_view label) const;
    std::vector<Shortcut> grabbed_shortcuts() const;
    std::vector<std::string> registered_plugins() const;
    std::optional<int> exit_code() const;

    std::vector<Notification> notifications() const;
    /// Waits until at least `count` notifications were shown; returns all of them.
    std::vector<Notification> wait_for_notifications(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    /// Makes the `n`-th tray write from now on (counted from 0) and every later one fail.
    void fail_tray_writes_from(std::size_t n);
    /// Lets every tray write succeed again.
    void heal_tray_writes();
    std::size_t tray_writes() const;

    // WindowShell
    void set_accessory_policy() override;
    std::shared_ptr<ShellWindow> get_window(std::string_view label) override;
    std::expected<std::shared_ptr<MenuItem>, ShellError> create_menu_item(
        MenuItemSpec spec) override;
    std::expected<std::shared_ptr<TrayIcon>, ShellError> create_tray(TraySpec spec) override;
    void notify(std::string title, std::string body) override;
    void exit(int code) override;

    struct Model;

  protected:
    std::expected<void, ShellError> register_platform_plugin(ShellPlugin& plugin) override;
    std::expected<XdgAutostart, ShellError> make_autostart(const AutostartPlugin& plugin) override;

  private:
    FakeShell(ShellConfig config, std::shared_ptr<AsyncRuntime> runtime, FakeShellOptions options);

    FakeShellOptions options_;
    std::shared_ptr<Model> model_;
    SetupHook setup_;
    MenuEventHandler on_menu_event_;
    WindowEventHandler on_window_event_;
    ShortcutHandler on_shortcut_;
};
