#pragma once

#include <chrono>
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
    /// The bus name that exports the tray item with this object path, once one does.
    std::optional<std::string> wait_for_item(const std::string& item_path,
                                             std::chrono::milliseconds timeout);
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
