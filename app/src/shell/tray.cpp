/*
 * Builds the helper's tray icon with its menu and keeps both in step with the program's state.
 * `build_tray` creates the entries with their idle texts and returns handles on those that change.
 * `spawn_tray_sync` then starts a loop that takes a snapshot, compares it with the last one and,
 * on a difference, rewrites the entries through `refresh_tray`. The label functions serve both
 * building and refreshing, so the texts agree.
 */
#include "shell/tray.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "os/runtime.h"

namespace {

constexpr std::string_view kInitialTooltip = "Nuvelta Helper";
constexpr std::string_view kTooltipPrefix = "Nuvelta Helper - ";
constexpr std::string_view kStatusPrefix = "Estado: ";
constexpr std::string_view kShortcutPrefix = "Atajo global: ";
constexpr std::string_view kStartRecording = "Iniciar grabacion";
constexpr std::string_view kStopRecording = "Detener grabacion";
constexpr std::string_view kPairingRequestTitle = "Solicitud de conexion recibida";
constexpr std::string_view kPairingRequestBody =
    "Aproba la conexion de Nuvelta desde el icono del helper en la barra superior.";
// The pause between two passes, so a change can take about half a second to show.
constexpr auto kTraySyncPeriod = std::chrono::milliseconds(500);

// Recording is tested first, so it wins over the connection: a recording helper without a
// connection still reads "Grabando".
std::string_view status_word(const TraySnapshot& snapshot) {
    if (snapshot.recording) return "Grabando";
    if (snapshot.connected) return "Listo";
    return "No conectado";
}

std::string shortcut_line() { return std::string(kShortcutPrefix) + std::string(kHelperShortcut); }

// The "N": two stems and the diagonal between them, inside columns 6 to 11 and rows 4 to 13.
bool glyph_pixel(int x, int y) {
    if (x < 6 || x > 11 || y < 4 || y > 13) return false;
    // The stems take columns 6, 7, 10 and 11, which leaves only columns 8 and 9 for the diagonal
    // to decide.
    if (x <= 7 || x >= 10) return true;
    // Adding 4 before dividing by 9 rounds to the nearest column. Row 4 gives 6 + 4/9 = 6, row 8
    // gives 6 + 20/9 = 8 and row 13 gives 6 + 40/9 = 10.
    const int diagonal = 6 + ((y - 4) * 4 + 4) / 9;  // from column 6 at the top to 10 at the bottom
    return x == diagonal || x == diagonal + 1;
}

}  // namespace

RgbaImage default_tray_icon() {
    constexpr int kSize = 18;
    constexpr std::array<std::uint8_t, 4> kDisc{0xE6, 0xD8, 0xC3, 0xFF};
    constexpr std::array<std::uint8_t, 4> kGlyph{0x46, 0x39, 0x2C, 0xFF};
    // Filled with zeros, so pixels the loop skips stay fully transparent.
    RgbaImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize * 4, 0)};
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // A disc of radius 8 around (8, 8) covers columns and rows 0 to 16; column and row 17
            // stay empty, since 9 * 9 = 81 is over 64.
            const bool in_disc = (x - 8) * (x - 8) + (y - 8) * (y - 8) <= 64;
            if (!in_disc) continue;
            const auto& colour = glyph_pixel(x, y) ? kGlyph : kDisc;
            // Rows lie one after another with 4 bytes a pixel: x = 3, y = 8 starts at byte (8 * 18
            // + 3) * 4 = 588.
            std::ranges::copy(colour, image.rgba.begin() + (y * kSize + x) * 4);
        }
    }
    return image;
}

std::string inbox_status_label(std::uint64_t pending_recordings) {
    if (pending_recordings == 0) return "Inbox local: vacio";
    if (pending_recordings == 1) return "Inbox local: 1 audio pendiente";
    return "Inbox local: " + std::to_string(pending_recordings) + " audios pendientes";
}

// Only the text follows the count. The entry is created enabled and `refresh_tray` does not change
// that, so it can be chosen at zero too.
std::string pairing_action_label(std::uint64_t pending_pairings) {
    if (pending_pairings == 0) return "Aprobar conexion pendiente";
    if (pending_pairings == 1) return "Aprobar 1 conexion pendiente";
    return "Aprobar " + std::to_string(pending_pairings) + " conexiones pendientes";
}

std::expected<HelperTray, ShellError> build_tray(WindowShell& app, bool autostart) {
    // The order here is the order in the menu, and the indices in the return below depend on it:
    // moving or inserting an entry means changing them too. Entries the user can choose carry a
    // fixed id, by which a menu event names them; the disabled status lines and the separator
    // leave theirs to the shell.
    const std::array<MenuItemSpec, 8> specs{{
        {MenuItemKind::Item, std::nullopt, "Estado: No conectado", false, false, std::nullopt},
        {MenuItemKind::Item, std::nullopt, shortcut_line(), false, false, std::nullopt},
        {MenuItemKind::Item, "approve_pairing", pairing_action_label(0), true, false, std::nullopt},
        {MenuItemKind::Item, std::nullopt, inbox_status_label(0), false, false, std::nullopt},
        {MenuItemKind::Item, "toggle_recording", std::string(kStartRecording), true, false,
         std::string(kHelperShortcut)},
        {MenuItemKind::Check, "toggle_autostart", "Iniciar al abrir sesion", true, autostart,
         std::nullopt},
        {MenuItemKind::Separator, std::nullopt, "", true, false, std::nullopt},
        {MenuItemKind::Item, "quit", "Salir", true, false, std::nullopt},
    }};
    std::vector<std::shared_ptr<MenuItem>> entries;
    for (const auto& spec : specs) {
        auto item = app.create_menu_item(spec);
        if (!item) return std::unexpected(item.error());
        entries.push_back(std::move(*item));
    }
    // The spec gets a copy of `entries`, because the handles are read again for the result.
    auto tray = app.create_tray(TraySpec{std::string(kTrayId), default_tray_icon(), false,
                                         std::string(kInitialTooltip), entries, true});
    if (!tray) return std::unexpected(tray.error());
    // Entries 6 and 7, the separator and "Salir", are left out, as nothing in them changes later.
    return HelperTray{entries[0], entries[1], entries[2],      entries[3],
                      entries[4], entries[5], std::move(*tray)};
}

// Stops at the first entry that fails and returns its error; the entries after it, and the
// tooltip, then keep their old state.
std::expected<void, ShellError> refresh_tray(const HelperTray& tray, const TraySnapshot& snapshot) {
    const std::string_view word = status_word(snapshot);
    if (auto r = tray.status_item->set_text(std::string(kStatusPrefix) + std::string(word)); !r) {
        return r;
    }
    if (auto r = tray.shortcut_item->set_text(shortcut_line()); !r) return r;
    if (auto r = tray.pairing_item->set_text(pairing_action_label(snapshot.pending_pairings)); !r) {
        return r;
    }
    if (auto r = tray.inbox_item->set_text(inbox_status_label(snapshot.pending_recordings)); !r) {
        return r;
    }
    if (auto r = tray.recording_item->set_text(
            std::string(snapshot.recording ? kStopRecording : kStartRecording));
        !r) {
        return r;
    }
    if (auto r = tray.autostart_item->set_checked(snapshot.autostart); !r) return r;
    return tray.tray->set_tooltip(std::string(kTooltipPrefix) + std::string(word));
}

void show_helper_notification(WindowShell& app, std::string_view title, std::string_view body) {
    app.notify(std::string(title), std::string(body));
}

// An error counts as off, so the menu shows no tick when start at login is unavailable.
bool autostart_flag(const WindowShell& app) {
    auto enabled = app.autostart_is_enabled();
    return enabled && *enabled;
}

namespace {

// The handles and the source are taken by value and live in the coroutine for as long as it runs.
// `app` is only a reference, so the run time has to be stopped before the shell is gone. The loop
// has no exit of its own.
boost::asio::awaitable<void> tray_sync_loop(WindowShell& app, HelperTray tray,
                                            TraySnapshotSource source) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    std::optional<TraySnapshot> last;
    while (true) {
        const bool autostart = autostart_flag(app);
        const TraySnapshot snapshot = source(autostart);
        // `last` is empty on the first pass, so that pass always replaces the texts from
        // `build_tray` with the real state.
        if (!last || *last != snapshot) {
            (void)refresh_tray(tray, snapshot);
            // Pairing requests live in memory only, so the process starts with none: one that
            // came through the API before the first pass (the API serves before the shell is up,
            // and a busy machine delays the shell) is announced by that pass.
            const std::uint64_t announced = last ? last->pending_pairings : 0;
            // Only a rise in the count is announced, once however large: going from 1 to 3 gives
            // one notification, going from 3 to 2 gives none.
            if (announced < snapshot.pending_pairings) {
                show_helper_notification(app, kPairingRequestTitle, kPairingRequestBody);
            }
            last = snapshot;
        }
        // Set after the work, so a slow pass delays the next one instead of letting passes pile
        // up. The wait suspends the coroutine and leaves the thread free for other work.
        timer.expires_after(kTraySyncPeriod);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace

// Returns at once. With `detached` the caller gets nothing to wait on or cancel, so the loop lasts
// until its run time stops.
void spawn_tray_sync(WindowShell& app, HelperTray tray, TraySnapshotSource snapshot) {
    boost::asio::co_spawn(app.runtime().next_context(),
                          tray_sync_loop(app, std::move(tray), std::move(snapshot)),
                          boost::asio::detached);
}
