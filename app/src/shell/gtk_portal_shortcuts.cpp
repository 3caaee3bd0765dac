// The global shortcuts of a Wayland session, through the desktop portal's GlobalShortcuts
// interface: a session, one binding for all the shortcuts, and its Activated and Deactivated
// signals as the key events. Xwayland would pass a grabbed key only while one of its own windows
// has the focus, so in a Wayland session the portal is the only way.

#include <algorithm>
#include <cstdlib>

#include "shell/gtk_internal.h"

namespace gtk_shell {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// One session per program: fixed tokens are unique on the connection.
constexpr const char* kSessionRequestToken = "nuvelta_helper_session";
constexpr const char* kSessionToken = "nuvelta_helper";
constexpr const char* kBindRequestToken = "nuvelta_helper_bind";

/// The text of a D-Bus error, without GDBus's own prefix.
std::string error_text(GError* error) {
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    return error->message;
}

/// Whether a failed call never reached a portal: the bus has none and cannot start one.
bool portal_missing(const GError* error) {
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

}  // namespace

bool wayland_session() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (display != nullptr && *display != '\0') ||
           (type != nullptr && std::string_view(type) == "wayland");
}

PortalShortcuts::PortalShortcuts(std::vector<Shortcut> shortcuts, std::string description,
                                 Callback on_key, FailureCallback on_failure)
    : shortcuts_(std::move(shortcuts)),
      description_(std::move(description)),
      on_key_(std::move(on_key)),
      on_failure_(std::move(on_failure)) {}

void PortalShortcuts::start() {
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<PortalShortcuts*>(data);
            GError* error = nullptr;
            self->bus_ = g_bus_get_finish(result, &error);
            if (self->bus_ == nullptr) {
                self->fail(ShortcutFailure::Cause::NoPortal,
                           "the Wayland session has no desktop portal: " + error_text(error));
                g_clear_error(&error);
                return;
            }
            self->look_for_interface();
        },
        this);
}

void PortalShortcuts::fail(ShortcutFailure::Cause cause, std::string text) {
    if (on_failure_) on_failure_(ShortcutFailure{cause, ShellError(std::move(text))});
}

std::string PortalShortcuts::request_path(const char* token) const {
    // The portal names a request after the caller's unique name and its token.
    std::string sender = g_dbus_connection_get_unique_name(bus_) + 1;
    std::ranges::replace(sender, '.', '_');
    return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

void PortalShortcuts::look_for_interface() {
    // Its version property answers only where the portal offers the interface. The call may start
    // the portal, as the bus starts services on demand.
    g_dbus_connection_call(
        bus_, kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<PortalShortcuts*>(data);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            if (reply == nullptr) {
                const bool missing = portal_missing(error);
                const std::string text = error_text(error);
                g_clear_error(&error);
                if (missing) {
                    self->fail(ShortcutFailure::Cause::NoPortal,
                               "the Wayland session has no desktop portal: " + text);
                } else {
                    self->fail(ShortcutFailure::Cause::PortalWithoutShortcuts,
                               "the desktop portal offers no global shortcuts: " + text);
                }
                return;
            }
            g_variant_unref(reply);
            self->create_session();
        },
        this);
}

void PortalShortcuts::stop_awaiting_response() {
    if (response_subscription_ == 0) return;
    g_dbus_connection_signal_unsubscribe(bus_, response_subscription_);
    response_subscription_ = 0;
}

void PortalShortcuts::await_response(const std::string& path, ResponseStep step) {
    stop_awaiting_response();
    response_step_ = step;
    response_path_ = path;
    response_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, kPortal, kRequestInterface, "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            auto* self = static_cast<PortalShortcuts*>(data);
            if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
            guint32 response = 2;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &response, &results);
            self->stop_awaiting_response();
            if (self->response_step_ == ResponseStep::Session) {
                self->session_created(response, results);
            } else {
                self->shortcuts_bound(response, results);
            }
            g_variant_unref(results);
        },
        this, nullptr);
}

/// Calls a portal method whose answer comes as the Response of a request object; `step` takes
/// that answer. The request's path is known before the call, so no answer can pass unseen.
void PortalShortcuts::call_with_request(const char* method, GVariant* parameters, const char* token,
                                        ResponseStep step) {
    await_response(request_path(token), step);
    g_dbus_connection_call(
        bus_, kPortal, kPortalPath, kShortcutsInterface, method, parameters, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<PortalShortcuts*>(data);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            if (reply == nullptr) {
                self->stop_awaiting_response();
                self->fail(ShortcutFailure::Cause::NotBound,
                           "the desktop portal refused the request: " + error_text(error));
                g_clear_error(&error);
                return;
            }
            const gchar* handle = nullptr;
            g_variant_get(reply, "(&o)", &handle);
            // A portal older than the naming rule answers on a path of its own.
            if (self->response_subscription_ != 0 && self->response_path_ != handle) {
                self->await_response(handle, self->response_step_);
            }
            g_variant_unref(reply);
        },
        this);
}

void PortalShortcuts::create_session() {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(kSessionRequestToken));
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(kSessionToken));
    call_with_request("CreateSession", g_variant_new("(a{sv})", &options), kSessionRequestToken,
                      ResponseStep::Session);
}

void PortalShortcuts::session_created(guint32 response, GVariant* results) {
    if (response != 0) {
        fail(ShortcutFailure::Cause::NotBound,
             "the desktop portal refused a shortcuts session (response " +
                 std::to_string(response) + ")");
        return;
    }
    // An object path by the interface's documentation, a string from some portals.
    GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
    if (handle == nullptr || (!g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH) &&
                              !g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING))) {
        if (handle != nullptr) g_variant_unref(handle);
        fail(ShortcutFailure::Cause::NotBound, "the desktop portal gave no shortcuts session");
        return;
    }
    session_ = g_variant_get_string(handle, nullptr);
    g_variant_unref(handle);

    // Listening before the binding: a press right after it is not lost.
    const auto on_signal = [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* signal, GVariant* parameters, gpointer data) {
        static_cast<PortalShortcuts*>(data)->key_event(signal, parameters);
    };
    for (const char* signal : {"Activated", "Deactivated"}) {
        key_subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            bus_, kPortal, kShortcutsInterface, signal, kPortalPath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr));
    }

    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    for (const Shortcut& shortcut : shortcuts_) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&properties, "{sv}", "description",
                              g_variant_new_string(description_.c_str()));
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                              g_variant_new_string(xdg_trigger(shortcut).c_str()));
        g_variant_builder_add(&list, "(sa{sv})", shortcut.text.c_str(), &properties);
    }
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token",
                          g_variant_new_string(kBindRequestToken));
    call_with_request("BindShortcuts",
                      g_variant_new("(oa(sa{sv})sa{sv})", session_.c_str(), &list, "", &options),
                      kBindRequestToken, ResponseStep::Bind);
}

void PortalShortcuts::shortcuts_bound(guint32 response, GVariant* results) {
    if (response == 1) {
        fail(ShortcutFailure::Cause::NotBound, "the desktop did not bind it (the user cancelled)");
        return;
    }
    if (response != 0) {
        fail(ShortcutFailure::Cause::NotBound,
             "the desktop did not bind it (response " + std::to_string(response) + ")");
        return;
    }
    // What the desktop bound, under whatever trigger: a shortcut it lists with no trigger, or
    // leaves out, is not bound.
    GVariant* listed = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    if (listed != nullptr) {
        GVariantIter iter;
        g_variant_iter_init(&iter, listed);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
            const gchar* trigger = nullptr;
            const bool has_trigger =
                !g_variant_lookup(properties, "trigger_description", "&s", &trigger) ||
                *trigger != '\0';
            const auto found = std::ranges::find(shortcuts_, std::string_view(id), &Shortcut::text);
            if (has_trigger && found != shortcuts_.end()) bound_.push_back(found->text);
            g_variant_unref(properties);
        }
        g_variant_unref(listed);
    }
    if (bound_.empty()) {
        fail(ShortcutFailure::Cause::NotBound, "the desktop bound no trigger for it");
    }
}

void PortalShortcuts::key_event(std::string_view signal, GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    if (session_ != session || std::ranges::find(bound_, std::string_view(id)) == bound_.end()) {
        return;
    }
    const auto shortcut = std::ranges::find(shortcuts_, std::string_view(id), &Shortcut::text);
    if (on_key_) {
        on_key_(*shortcut,
                signal == "Activated" ? ShortcutState::Pressed : ShortcutState::Released);
    }
}

}  // namespace gtk_shell
