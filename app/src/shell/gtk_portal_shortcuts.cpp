// The global shortcuts of a Wayland session, through the desktop portal's GlobalShortcuts
// interface: a session, one binding for all the shortcuts, and its Activated and Deactivated
// signals as the key events. Xwayland would pass a grabbed key only while one of its own windows
// has the focus, so in a Wayland session the portal is the only way. A portal with the host
// Registry first learns the program's application id (GNOME binds nothing for an application it
// does not know), and a combination the desktop's own keybindings hold is said.

#include <algorithm>
#include <array>
#include <cstdlib>

#include "environment.h"
#include "shell/autostart.h"
#include "shell/gtk_internal.h"
#include "text.h"

namespace gtk_shell {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kRegistryInterface = "org.freedesktop.host.portal.Registry";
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

/// Whether the accelerator text names the shortcut's combination, in GTK's form
/// ("<Ctrl><Shift><Alt>R") or joined by '+' ("Shift+Ctrl+Alt+R"), alone or as the last word of a
/// description (GNOME's "Press <Shift><Control><Alt>r").
bool names_combination(const Shortcut& shortcut, std::string_view text) {
    guint keyval = 0;
    GdkModifierType modifiers{};
    if (!shortcut_keyval(shortcut, keyval, modifiers)) return false;
    constexpr unsigned kModifiers =
        GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK;
    const auto names = [&](const std::string& accelerator) {
        guint other_keyval = 0;
        GdkModifierType other_modifiers{};
        gtk_accelerator_parse(accelerator.c_str(), &other_keyval, &other_modifiers);
        if (other_keyval != 0) {
            return gdk_keyval_to_lower(other_keyval) == gdk_keyval_to_lower(keyval) &&
                   (other_modifiers & kModifiers) == (modifiers & kModifiers);
        }
        const auto parsed = parse_shortcut(accelerator);
        return parsed && parsed->key == shortcut.key && parsed->modifiers == shortcut.modifiers;
    };
    if (names(std::string(text))) return true;
    const std::size_t space = text.find_last_of(' ');
    return space != std::string_view::npos && names(std::string(text.substr(space + 1)));
}

/// Whether the session's desktop is GNOME, whose keybindings its settings hold.
bool gnome_desktop() {
    const auto desktops = environment_value("XDG_CURRENT_DESKTOP");
    if (!desktops) return false;
    std::size_t start = 0;
    while (start <= desktops->size()) {
        const std::size_t colon = std::min(desktops->find(':', start), desktops->size());
        if (ascii_iequals(std::string_view(*desktops).substr(start, colon - start), "GNOME")) {
            return true;
        }
        start = colon + 1;
    }
    return false;
}

/// The desktop's own keybinding that holds the shortcut's combination ("<schema> <key>"), read
/// from GNOME's settings where their schemas are installed; empty when none does.
std::string desktop_keybinding_holding(const Shortcut& shortcut) {
    static constexpr std::array kSchemas{
        "org.gnome.shell.keybindings",
        "org.gnome.mutter.keybindings",
        "org.gnome.desktop.wm.keybindings",
        "org.gnome.settings-daemon.plugins.media-keys",
    };
    if (!gnome_desktop()) return {};
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) return {};
    std::string holder;
    for (const char* id : kSchemas) {
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
        if (schema == nullptr) continue;
        GSettings* settings = g_settings_new_full(schema, nullptr, nullptr);
        gchar** keys = g_settings_schema_list_keys(schema);
        for (gchar** key = keys; *key != nullptr && holder.empty(); ++key) {
            GSettingsSchemaKey* about = g_settings_schema_get_key(schema, *key);
            const bool list = g_variant_type_equal(g_settings_schema_key_get_value_type(about),
                                                   G_VARIANT_TYPE_STRING_ARRAY);
            g_settings_schema_key_unref(about);
            if (!list) continue;
            gchar** accelerators = g_settings_get_strv(settings, *key);
            for (gchar** accelerator = accelerators; *accelerator != nullptr; ++accelerator) {
                if (names_combination(shortcut, *accelerator)) {
                    holder = std::string(id) + " " + *key;
                    break;
                }
            }
            g_strfreev(accelerators);
        }
        g_strfreev(keys);
        g_object_unref(settings);
        g_settings_schema_unref(schema);
        if (!holder.empty()) break;
    }
    return holder;
}

}  // namespace

bool wayland_session() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (display != nullptr && *display != '\0') ||
           (type != nullptr && std::string_view(type) == "wayland");
}

PortalShortcuts::PortalShortcuts(std::vector<Shortcut> shortcuts, std::string description,
                                 Application application, Callback on_key,
                                 FailureCallback on_failure)
    : shortcuts_(std::move(shortcuts)),
      description_(std::move(description)),
      application_(std::move(application)),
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
            self->look_for_registry();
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

void PortalShortcuts::look_for_registry() {
    // Read from the object's description: a call on a portal interface would tie the connection
    // to no application id before the Register.
    g_dbus_connection_call(
        bus_, kPortal, kPortalPath, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<PortalShortcuts*>(data);
            GVariant* reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
            bool registry = false;
            if (reply != nullptr) {
                const gchar* xml = nullptr;
                g_variant_get(reply, "(&s)", &xml);
                GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
                registry = node != nullptr &&
                           g_dbus_node_info_lookup_interface(node, kRegistryInterface) != nullptr;
                if (node != nullptr) g_dbus_node_info_unref(node);
                g_variant_unref(reply);
            }
            // A portal that cannot be reached is told apart by the next look.
            if (registry) {
                self->register_application();
            } else {
                self->look_for_interface();
            }
        },
        this);
}

void PortalShortcuts::register_application() {
    // The portal finds the id by its desktop entry, which names the program in the desktop's
    // dialog and settings. An installed program has its entry among the system's applications;
    // only a program run from its build folder writes one into the user's own.
    auto written = [&]() -> std::expected<void, ShellError> {
        if (installed_application_entry(application_.id)) return {};
        auto entry = application_entry_path_for(application_.id);
        if (!entry) return std::unexpected(entry.error());
        auto executable = current_executable();
        if (!executable) return std::unexpected(executable.error());
        return write_application_entry(*entry, application_.name, *executable);
    }();
    if (!written) registration_problem_ = written.error().text();
    call_register();
}

void PortalShortcuts::call_register() {
    g_dbus_connection_call(
        bus_, kPortal, kPortalPath, kRegistryInterface, "Register",
        g_variant_new("(s@a{sv})", application_.id.c_str(),
                      g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            auto* self = static_cast<PortalShortcuts*>(data);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
                self->look_for_interface();
                return;
            }
            const std::string cause = error_text(error);
            g_clear_error(&error);
            // The portal learns of a new entry from its watch of the applications folders, which
            // for a folder that did not exist before can take seconds: an entry just written is
            // asked about again for a while.
            constexpr int kAttempts = 10;
            if (cause.find("not found") != std::string::npos &&
                ++self->register_attempts_ < kAttempts) {
                g_timeout_add_seconds(
                    1,
                    [](gpointer data) {
                        static_cast<PortalShortcuts*>(data)->call_register();
                        return G_SOURCE_REMOVE;
                    },
                    self);
                return;
            }
            const std::string text = "the desktop portal did not take the application id " +
                                     self->application_.id + ": " + cause;
            self->registration_problem_ = self->registration_problem_.empty()
                                              ? text
                                              : self->registration_problem_ + "; " + text;
            self->look_for_interface();
        },
        this);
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
    // What the desktop bound, under whatever trigger and whatever the response: GNOME answers 2
    // with the list after the user added them. A shortcut it lists with no trigger, or leaves
    // out, is not bound.
    GVariant* listed = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
    bool any_bound = false;
    bool kept_by_desktop = false;
    std::string holder;
    if (listed != nullptr) {
        GVariantIter iter;
        g_variant_iter_init(&iter, listed);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
            const gchar* trigger = nullptr;
            const bool described =
                g_variant_lookup(properties, "trigger_description", "&s", &trigger);
            const auto found = std::ranges::find(shortcuts_, std::string_view(id), &Shortcut::text);
            if ((!described || *trigger != '\0') && found != shortcuts_.end()) {
                any_bound = true;
                // Under the combination asked for, the desktop's own keybinding may take the
                // presses first; the portal's answer is the same either way.
                if (holder.empty() && (!described || names_combination(*found, trigger))) {
                    holder = desktop_keybinding_holding(*found);
                    kept_by_desktop = !holder.empty();
                }
            }
            g_variant_unref(properties);
        }
        g_variant_unref(listed);
    }
    if (!any_bound) {
        std::string text;
        if (response == 1) {
            text = "the desktop did not bind it (the user cancelled)";
        } else if (listed != nullptr || response == 0) {
            text = "the desktop bound no trigger for it";
        } else {
            text = "the desktop did not bind it (response " + std::to_string(response) + ")";
        }
        if (!registration_problem_.empty()) text += "; " + registration_problem_;
        fail(ShortcutFailure::Cause::NotBound, std::move(text));
        return;
    }
    // Still bound: once the desktop's binding is changed, the presses come.
    if (kept_by_desktop) {
        fail(ShortcutFailure::Cause::KeptByDesktop,
             "the desktop keeps it for itself (" + holder + ")");
    }
}

void PortalShortcuts::key_event(std::string_view signal, GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    // Any shortcut asked for on this session counts, bound or not yet known to be: a busy desktop
    // may send the first press before the binding's answer has reached the helper, and it only
    // sends presses of what it bound.
    if (session_ != session) return;
    const auto shortcut = std::ranges::find(shortcuts_, std::string_view(id), &Shortcut::text);
    if (shortcut == shortcuts_.end()) return;
    if (on_key_) {
        on_key_(*shortcut,
                signal == "Activated" ? ShortcutState::Pressed : ShortcutState::Released);
    }
}

}  // namespace gtk_shell
