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
    std::expected<std::shared_ptr<MenuItem>, ShellError> create_menu_item(MenuItemSpec spec);
    std::expected<std::shared_ptr<TrayIcon>, ShellError> create_tray(TraySpec spec);
    /// Removes the icon files written for the tray.
    void remove_icon_files();

  private:
    MenuCallback on_activate_;
    std::size_t next_id_ = 0;
    std::filesystem::path icon_dir_;
    GtkAccelGroup* accel_group_ = nullptr;
};

}  // namespace gtk_shell
