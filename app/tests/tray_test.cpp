/*
 * Checks the tray at three levels: the pure label and icon functions, one build or refresh against
 * a fake shell, and the loop that keeps the tray in step with the state once setup has run. The
 * loop tests change the shared state or the start at login file from outside, wait until the menu
 * shows it, and then look at notifications and write counts. Since the loop runs on its own, they
 * rely on `settle` to know that earlier changes have been handled.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app_controller.h"
#include "fake_capture.h"
#include "shell_fixture.h"

namespace {

TEST(TrayLabels, CountsReadAsTheMenuShowsThem) {
    struct Case {
        std::uint64_t count;
        const char* pairing;
        const char* inbox;
    };
    // Zero has a wording without a number, one is singular, and two and up share the plural.
    const Case cases[] = {
        {0, "Aprobar conexion pendiente", "Inbox local: vacio"},
        {1, "Aprobar 1 conexion pendiente", "Inbox local: 1 audio pendiente"},
        {2, "Aprobar 2 conexiones pendientes", "Inbox local: 2 audios pendientes"},
        {10, "Aprobar 10 conexiones pendientes", "Inbox local: 10 audios pendientes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pairing_action_label(c.count), c.pairing) << c.count;
        EXPECT_EQ(inbox_status_label(c.count), c.inbox) << c.count;
    }
}

TEST(TrayIcon, IsABeigeDiscWithADarkBrownGlyphInsideItsBox) {
    const RgbaImage icon = default_tray_icon();
    ASSERT_EQ(icon.width, 18u);
    ASSERT_EQ(icon.height, 18u);
    // 18 x 18 pixels of 4 bytes each: 324 * 4 = 1296.
    ASSERT_EQ(icon.rgba.size(), 1296u);
    const std::array<std::uint8_t, 4> transparent{0, 0, 0, 0};
    const std::array<std::uint8_t, 4> disc{0xE6, 0xD8, 0xC3, 0xFF};
    const std::array<std::uint8_t, 4> glyph{0x46, 0x39, 0x2C, 0xFF};
    int glyph_pixels = 0;
    for (int y = 0; y < 18; ++y) {
        for (int x = 0; x < 18; ++x) {
            std::array<std::uint8_t, 4> pixel{};
            std::copy_n(icon.rgba.begin() + (y * 18 + x) * 4, 4, pixel.begin());
            // Centre (8, 8), radius 8. Pixel (0, 8) gives 64 + 0 = 64 and is in; (0, 7) gives 64 +
            // 1 = 65 and is out.
            const bool in_disc = (x - 8) * (x - 8) + (y - 8) * (y - 8) <= 64;
            // Six columns by ten rows, 60 pixels, all within the disc: the far corner (11, 13)
            // gives 9 + 25 = 34.
            const bool in_box = x >= 6 && x <= 11 && y >= 4 && y <= 13;
            // Every pixel must be one of three exact colours, so a blended edge fails, and so does
            // a glyph pixel outside the disc.
            if (!in_disc) {
                EXPECT_EQ(pixel, transparent) << x << "," << y;
            } else if (pixel == glyph) {
                EXPECT_TRUE(in_box) << x << "," << y;
                ++glyph_pixels;
            } else {
                EXPECT_EQ(pixel, disc) << x << "," << y;
            }
        }
    }
    // The disc touches the outer columns and rows only through its centre line.
    EXPECT_EQ(icon.rgba[(8 * 18 + 0) * 4 + 3], 0xFF);
    // The `+ 3` picks the alpha byte. One row above the centre line the first column is already
    // clear.
    EXPECT_EQ(icon.rgba[(7 * 18 + 0) * 4 + 3], 0);
    EXPECT_EQ(icon.rgba[(0 * 18 + 8) * 4 + 3], 0xFF);
    // Row 16 is the last the disc reaches, at column 8 only: column 9 gives 1 + 64 = 65.
    EXPECT_EQ(icon.rgba[(16 * 18 + 9) * 4 + 3], 0);
    // Two stems of ten rows and a diagonal: enough pixels to read as a letter.
    EXPECT_GE(glyph_pixels, 40);
}

TEST(BuildTray, CreatesTheEightEntriesAndTheIcon) {
    // Both values are built, since the check mark must follow the argument while everything else
    // stays the same.
    for (const bool autostart : {true, false}) {
        ShellFixture fixture;
        auto tray = build_tray(*fixture.shell, autostart);
        ASSERT_TRUE(tray) << tray.error().text();
        const auto shown = fixture.shell->tray();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->id, "nuvelta-helper");
        EXPECT_EQ(shown->tooltip, "Nuvelta Helper");
        EXPECT_FALSE(shown->icon_as_template);
        EXPECT_TRUE(shown->menu_on_left_click);
        EXPECT_EQ(shown->icon.rgba, default_tray_icon().rgba);

        struct Expected {
            MenuItemKind kind;
            const char* id;  // nullptr: given by the shell
            const char* text;
            bool enabled;
        };
        const Expected expected[] = {
            {MenuItemKind::Item, nullptr, "Estado: No conectado", false},
            {MenuItemKind::Item, nullptr, "Atajo global: CommandOrControl+Shift+Alt+R", false},
            {MenuItemKind::Item, "approve_pairing", "Aprobar conexion pendiente", true},
            {MenuItemKind::Item, nullptr, "Inbox local: vacio", false},
            {MenuItemKind::Item, "toggle_recording", "Iniciar grabacion", true},
            {MenuItemKind::Check, "toggle_autostart", "Iniciar al abrir sesion", true},
            {MenuItemKind::Separator, nullptr, "", true},
            {MenuItemKind::Item, "quit", "Salir", true},
        };
        ASSERT_EQ(shown->menu.size(), 8u);
        for (std::size_t i = 0; i < 8; ++i) {
            const auto& entry = shown->menu[i];
            EXPECT_EQ(entry.kind, expected[i].kind) << i;
            // Entries without a fixed id are identified by their position in the menu alone.
            if (expected[i].id != nullptr) {
                EXPECT_EQ(entry.id, expected[i].id) << i;
            }
            EXPECT_EQ(entry.text, expected[i].text) << i;
            EXPECT_EQ(entry.enabled, expected[i].enabled) << i;
            // Only the recording entry, at index 4, carries the shortcut; the line at index 1
            // merely shows it as text.
            EXPECT_EQ(entry.accelerator.has_value(), i == 4) << i;
        }
        EXPECT_EQ(shown->menu[4].accelerator, "CommandOrControl+Shift+Alt+R");
        EXPECT_EQ(shown->menu[5].checked, autostart);
        EXPECT_EQ(tray->autostart_item->id(), "toggle_autostart");
    }
}

TEST(RefreshTray, WritesTheSnapshotIntoEveryEntryAndTheTooltip) {
    struct Case {
        TraySnapshot snapshot;
        const char* word;
    };
    // A recording under way decides the word first, so the first two rows read "Grabando" whether
    // their third field is true or false. Without a recording, that field chooses between "Listo"
    // and "No conectado".
    const Case cases[] = {
        {{0, 0, true, true, true}, "Grabando"},
        {{1, 1, false, true, false}, "Grabando"},
        {{2, 10, true, false, true}, "Listo"},
        {{10, 2, false, false, false}, "No conectado"},
    };
    // One tray serves all rows, so each refresh has to replace what the row before it left. The
    // check mark, for example, goes on, off, on, off.
    ShellFixture fixture;
    auto tray = build_tray(*fixture.shell, false);
    ASSERT_TRUE(tray);
    for (const auto& c : cases) {
        ASSERT_TRUE(refresh_tray(*tray, c.snapshot));
        const auto shown = fixture.shell->tray();
        EXPECT_EQ(shown->menu[0].text, std::string("Estado: ") + c.word);
        EXPECT_EQ(shown->menu[1].text, "Atajo global: CommandOrControl+Shift+Alt+R");
        EXPECT_EQ(shown->menu[2].text, pairing_action_label(c.snapshot.pending_pairings));
        EXPECT_EQ(shown->menu[3].text, inbox_status_label(c.snapshot.pending_recordings));
        EXPECT_EQ(shown->menu[4].text,
                  c.snapshot.recording ? "Detener grabacion" : "Iniciar grabacion");
        EXPECT_EQ(shown->menu[5].checked, c.snapshot.autostart);
        EXPECT_EQ(shown->tooltip, std::string("Nuvelta Helper - ") + c.word);
    }
}

TEST(RefreshTray, StopsAtTheFirstFailedWriteAndKeepsTheEarlierOnes) {
    const TraySnapshot snapshot{3, 4, true, true, true};
    // A full refresh makes seven writes, numbered 0 to 6, and each round lets a different one be
    // the first to fail. The tooltip is the last, so it keeps its built text in every round.
    for (std::size_t failing = 0; failing < 7; ++failing) {
        // A new tray each round, so that text from an earlier round cannot pass for a write of
        // this one.
        ShellFixture fixture;
        auto tray = build_tray(*fixture.shell, false);
        ASSERT_TRUE(tray);
        // Only the difference counts, whatever building the tray has already added.
        const std::size_t before = fixture.shell->tray_writes();
        fixture.shell->fail_tray_writes_from(failing);
        EXPECT_FALSE(refresh_tray(*tray, snapshot)) << failing;
        // The failed write was tried, nothing after it.
        EXPECT_EQ(fixture.shell->tray_writes() - before, failing + 1);
        const auto shown = fixture.shell->tray();
        EXPECT_EQ(shown->menu[0].text == "Estado: Grabando", failing > 0) << failing;
        // The pairing entry is write number 2: with `failing` at 2 it is the one that fails and
        // keeps its old text, with 3 it has gone through.
        EXPECT_EQ(shown->menu[2].text == "Aprobar 3 conexiones pendientes", failing > 2) << failing;
        EXPECT_EQ(shown->menu[4].text == "Detener grabacion", failing > 4) << failing;
        EXPECT_EQ(shown->menu[5].checked, failing > 5) << failing;
        EXPECT_EQ(shown->tooltip, "Nuvelta Helper") << failing;
    }
}

TEST(SnapshotFromState, CountsPendingRequestsAndEveryStoredRecording) {
    ShellFixture fixture;
    // The second argument is start at login, which the snapshot takes from its caller and not from
    // the state.
    EXPECT_EQ(snapshot_from_state(fixture.state, false), (TraySnapshot{0, 0, false, false, false}));

    fixture.add_pairing_request("http://localhost:5177");
    fixture.add_pairing_request("http://127.0.0.1:5177");
    {
        std::lock_guard lock(fixture.state.pending_pairings->mutex);
        // Of the two requests one is now paired, which leaves a count of 1.
        fixture.state.pending_pairings->value[0].status = PairingRequestStatus::Paired;
    }
    fixture.add_pending_recording("a");
    fixture.add_pending_recording("b");
    ASSERT_TRUE(fixture.state.inbox->claim("b"));
    // Recordings count in whatever state they are: "b" is uploaded but still stored, so "a" and
    // "b" make 2.
    ASSERT_TRUE(fixture.state.inbox->mark_uploaded("b"));
    fixture.add_trusted_session("http://localhost:5177");
    start_fake_recording(fixture.state, "hotkey", "t");
    EXPECT_EQ(snapshot_from_state(fixture.state, true), (TraySnapshot{1, 2, true, true, true}));
}

class TraySync : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both requests must be in place before `run_setup`, so that the loop's first pass already
        // finds a count of two.
        fixture.add_pairing_request("http://localhost:5177");
        fixture.add_pairing_request("http://localhost:5199");
        ASSERT_TRUE(fixture.shell->run_setup());
        // Read without waiting: the menu has to show the count as soon as setup returns.
        ASSERT_EQ(pairing_text(), "Aprobar 2 conexiones pendientes");
        // Once the loop shows a change from outside, its first pass has run.
        settle();
    }
    std::string pairing_text() const { return fixture.shell->entry("approve_pairing")->text; }
    bool checked() const { return fixture.shell->entry("toggle_autostart")->checked; }
    /// Switches start at login from outside and waits until the loop has shown it: every change
    /// made before it has then been handled by an earlier or the same pass.
    void settle() {
        // The direction comes from what the menu shows, so each call is a real change. The
        // existence of the entry file is what stands for start at login: removing it clears the
        // mark, writing it sets the mark.
        const bool on = checked();
        if (on) {
            std::filesystem::remove(fixture.autostart_entry());
        } else {
            std::ofstream(fixture.autostart_entry()) << "[Desktop Entry]\n";
        }
        // `ASSERT_TRUE` returns from the function it is in, which must therefore return void.
        ASSERT_TRUE(wait_until([&] { return checked() != on; }));
    }

    ShellFixture fixture;
};

const FakeShell::Notification kPairingRequested{
    "Solicitud de conexion recibida",
    "Aproba la conexion de Nuvelta desde el icono del helper en la barra superior."};

// The two requests came through the API before the tray was up, as on a busy start: nobody was
// told of them yet.
TEST_F(TraySync, RequestsThatCameBeforeTheFirstPassAreAnnouncedOnce) {
    // One notification for two waiting requests. Comparing the whole list also rules out any other
    // notification.
    EXPECT_EQ(fixture.shell->notifications(), std::vector{kPairingRequested});
}

TEST_F(TraySync, AGrowingCountAnnouncesOnceAPass) {
    fixture.add_pairing_request("https://nuvelta.app");
    ASSERT_TRUE(wait_until([&] { return pairing_text() == "Aprobar 3 conexiones pendientes"; }));
    // The new text shows that a pass has written the entry, not that it has finished. Waiting for
    // one more change makes sure its notification, or a surplus one, is in the list before it is
    // counted.
    settle();
    // One from the first pass and one for the third request.
    EXPECT_EQ(fixture.shell->notifications(), std::vector(2, kPairingRequested));

    // Two requests within one period: one notification.
    {
        // Both requests go in under one lock, so the count goes from 3 to 5 and a reader that
        // takes the lock cannot see 4.
        std::lock_guard lock(fixture.state.pending_pairings->mutex);
        fixture.state.pending_pairings->value.push_back(PairingRequest::create("a", std::nullopt));
        fixture.state.pending_pairings->value.push_back(PairingRequest::create("b", std::nullopt));
    }
    ASSERT_TRUE(wait_until([&] { return pairing_text() == "Aprobar 5 conexiones pendientes"; }));
    settle();
    // The two earlier notifications plus one for the step from 3 to 5; one for each request would
    // make 4.
    EXPECT_EQ(fixture.shell->notifications().size(), 3u);
}

TEST_F(TraySync, AnEqualOrFallingCountRefreshesWithoutAnnouncing) {
    // One approved while another arrives in the same period: the count stays, other fields change.
    {
        // Approval and arrival share one lock. Released between them, it could let a pass see the
        // count fall to 1 and then grow to 2, which would be announced.
        std::lock_guard lock(fixture.state.pending_pairings->mutex);
        fixture.state.pending_pairings->value[0].status = PairingRequestStatus::Paired;
        fixture.state.pending_pairings->value.push_back(PairingRequest::create("c", std::nullopt));
    }
    // The pairing entry still reads 2, so the wait needs another visible sign of the pass: a
    // trusted session turns the state line to "Listo".
    fixture.add_trusted_session("http://localhost:5177");
    ASSERT_TRUE(wait_until([&] { return fixture.shell->entry_at(0).text == "Estado: Listo"; }));
    {
        std::lock_guard lock(fixture.state.pending_pairings->mutex);
        // With all requests paired the count falls from 2 to 0, and the entry returns to its
        // wording without a number.
        for (auto& request : fixture.state.pending_pairings->value) {
            request.status = PairingRequestStatus::Paired;
        }
    }
    ASSERT_TRUE(wait_until([&] { return pairing_text() == "Aprobar conexion pendiente"; }));
    settle();
    // Only the first pass's, for the requests that were there before it.
    EXPECT_EQ(fixture.shell->notifications(), std::vector{kPairingRequested});
}

TEST_F(TraySync, FollowsStartAtLoginSwitchedFromOutside) {
    const bool before = checked();
    settle();
    EXPECT_NE(checked(), before);
    // The second call undoes the first, so both switching on and switching off are followed,
    // whichever state the test began in.
    settle();
    EXPECT_EQ(checked(), before);
}

TEST_F(TraySync, AFailedWriteIsRetriedOnlyAtTheNextChange) {
    const std::size_t before = fixture.shell->tray_writes();
    // From here the first write of a pass fails, and the pass stops there.
    fixture.shell->fail_tray_writes_from(0);
    fixture.add_pending_recording("x");
    // The failed pass still keeps its snapshot: nothing is written until something changes.
    ASSERT_TRUE(wait_until([&] { return fixture.shell->tray_writes() > before; }));
    const std::size_t writes = fixture.shell->tray_writes();
    // Healed before the wait, so that a retry would succeed and show up in both the write count
    // and the text.
    fixture.shell->heal_tray_writes();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(fixture.shell->tray_writes(), writes);
    EXPECT_EQ(fixture.shell->entry_at(3).text, "Inbox local: vacio");
    // The second recording is the change that brings the next pass. The line goes straight from
    // empty to 2, which shows that "x" was not lost with the failed write.
    fixture.add_pending_recording("y");
    ASSERT_TRUE(wait_until(
        [&] { return fixture.shell->entry_at(3).text == "Inbox local: 2 audios pendientes"; }));
}

}  // namespace
