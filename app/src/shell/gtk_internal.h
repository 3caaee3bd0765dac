#pragma once

// Pieces of the GTK shell shared between its files. Only gtk_*.cpp include this.

#include <gtk/gtk.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace gtk_shell {

/// Runs `work` on the GTK main thread: at once when called there while the loop runs, else
/// queued to its loop. Once the loop has ended the work is dropped.
void invoke_on_main(std::function<void()> work);
/// Marks the end of the GTK loop: work queued or posted from then on never runs.
void end_main_loop_work();

/// Shows notifications on a thread of its own: a hanging notification daemon can block a show
/// for 25 s, which must never stall the GTK thread or the caller. Failures are dropped.
class Notifier {
  public:
    explicit Notifier(const std::string& app_name);
    ~Notifier();
    void show(std::string title, std::string body);

  private:
    void loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::pair<std::string, std::string>> queue_;
    bool stopping_ = false;
    std::thread thread_;
};

/// Grabs shortcuts on the X root window and reports their key events on the GTK thread.
class ShortcutGrabber {
  public:
    using Callback = std::function<void(const Shortcut&, ShortcutState)>;
    ShortcutGrabber(std::vector<Shortcut> shortcuts, Callback callback);
    ~ShortcutGrabber();
    /// Grabs every shortcut, or none: a grab the X server refuses is an error with its cause.
    std::expected<void, ShellError> grab();

  private:
    static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);

    struct Grab {
        Shortcut shortcut;
        unsigned keycode = 0;
        unsigned modifiers = 0;
    };
    /// A grabbed key that is down, and the grab its press matched.
    struct HeldKey {
        unsigned keycode = 0;
        std::size_t grab = 0;
    };
    std::vector<Shortcut> shortcuts_;
    Callback callback_;
    std::vector<Grab> grabs_;
    std::vector<HeldKey> held_;
    unsigned ignored_modifiers_ = 0;  // CapsLock and NumLock
    bool detectable_repeat_ = false;
    bool filtering_ = false;
};

/// Whether the desktop session is a Wayland one (the X display then is Xwayland's).
bool wayland_session();

/// Binds shortcuts through the desktop portal's GlobalShortcuts interface and reports their
/// activations as key events on the GTK thread. Lives as long as the program.
class PortalShortcuts {
  public:
    using Callback = ShortcutGrabber::Callback;
    using FailureCallback = std::function<void(ShortcutFailure)>;
    /// The program as the desktop knows it: its application id and its name.
    struct Application {
        std::string id;
        std::string name;
    };
    PortalShortcuts(std::vector<Shortcut> shortcuts, std::string description,
                    Application application, Callback on_key, FailureCallback on_failure);
    /// Asks for a session and the binding (GTK thread, loop running); the answers and every
    /// failure arrive on the GTK thread, the desktop's dialog may take as long as the user does.
    void start();

  private:
    enum class ResponseStep { Session, Bind };

    void fail(ShortcutFailure::Cause cause, std::string text);
    std::string request_path(const char* token) const;
    void look_for_registry();
    void register_application();
    void call_register();
    void look_for_interface();
    void await_response(const std::string& path, ResponseStep step);
    void stop_awaiting_response();
    void call_with_request(const char* method, GVariant* parameters, const char* token,
                           ResponseStep step);
    void create_session();
    void session_created(guint32 response, GVariant* results);
    void shortcuts_bound(guint32 response, GVariant* results);
    void key_event(std::string_view signal, GVariant* parameters);

    std::vector<Shortcut> shortcuts_;
    std::string description_;
    Application application_;
    Callback on_key_;
    FailureCallback on_failure_;
    GDBusConnection* bus_ = nullptr;
    std::string registration_problem_;  // why the portal may not know the application id
    int register_attempts_ = 0;
    guint response_subscription_ = 0;
    ResponseStep response_step_ = ResponseStep::Session;
    std::string response_path_;
    std::string session_;
    std::vector<guint> key_subscriptions_;
};

/// A shortcut in the XDG shortcuts format that the portal takes ("CTRL+SHIFT+ALT+r").
std::string xdg_trigger(const Shortcut& shortcut);

/// Whether a tray of the desktop shows tray icons: a StatusNotifierItem host registered with the
/// watcher on the session bus, or an XEmbed tray on the X screen. Answers on the GTK thread.
void look_for_tray(std::function<void(bool shown)> done);

/// The lock modifiers a grab is repeated with, so that CapsLock and NumLock do not hide it: none,
/// CapsLock and, when NumLock has a modifier of its own, NumLock and both.
std::vector<unsigned> lock_mask_variants(unsigned num_lock);

/// Keyval and GDK modifiers of a shortcut (for menu accelerators and grabs).
bool shortcut_keyval(const Shortcut& shortcut, guint& keyval, GdkModifierType& modifiers);

/// Creates the tray's menu items and the AppIndicator.
class TrayFactory {
  public:
    using MenuCallback = std::function<void(const std::string& id)>;
    explicit TrayFactory(MenuCallback on_activate);
    ~TrayFactory();
    /// The session bus the tray item is exported on (none when the session has no bus); set
    /// before the first tray is created.
    void use_bus(GDBusConnection* bus) { bus_ = bus; }
    std::expected<std::shared_ptr<MenuItem>, ShellError> create_menu_item(MenuItemSpec spec);
    std::expected<std::shared_ptr<TrayIcon>, ShellError> create_tray(TraySpec spec);
    /// Removes the icon files written for the tray.
    void remove_icon_files();

  private:
    MenuCallback on_activate_;
    GDBusConnection* bus_ = nullptr;
    std::size_t next_id_ = 0;
    std::filesystem::path icon_dir_;
    GtkAccelGroup* accel_group_ = nullptr;
};

}  // namespace gtk_shell
