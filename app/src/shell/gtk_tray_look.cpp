// Whether any tray of the desktop shows tray icons. Stock GNOME, for one, shows neither kind
// unless an extension adds them, and the helper then has no menu at all.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <memory>

#include "shell/gtk_internal.h"

namespace gtk_shell {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

using Done = std::function<void(bool shown)>;

/// An XEmbed tray owns the system-tray selection of the default screen.
bool xembed_tray_present() {
    GdkDisplay* gdk_display = gdk_display_get_default();
    if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display)) return false;
    Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != 0;
}

void ask_watcher(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    bool host = false;
    if (reply != nullptr) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    (*done)(host);
}

}  // namespace

void look_for_tray(Done done) {
    if (xembed_tray_present()) {
        done(true);
        return;
    }
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* done = static_cast<Done*>(data);
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (bus == nullptr) {
                (*done)(false);
                delete done;
                return;
            }
            // Only a watcher that runs counts; starting one would start no panel with it.
            g_dbus_connection_call(
                bus, kWatcher, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, ask_watcher,
                done);
            g_object_unref(bus);
        },
        new Done(std::move(done)));
}

}  // namespace gtk_shell
