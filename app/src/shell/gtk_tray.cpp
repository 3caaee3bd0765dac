// The tray on GTK: menu items and an AppIndicator (StatusNotifierItem, with the XEmbed tray as
// the library's own fallback when no watcher runs).

#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "shell/gtk_internal.h"

namespace gtk_shell {
namespace {

class GtkShellMenuItem final : public MenuItem,
                               public std::enable_shared_from_this<GtkShellMenuItem> {
  public:
    GtkShellMenuItem(GtkWidget* widget, std::string id, MenuItemKind kind, bool checked)
        : widget_(GTK_WIDGET(g_object_ref_sink(widget))),
          id_(std::move(id)),
          kind_(kind),
          checked_(checked) {}
    ~GtkShellMenuItem() override {
        // The last handle may be dropped on any thread; the widget goes on the GTK thread.
        GtkWidget* widget = widget_;
        invoke_on_main([widget] { g_object_unref(widget); });
    }

    const std::string& id() const override { return id_; }
    GtkWidget* widget() const { return widget_; }

    /// Connects "activate" to the menu callback (GTK thread, at creation).
    void connect(TrayFactory::MenuCallback on_activate) {
        on_activate_ = std::move(on_activate);
        handler_ =
            g_signal_connect(widget_, "activate", G_CALLBACK(&GtkShellMenuItem::activated), this);
    }

    std::expected<void, ShellError> set_text(std::string text) override {
        auto self = shared_from_this();
        invoke_on_main([self, text = std::move(text)] {
            gtk_menu_item_set_label(GTK_MENU_ITEM(self->widget_), text.c_str());
        });
        return {};
    }

    std::expected<void, ShellError> set_checked(bool checked) override {
        if (kind_ != MenuItemKind::Check) {
            return std::unexpected(ShellError("menu item " + id_ + " is not a check item"));
        }
        auto self = shared_from_this();
        invoke_on_main([self, checked] {
            self->checked_ = checked;
            self->show_checked();
        });
        return {};
    }

  private:
    /// Shows the check state the program set, without reporting it as a click.
    void show_checked() {
        g_signal_handler_block(widget_, handler_);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked_);
        g_signal_handler_unblock(widget_, handler_);
    }

    static void activated(GtkMenuItem*, gpointer data) {
        auto* self = static_cast<GtkShellMenuItem*>(data);
        // GTK has already flipped the check mark; the mark shows what the program sets, so the
        // click only reports the choice.
        if (self->kind_ == MenuItemKind::Check) self->show_checked();
        if (self->on_activate_) self->on_activate_(self->id_);
    }

    GtkWidget* widget_;
    std::string id_;
    MenuItemKind kind_;
    bool checked_;
    TrayFactory::MenuCallback on_activate_;
    gulong handler_ = 0;
};

class GtkShellTrayIcon final : public TrayIcon,
                               public std::enable_shared_from_this<GtkShellTrayIcon> {
  public:
    GtkShellTrayIcon(AppIndicator* indicator, GtkWidget* menu, std::string id,
                     std::vector<std::shared_ptr<MenuItem>> items)
        : indicator_(indicator), menu_(menu), id_(std::move(id)), items_(std::move(items)) {}
    // Lives as long as the program: the indicator and its menu are never torn down.

    const std::string& id() const override { return id_; }

    std::expected<void, ShellError> set_tooltip(std::string tooltip) override {
        // The indicator has no tooltip; its title is what hosts show in its place.
        auto self = shared_from_this();
        invoke_on_main([self, tooltip = std::move(tooltip)] {
            app_indicator_set_title(self->indicator_, tooltip.c_str());
        });
        return {};
    }

  private:
    AppIndicator* indicator_;
    GtkWidget* menu_;
    std::string id_;
    std::vector<std::shared_ptr<MenuItem>> items_;
};

std::expected<std::filesystem::path, ShellError> write_icon_png(const RgbaImage& image,
                                                                const std::filesystem::path& dir,
                                                                const std::string& name) {
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t{image.width} * image.height * 4) {
        return std::unexpected(ShellError("tray icon has no valid RGBA pixels"));
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4), nullptr, nullptr);
    const std::filesystem::path path = dir / (name + ".png");
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string text = "failed to write tray icon " + path.string() + ": " +
                           (error != nullptr ? error->message : "unknown error");
        g_clear_error(&error);
        return std::unexpected(ShellError(std::move(text)));
    }
    return path;
}

// Where no StatusNotifierItem host runs but an XEmbed tray does, the indicator falls back to a
// GtkStatusIcon. The library's own fallback renames that icon once GTK has shown it, so GTK drops
// and re-creates the icon's window while the tray is embedding it, and GDK then meets a map it
// never asked for ("gdk_window_thaw_toplevel_updates: assertion ... failed"). This indicator
// makes its icon whole at once instead. The program sets the icon and the status only before the
// fallback; the title still reaches the icon through the library.
struct HelperIndicator {
    AppIndicator parent;
};
struct HelperIndicatorClass {
    AppIndicatorClass parent_class;
};

// GtkStatusIcon is GTK's only face of the XEmbed tray.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void popup_indicator_menu(GtkStatusIcon* icon, guint button, guint32 time, gpointer indicator) {
    GtkMenu* menu = app_indicator_get_menu(APP_INDICATOR(indicator));
    if (menu == nullptr) return;
    gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

GtkStatusIcon* status_icon_fallback(AppIndicator* indicator) {
    GtkStatusIcon* icon = gtk_status_icon_new_from_file(app_indicator_get_icon(indicator));
    if (const gchar* title = app_indicator_get_title(indicator)) {
        gtk_status_icon_set_title(icon, title);
    }
    // A left click opens the menu as the right click does.
    g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* clicked, gpointer data) {
                         popup_indicator_menu(clicked, 1, gtk_get_current_event_time(), data);
                     }),
                     indicator);
    g_signal_connect(icon, "popup-menu", G_CALLBACK(&popup_indicator_menu), indicator);
    return icon;
}

#pragma GCC diagnostic pop

G_DEFINE_TYPE(HelperIndicator, helper_indicator, APP_INDICATOR_TYPE)

void helper_indicator_class_init(HelperIndicatorClass* klass) {
    APP_INDICATOR_CLASS(klass)->fallback = status_icon_fallback;
}

void helper_indicator_init(HelperIndicator*) {}

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Where the indicator exports its item: its id with every other character than a letter, a digit
// or '_' made '_'.
constexpr const char* kItemPathPrefix = "/org/ayatana/NotificationItem/";
// What GLib reports when the indicator meets the watcher before its own bus connection exists.
constexpr std::string_view kWatcherMetTooEarly =
    "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";
// How often, and how long, the keeper looks for the item on the bus before it registers it.
constexpr guint kExportLookMilliseconds = 100;
constexpr int kExportLooks = 600;

/// Keeps the tray item registered with the desktop's StatusNotifierWatcher: at the start, when a
/// watcher appears later and whenever it restarts.
///
/// The indicator starts to watch for the watcher before it has a bus connection of its own, and
/// its handler for the watcher's arrival uses that connection of its own rather than the one it
/// is handed. Both answers come through GLib's worker threads, so on a busy machine the watcher
/// can be seen first; no order of calls from outside the indicator rules that out. GLib then
/// reports the failed assertion above, the indicator never registers the item and the panel has
/// no icon until its watcher restarts. So each time a watcher appears, the keeper looks for the
/// item among the watcher's registered items and registers it itself when the indicator has not;
/// and it keeps that one report, made while the item is not yet on the bus, off standard error,
/// since the keeper mends what it tells of.
class TrayRegistration {
  public:
    TrayRegistration(GDBusConnection* bus, AppIndicator* indicator, std::string item_path)
        : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
          indicator_(indicator),
          item_path_(std::move(item_path)) {
        const gchar* unique = g_dbus_connection_get_unique_name(bus_);
        unique_name_ = unique != nullptr ? unique : "";
        early_report_handler_ =
            g_log_set_handler("GLib-GIO",
                              static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL |
                                                          G_LOG_FLAG_RECURSION),
                              &TrayRegistration::gio_critical, this);
        watch_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &TrayRegistration::appeared,
                                                &TrayRegistration::vanished, this, nullptr);
    }
    // Lives as long as the program, as the indicator does.

  private:
    static void appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
        auto* self = static_cast<TrayRegistration*>(data);
        self->watcher_ = owner;
        self->check();
    }

    static void vanished(GDBusConnection*, const gchar*, gpointer data) {
        static_cast<TrayRegistration*>(data)->watcher_.clear();
    }

    static void gio_critical(const gchar* domain, GLogLevelFlags level, const gchar* message,
                             gpointer data) {
        auto* self = static_cast<TrayRegistration*>(data);
        if (message != nullptr && message == kWatcherMetTooEarly && !self->exported_) {
            // The indicator missed the watcher: the keeper registers the item once it is on the
            // bus.
            g_idle_add(
                [](gpointer keeper) -> gboolean {
                    static_cast<TrayRegistration*>(keeper)->check();
                    return G_SOURCE_REMOVE;
                },
                self);
            return;
        }
        g_log_default_handler(domain, level, message, nullptr);
    }

    /// Registers the item with the watcher there is, unless it or the indicator already did.
    void check() {
        if (busy_) {
            // Once the call under way has its answer: a watcher may have come meanwhile.
            again_ = true;
            return;
        }
        if (watcher_.empty()) return;
        busy_ = true;
        again_ = false;
        if (!exported_) {
            look_for_item();
            return;
        }
        g_dbus_connection_call(
            bus_, watcher_.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kWatcher, "RegisteredStatusNotifierItems"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &TrayRegistration::items_listed, this);
    }

    /// Asks the item for its id through the bus: it answers once the indicator exported it.
    void look_for_item() {
        g_dbus_connection_call(
            bus_, unique_name_.c_str(), item_path_.c_str(), "org.freedesktop.DBus.Properties",
            "Get", g_variant_new("(ss)", kItemInterface, "Id"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &TrayRegistration::item_answered, this);
    }

    static void item_answered(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<TrayRegistration*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        self->busy_ = false;
        if (reply == nullptr) {
            if (self->again_) {
                self->check();
            } else if (++self->export_looks_ < kExportLooks) {
                g_timeout_add(
                    kExportLookMilliseconds,
                    [](gpointer keeper) -> gboolean {
                        static_cast<TrayRegistration*>(keeper)->check();
                        return G_SOURCE_REMOVE;
                    },
                    self);
            }
            return;
        }
        g_variant_unref(reply);
        // The indicator has its connection now: what GLib reports from here on is printed.
        self->exported_ = true;
        g_log_remove_handler("GLib-GIO", self->early_report_handler_);
        self->check();
    }

    static void items_listed(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<TrayRegistration*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        self->busy_ = false;
        if (self->again_) {
            if (reply != nullptr) g_variant_unref(reply);
            self->check();
            return;
        }
        if (reply == nullptr) return;  // the watcher went away: it is looked at when it is back
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        bool listed = false;
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
            const std::string item = self->unique_name_ + self->item_path_;
            GVariantIter iter;
            g_variant_iter_init(&iter, value);
            const gchar* entry = nullptr;
            while (g_variant_iter_next(&iter, "&s", &entry)) {
                if (entry == item || entry == self->unique_name_) listed = true;
            }
        }
        g_variant_unref(value);
        g_variant_unref(reply);
        gboolean connected = FALSE;
        g_object_get(self->indicator_, "connected", &connected, nullptr);
        // A connected indicator registers the item itself.
        if (listed || connected) return;
        g_dbus_connection_call(self->bus_, self->watcher_.c_str(), kWatcherPath, kWatcher,
                               "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->item_path_.c_str()), nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }

    GDBusConnection* bus_;
    AppIndicator* indicator_;
    std::string item_path_;
    std::string unique_name_;
    std::string watcher_;  // the watcher's unique name; empty while none runs
    guint watch_ = 0;
    guint early_report_handler_ = 0;
    std::atomic<bool> exported_{false};  // read by the report handler, on whichever thread logs
    bool busy_ = false;                  // a call to the item or the watcher is under way
    bool again_ = false;                 // and a look was asked for meanwhile
    int export_looks_ = 0;
};

// The one tray's keeper, for the life of the program.
TrayRegistration* tray_registration = nullptr;

std::string item_path_for(const std::string& id) {
    std::string path = kItemPathPrefix;
    for (const char c : id) {
        path += g_ascii_isalnum(c) || c == '_' ? c : '_';
    }
    return path;
}

}  // namespace

TrayFactory::TrayFactory(MenuCallback on_activate) : on_activate_(std::move(on_activate)) {}

TrayFactory::~TrayFactory() { remove_icon_files(); }

void TrayFactory::remove_icon_files() {
    if (icon_dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(icon_dir_, ignored);
    icon_dir_.clear();
}

std::expected<std::shared_ptr<MenuItem>, ShellError> TrayFactory::create_menu_item(
    MenuItemSpec spec) {
    std::string id = spec.id.value_or("gtk-menu-item-" + std::to_string(next_id_++));
    GtkWidget* widget = nullptr;
    switch (spec.kind) {
        case MenuItemKind::Item:
            widget = gtk_menu_item_new_with_label(spec.text.c_str());
            break;
        case MenuItemKind::Check:
            widget = gtk_check_menu_item_new_with_label(spec.text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), spec.checked);
            break;
        case MenuItemKind::Separator:
            widget = gtk_separator_menu_item_new();
            break;
    }
    gtk_widget_set_sensitive(widget, spec.enabled);
    if (spec.accelerator) {
        auto shortcut = parse_shortcut(*spec.accelerator);
        if (!shortcut) {
            g_object_ref_sink(widget);
            g_object_unref(widget);
            return std::unexpected(shortcut.error());
        }
        guint keyval = 0;
        GdkModifierType modifiers{};
        if (shortcut_keyval(*shortcut, keyval, modifiers)) {
            // Through an accelerator group, so the label shows it and the exported menu carries
            // it as the entry's shortcut.
            if (accel_group_ == nullptr) accel_group_ = gtk_accel_group_new();
            gtk_widget_add_accelerator(widget, "activate", accel_group_, keyval, modifiers,
                                       GTK_ACCEL_VISIBLE);
        }
    }
    gtk_widget_show(widget);
    auto item = std::make_shared<GtkShellMenuItem>(widget, std::move(id), spec.kind, spec.checked);
    if (spec.kind != MenuItemKind::Separator) item->connect(on_activate_);
    return item;
}

std::expected<std::shared_ptr<TrayIcon>, ShellError> TrayFactory::create_tray(TraySpec spec) {
    if (icon_dir_.empty()) {
        // A private directory for the icon file: the indicator takes its image by path.
        std::string pattern =
            (std::filesystem::path(g_get_user_runtime_dir()) / "nuvelta-helper-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            return std::unexpected(
                ShellError("failed to create the tray icon directory: " +
                           std::error_code(errno, std::generic_category()).message()));
        }
        icon_dir_ = pattern;
    }
    auto icon = write_icon_png(spec.icon, icon_dir_, spec.id);
    if (!icon) return std::unexpected(icon.error());

    GtkWidget* menu = gtk_menu_new();
    if (accel_group_ != nullptr) gtk_menu_set_accel_group(GTK_MENU(menu), accel_group_);
    for (const auto& item : spec.menu) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), static_cast<GtkShellMenuItem&>(*item).widget());
    }
    gtk_widget_show(menu);

    auto* indicator =
        APP_INDICATOR(g_object_new(helper_indicator_get_type(), "id", spec.id.c_str(), "category",
                                   "ApplicationStatus", "icon-name", icon->c_str(), nullptr));
    if (indicator == nullptr) {
        return std::unexpected(ShellError("failed to create the tray icon " + spec.id));
    }
    if (bus_ != nullptr && tray_registration == nullptr) {
        tray_registration = new TrayRegistration(bus_, indicator, item_path_for(spec.id));
    }
    app_indicator_set_icon_theme_path(indicator, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator, icon->c_str(), spec.tooltip.c_str());
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::make_shared<GtkShellTrayIcon>(indicator, menu, std::move(spec.id),
                                              std::move(spec.menu));
}

}  // namespace gtk_shell
