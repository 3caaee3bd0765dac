/*
 * Queries a D-Bus session bus over one GDBus connection that the constructor opens and the
 * destructor closes. The methods make blocking calls with a timeout of 5000 ms and unpack the
 * GVariant reply before releasing it. The yes-or-no queries and process_of turn a failed call into
 * a negative or empty answer, while item_property, menu_layout and click throw with the error's
 * text. The ids that menu_layout returns are the ones click sends back.
 */
#include "dbus_client.h"

#include <gio/gio.h>

#include <stdexcept>

namespace {

// Takes over the error: the message is copied before the GError is freed, so the caller must not
// touch its pointer afterwards. A null error gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace

SessionBus::SessionBus(const std::string& address) {
    GError* error = nullptr;
    // The client flag makes this end start the authentication handshake. The message-bus flag
    // makes GDBus send the initial Hello, without which the bus would refuse the later calls.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) throw std::runtime_error("session bus: " + take_error(error));
}

SessionBus::~SessionBus() {
    if (connection_ != nullptr) {
        // Closing first ends the connection even if something else still holds a reference. A
        // failure is ignored, since a destructor has no caller to report it to.
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

bool SessionBus::name_has_owner(const std::string& name) {
    // The expected type "(b)" makes GDBus fail the call when the reply has another shape, so the
    // unpacking below can rely on it. The argument tuple is a floating reference that the call
    // consumes, so it needs no unref.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A timeout or a lost connection also reads as "no owner".
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

std::optional<unsigned> SessionBus::process_of(const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // The bus answers with an error when nobody owns the name, so that case ends here too.
    if (reply == nullptr) return std::nullopt;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

bool SessionBus::has_interface(const std::string& owner, const std::string& path,
                               const std::string& interface) {
    GVariant* reply = g_dbus_connection_call_sync(connection_, owner.c_str(), path.c_str(),
                                                  "org.freedesktop.DBus.Introspectable",
                                                  "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    const gchar* xml = nullptr;
    // "&s" borrows the string from the reply instead of copying it, so the reply must outlive the
    // parsing of the XML.
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // XML that does not parse gives a null node and counts as not listed. The lookup covers the
    // interfaces of this object, not those of its child nodes.
    const bool listed =
        node != nullptr && g_dbus_node_info_lookup_interface(node, interface.c_str()) != nullptr;
    if (node != nullptr) g_dbus_node_info_unref(node);
    g_variant_unref(reply);
    return listed;
}

bool SessionBus::exports_item(const std::string& owner, const std::string& item_path) {
    // Reading the "Menu" property serves as the probe and its value is dropped. An item that
    // answers with an error for this property therefore counts as not exported.
    GVariant* menu = g_dbus_connection_call_sync(
        connection_, owner.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (menu == nullptr) return false;
    g_variant_unref(menu);
    return true;
}

std::string SessionBus::item_property(const std::string& owner, const std::string& item_path,
                                      const std::string& property) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, owner.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", property.c_str()),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) throw std::runtime_error("Get " + property + ": " + take_error(error));
    GVariant* value = nullptr;
    // Get wraps its result in a variant; this unpacks the inner value with a reference of its own,
    // released separately from the reply.
    g_variant_get(reply, "(v)", &value);
    // A string comes back bare, without quotes. Other types are printed in GVariant text form
    // without type prefixes, so a boolean becomes "true" or "false".
    std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(value, nullptr)
                           : g_variant_print(value, FALSE);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

std::vector<ExportedMenuEntry> SessionBus::menu_layout(const std::string& owner,
                                                       const std::string& menu_path) {
    GError* error = nullptr;
    const gchar* no_properties[] = {nullptr};
    // Parent id 0 is the root of the menu and depth -1 asks for all levels. The empty name list
    // requests every property rather than none.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, owner.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii^as)", 0, -1, no_properties), G_VARIANT_TYPE("(u(ia{sv}av))"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) throw std::runtime_error("GetLayout: " + take_error(error));
    // The reply is (revision, layout) and the layout is (id, properties, children), hence index 1
    // and then index 2.
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<ExportedMenuEntry> entries;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        // The children array is of type "av", so each child is boxed in a variant that has to be
        // opened before its tuple can be read.
        GVariant* child = g_variant_get_variant(boxed);
        ExportedMenuEntry entry;
        GVariant* properties = nullptr;
        // "@a{sv}" hands out the dictionary as a new reference, and the null pointer skips the
        // entry's own children, which keeps the result to the top level.
        g_variant_get(child, "(i@a{sv}av)", &entry.id, &properties, nullptr);
        GVariantDict dict;
        g_variant_dict_init(&dict, properties);
        const gchar* text = nullptr;
        // A lookup fails when the key is absent or has another type, and the entry then keeps its
        // default: without "enabled" it stays true, without "toggle-state" it stays -1. Strings
        // are borrowed, so they are copied into the entry before the dictionary is cleared.
        if (g_variant_dict_lookup(&dict, "label", "&s", &text)) entry.label = text;
        gboolean enabled = TRUE;
        if (g_variant_dict_lookup(&dict, "enabled", "b", &enabled)) entry.enabled = enabled;
        if (g_variant_dict_lookup(&dict, "type", "&s", &text)) entry.type = text;
        if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &text)) entry.toggle_type = text;
        gint32 state = -1;
        if (g_variant_dict_lookup(&dict, "toggle-state", "i", &state)) entry.toggle_state = state;
        // Only the presence of a shortcut is recorded, not its keys.
        entry.has_shortcut = g_variant_dict_contains(&dict, "shortcut");
        g_variant_dict_clear(&dict);
        g_variant_unref(properties);
        g_variant_unref(child);
        g_variant_unref(boxed);
        entries.push_back(std::move(entry));
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
}

void SessionBus::click(const std::string& owner, const std::string& menu_path, int id) {
    GError* error = nullptr;
    // The arguments are the entry id, the event name, a data variant and a timestamp; 0 is passed
    // for the last two. No reply type is demanded, so any successful reply is accepted.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, owner.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply == nullptr) throw std::runtime_error("Event: " + take_error(error));
    g_variant_unref(reply);
}
