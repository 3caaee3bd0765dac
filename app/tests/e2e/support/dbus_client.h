#pragma once

#include <optional>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

/// One entry of an exported menu (com.canonical.dbusmenu), as GetLayout lists it.
struct ExportedMenuEntry {
    int id = 0;
    std::string label;
    bool enabled = true;
    std::string type;         // "separator" or empty
    std::string toggle_type;  // "checkmark" or empty
    int toggle_state = -1;
    bool has_shortcut = false;
};

/// A client on the session's bus.
class SessionBus {
  public:
    explicit SessionBus(const std::string& address);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    bool name_has_owner(const std::string& name);
    /// The process id of the connection with this unique name, as the bus knows it.
    std::optional<unsigned> process_of(const std::string& name);
    /// Whether the object at `path` of `owner` lists `interface` in its introspection.
    bool has_interface(const std::string& owner, const std::string& path,
                       const std::string& interface);
    /// Whether the connection exports a tray item (org.kde.StatusNotifierItem) at this path.
    bool exports_item(const std::string& owner, const std::string& item_path);
    /// The item's properties of org.kde.StatusNotifierItem as text (for messages).
    std::string item_property(const std::string& owner, const std::string& item_path,
                              const std::string& property);
    /// The top level of the exported menu.
    std::vector<ExportedMenuEntry> menu_layout(const std::string& owner,
                                               const std::string& menu_path);
    /// Sends the "clicked" event for one entry.
    void click(const std::string& owner, const std::string& menu_path, int id);

  private:
    GDBusConnection* connection_ = nullptr;
};
