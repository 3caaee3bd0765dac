#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/shell.h"

/// The built-in global shortcut, shown in the menu and used as the recording item's accelerator.
inline constexpr std::string_view kHelperShortcut = "CommandOrControl+Shift+Alt+R";
inline constexpr std::string_view kTrayId = "nuvelta-helper";

/// The handle on the tray; copies refer to the same menu items and tray icon.
struct HelperTray {
    std::shared_ptr<MenuItem> status_item;
    std::shared_ptr<MenuItem> shortcut_item;
    std::shared_ptr<MenuItem> pairing_item;
    std::shared_ptr<MenuItem> inbox_item;
    std::shared_ptr<MenuItem> recording_item;
    std::shared_ptr<MenuItem> autostart_item;
    std::shared_ptr<TrayIcon> tray;

    HelperTray clone() const { return *this; }
};

/// What the tray shows, compared field by field.
struct TraySnapshot {
    std::uint64_t pending_pairings = 0;
    std::uint64_t pending_recordings = 0;
    bool connected = false;
    bool recording = false;
    bool autostart = false;

    bool operator==(const TraySnapshot&) const = default;
};

/// Creates the eight-entry menu and the tray icon; the check item shows `autostart`.
std::expected<HelperTray, ShellError> build_tray(WindowShell& app, bool autostart);
/// Writes the snapshot into the tray in seven steps; the first failure ends it.
std::expected<void, ShellError> refresh_tray(const HelperTray& tray, const TraySnapshot& snapshot);
/// The 18x18 tray image: a beige disc with a dark-brown "N".
RgbaImage default_tray_icon();
std::string inbox_status_label(std::uint64_t pending_recordings);
std::string pairing_action_label(std::uint64_t pending_pairings);
/// One desktop notification; returns at once, and a failure is dropped.
void show_helper_notification(WindowShell& app, std::string_view title, std::string_view body);

/// What the tray is to show now, given whether start at login is on.
using TraySnapshotSource = std::function<TraySnapshot(bool autostart)>;
/// Starts the loop that refreshes the tray every 500 ms when the snapshot changed, and tells the
/// user when more pairing requests wait than before.
void spawn_tray_sync(WindowShell& app, HelperTray tray, TraySnapshotSource snapshot);

/// Start at login as a flag: only the answer enabled counts as on.
bool autostart_flag(const WindowShell& app);
