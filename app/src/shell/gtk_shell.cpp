// The GTK implementation of the window shell: the main loop, the hidden windows, the plug-ins.

#include "shell/gtk_shell.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>

#include "diagnostics.h"
#include "shell/gtk_internal.h"

namespace gtk_shell {

namespace {
// Set once the GTK loop has returned: the main thread is cleaning up for the exit, and work
// still queued or posted later is dropped rather than run on whichever thread gets to it.
std::atomic<bool> loop_ended{false};
}  // namespace

void invoke_on_main(std::function<void()> work) {
    if (loop_ended.load()) return;
    // Only the loop's thread owns the default context while the loop runs.
    if (g_main_context_is_owner(nullptr)) {
        work();
        return;
    }
    // Always queued, never run here: g_main_context_invoke would run the work on this thread
    // whenever the context is free, as it is before the loop starts and after it ends.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            if (!loop_ended.load()) (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void end_main_loop_work() { loop_ended.store(true); }

namespace {

// How long after the start a tray has to show the icon: hosts register with the watcher, and the
// indicator with them, within a moment of their start.
constexpr guint kTrayLookDelaySeconds = 3;

class GtkShellWindow final : public ShellWindow {
  public:
    GtkShellWindow(GtkWidget* widget, std::string label)
        : widget_(widget), label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    std::expected<void, ShellError> hide() override {
        GtkWidget* widget = widget_;
        invoke_on_main([widget] { gtk_widget_hide(widget); });
        return {};
    }
    GtkWidget* widget() const { return widget_; }

  private:
    GtkWidget* widget_;  // owned by GTK's list of toplevels for the life of the program
    std::string label_;
};

class GtkShell final : public WindowShell {
  public:
    GtkShell(ShellConfig config, std::shared_ptr<AsyncRuntime> runtime)
        : WindowShell(std::move(config), std::move(runtime)),
          trays_([this](const std::string& id) { menu_event(id); }) {}

    std::expected<void, ShellError> build(ShellBuilder& builder) {
        if (auto applied = apply(builder); !applied) return applied;
        setup_ = std::move(builder.setup);
        on_menu_event_ = std::move(builder.on_menu_event);
        on_window_event_ = std::move(builder.on_window_event);
        for (const auto& window : config().windows) create_window(window);
        return {};
    }

    /// Runs the loop with the setup hook as its first work; the exit status once it ends.
    int run_loop() {
        // The session bus the tray and the notifications share, there before the setup hook
        // builds the tray: the tray item is exported on it and registered through it. Kept to
        // flush it at the end.
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        trays_.use_bus(bus_);
        g_idle_add(
            [](gpointer data) -> gboolean {
                static_cast<GtkShell*>(data)->run_setup();
                return G_SOURCE_REMOVE;
            },
            this);
        gtk_main();
        end_main_loop_work();
        // The process ends at once: what is still queued on the bus would be lost, such as the
        // menu's reply to the click on "Salir" (its caller would see the helper drop off the bus
        // without an answer).
        if (bus_ != nullptr) g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
        trays_.remove_icon_files();
        if (setup_error_) {
            print_diagnostic("Failed to setup app: " + setup_error_->text());
            return 1;
        }
        return exit_code_.load();
    }

    void set_accessory_policy() override {
        for (auto& [label, window] : windows_) {
            gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window->widget()), TRUE);
            gtk_window_set_skip_pager_hint(GTK_WINDOW(window->widget()), TRUE);
        }
    }

    std::shared_ptr<ShellWindow> get_window(std::string_view label) override {
        auto found = windows_.find(label);
        return found == windows_.end() ? nullptr : found->second;
    }

    std::expected<std::shared_ptr<MenuItem>, ShellError> create_menu_item(
        MenuItemSpec spec) override {
        return trays_.create_menu_item(std::move(spec));
    }

    std::expected<std::shared_ptr<TrayIcon>, ShellError> create_tray(TraySpec spec) override {
        auto tray = trays_.create_tray(std::move(spec));
        if (tray) tray_created_ = true;
        return tray;
    }

    void notify(std::string title, std::string body) override {
        if (notifier_) notifier_->show(std::move(title), std::move(body));
    }

    void exit(int code) override {
        exit_code_.store(code);
        invoke_on_main([] { gtk_main_quit(); });
    }

  protected:
    std::expected<void, ShellError> register_platform_plugin(ShellPlugin& plugin) override {
        if (std::holds_alternative<NotificationPlugin>(plugin)) {
            notifier_.emplace(config().product_name);
            return {};
        }
        if (auto* shortcuts = std::get_if<GlobalShortcutPlugin>(&plugin)) {
            auto handler = shortcuts->handler;
            auto on_key = [this, handler](const Shortcut& shortcut, ShortcutState state) {
                if (handler) handler(*this, shortcut, state);
            };
            if (wayland_session()) {
                // Xwayland passes grabbed keys only while its own windows have the focus.
                portal_.emplace(
                    shortcuts->shortcuts, shortcuts->description,
                    PortalShortcuts::Application{config().identifier, config().product_name},
                    std::move(on_key), [this](ShortcutFailure failure) {
                        report_shortcut_failure(std::move(failure));
                    });
                return {};
            }
            grabber_.emplace(shortcuts->shortcuts, std::move(on_key));
            auto grabbed = grabber_->grab();
            if (!grabbed) grabber_.reset();
            return grabbed;
        }
        return {};
    }

    std::expected<XdgAutostart, ShellError> make_autostart(const AutostartPlugin& plugin) override {
        auto entry = XdgAutostart::entry_path_for(config().product_name);
        if (!entry) return std::unexpected(entry.error());
        auto executable = current_executable();
        if (!executable) return std::unexpected(executable.error());
        return XdgAutostart(std::move(*entry), config().product_name, std::move(*executable),
                            plugin.arguments);
    }

  private:
    void create_window(const WindowConfig& config) {
        GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(widget), config.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(widget), config.width, config.height);
        auto window = std::make_shared<GtkShellWindow>(widget, config.label);
        windows_.emplace(config.label, window);
        g_signal_connect(widget, "delete-event", G_CALLBACK(&GtkShell::delete_event), this);
        if (config.visible) gtk_widget_show(widget);
    }

    static gboolean delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        for (auto& [label, window] : self->windows_) {
            if (window->widget() != widget) continue;
            WindowEvent event{WindowEvent::Kind::CloseRequested};
            if (self->on_window_event_) self->on_window_event_(*window, event);
            return event.close_prevented ? TRUE : FALSE;
        }
        return FALSE;
    }

    void run_setup() {
        if (!setup_) return;
        if (auto result = setup_(*this); !result) {
            setup_error_ = result.error();
            gtk_main_quit();
            return;
        }
        setup_done();
        if (portal_) portal_->start();
        if (tray_created_) {
            g_timeout_add_seconds(
                kTrayLookDelaySeconds,
                [](gpointer data) -> gboolean {
                    auto* self = static_cast<GtkShell*>(data);
                    look_for_tray([self](bool shown) {
                        if (!shown) self->report_tray_not_shown();
                    });
                    return G_SOURCE_REMOVE;
                },
                this);
        }
    }

    void menu_event(const std::string& id) {
        if (on_menu_event_) on_menu_event_(*this, MenuEvent{id});
    }

    TrayFactory trays_;
    GDBusConnection* bus_ = nullptr;  // none when the session has no bus
    std::optional<Notifier> notifier_;
    std::optional<ShortcutGrabber> grabber_;
    std::optional<PortalShortcuts> portal_;
    bool tray_created_ = false;
    std::map<std::string, std::shared_ptr<GtkShellWindow>, std::less<>> windows_;
    SetupHook setup_;
    MenuEventHandler on_menu_event_;
    WindowEventHandler on_window_event_;
    std::optional<ShellError> setup_error_;
    std::atomic<int> exit_code_{0};
};

}  // namespace
}  // namespace gtk_shell

std::expected<int, ShellError> run_gtk_shell(ShellConfig config, ShellBuilder builder,
                                             std::shared_ptr<AsyncRuntime> runtime) {
    gdk_set_allowed_backends("x11");
    g_set_prgname(config.main_binary_name.c_str());
    g_set_application_name(config.product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(ShellError("failed to open the X display (is DISPLAY set?)"));
    }
    // The shell lives until the process ends: its run time may still be waiting on a capture
    // child when the loop ends, and the process exits without joining those threads. It is held
    // here, never destroyed, so that it stays reachable rather than lost.
    static gtk_shell::GtkShell* shell = nullptr;
    shell = new gtk_shell::GtkShell(std::move(config), std::move(runtime));
    if (auto built = shell->build(builder); !built) return std::unexpected(built.error());
    return shell->run_loop();
}
