// The real program under a virtual X display and a private D-Bus session: its tray menu as the
// indicator exports it, its notifications as a notification daemon receives them, its shortcut
// as the X server delivers it, and its API on 127.0.0.1:5201.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "inbox/store.h"
#include "other_user.h"
#include "scoped_umask.h"
#include "shell_fixture.h"
#include "support/dbus_client.h"
#include "support/desktop_session.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/test_process.h"
#include "wave_header.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kItemPath = "/org/ayatana/NotificationItem/nuvelta_helper";
constexpr const char* kMenuPath = "/org/ayatana/NotificationItem/nuvelta_helper/Menu";
constexpr const char* kHelper = NUVELTA_BIN_DIR "/nuvelta-helper-macos";
constexpr const char* kOrigin = "http://localhost:5177";
constexpr const char* kKeyGrabHolder = NUVELTA_TEST_BIN_DIR "/key_grab_holder";
constexpr const char* kTrayWatcher = NUVELTA_TEST_BIN_DIR "/standin_tray_watcher";
constexpr const char* kPortalBackend = NUVELTA_TEST_BIN_DIR "/standin_shortcuts_portal";
constexpr const char* kPortalFrontend = NUVELTA_TEST_BIN_DIR "/standin_portal_frontend";
constexpr const char* kDesktopPortal = "/usr/libexec/xdg-desktop-portal";
// The desktop the portal picks the stand-in backend for, and a Wayland session beside Xvfb's
// display (the helper's GTK runs on X, as on Xwayland).
constexpr const char* kTestDesktop = "XDG_CURRENT_DESKTOP=nuvelta-test";
constexpr const char* kWaylandSession = "WAYLAND_DISPLAY=wayland-nuvelta";

const bool kPrivateNetwork = isolate_tests_in_private_network();

struct Notification {
    std::string title;
    std::string body;
    bool operator==(const Notification&) const = default;
    friend void PrintTo(const Notification& shown, std::ostream* out) {
        *out << '"' << shown.title << "\" / \"" << shown.body << '"';
    }
};

class HelperProgram : public ::testing::Test {
  protected:
    explicit HelperProgram(DesktopSession::Services services = DesktopSession::Services::Installed)
        : session_(services) {}

    void SetUp() override {
        bus_ = std::make_unique<SessionBus>(session_.bus_address());
        std::ofstream(session_.root() / "dunstrc") << "";
        dunst_ =
            session_.start("dunst", {"dunst", "-config", (session_.root() / "dunstrc").string()});
        ASSERT_TRUE(wait_until([&] {
            return bus_->name_has_owner("org.freedesktop.Notifications");
        })) << read_text(session_.errors("dunst"));
        monitor_ = session_.start(
            "monitor", {"dbus-monitor", "--address", session_.bus_address(),
                        "interface='org.freedesktop.Notifications',member='Notify'",
                        "type='signal',interface='com.canonical.dbusmenu',member='LayoutUpdated'"});
        // It has turned into a monitor once it lost its own name.
        ASSERT_TRUE(wait_until([&] {
            return read_text(session_.output("monitor")).find("member=NameLost") !=
                   std::string::npos;
        })) << read_text(session_.errors("monitor"));
    }

    void TearDown() override {
        // GLib, GDK and GTK report a call out of order on stderr; the helper makes none.
        EXPECT_THAT(helper_errors(), Not(ContainsRegex("-(CRITICAL|WARNING) \\*\\*")));
    }

    /// Starts the helper and waits until its tray item and menu are on the bus. The menu
    /// announces itself once exported; only a connection that has spoken is asked about its
    /// item, as GLib drops (with a critical) the replies of one still in its handshake.
    void start_helper(const std::vector<std::string>& overrides = {}) {
        if (with_tray_host_ && !watcher_) start_watcher("host");
        helper_ = session_.start("helper", {kHelper}, overrides);
        const auto pid = static_cast<unsigned>(helper_->pid());
        const bool exported = wait_until(
            [&] {
                for (const auto& sender : menu_announcers()) {
                    if (bus_->process_of(sender) == pid && bus_->exports_item(sender, kItemPath)) {
                        owner_ = sender;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(20));
        ASSERT_TRUE(exported) << helper_errors();
    }

    /// The connections that announced a layout of the tray menu, in order.
    std::vector<std::string> menu_announcers() {
        std::vector<std::string> senders;
        std::istringstream log(read_text(session_.output("monitor")));
        const std::string path = std::string(" path=") + kMenuPath + ";";
        for (std::string line; std::getline(log, line);) {
            if (line.find("member=LayoutUpdated") == std::string::npos ||
                line.find(path) == std::string::npos) {
                continue;
            }
            const std::size_t at = line.find(" sender=");
            if (at == std::string::npos) continue;
            const std::size_t from = at + 8;
            senders.push_back(line.substr(from, line.find(' ', from) - from));
        }
        return senders;
    }

    std::vector<ExportedMenuEntry> menu() { return bus_->menu_layout(owner_, kMenuPath); }
    std::string label(std::size_t index) { return menu().at(index).label; }
    void click(std::size_t index) { bus_->click(owner_, kMenuPath, menu().at(index).id); }
    bool wait_for_label(std::size_t index, const std::string& text) {
        return wait_until([&] { return label(index) == text; });
    }
    std::string helper_errors() { return read_text(session_.errors("helper")); }

    /// The notifications the daemon was asked to show, in order.
    std::vector<Notification> notifications() {
        std::vector<Notification> shown;
        const std::string log = read_text(session_.output("monitor"));
        std::size_t at = 0;
        while ((at = log.find("member=Notify", at)) != std::string::npos) {
            const std::size_t end = log.find("member=Notify", at + 1);
            std::vector<std::string> strings;
            std::size_t line = log.find('\n', at);
            while (line != std::string::npos && line + 1 < std::min(end, log.size())) {
                const std::size_t next = log.find('\n', line + 1);
                const std::string text = log.substr(line + 1, next - line - 1);
                const std::string prefix = "   string \"";
                if (text.rfind(prefix, 0) == 0 && text.size() > prefix.size()) {
                    strings.push_back(text.substr(prefix.size(), text.size() - prefix.size() - 1));
                }
                line = next;
            }
            if (strings.size() >= 4) shown.push_back({strings[2], strings[3]});
            at = at + 1;
        }
        return shown;
    }
    bool wait_for_notification(const Notification& expected) {
        return wait_until([&] {
            const auto shown = notifications();
            return std::find(shown.begin(), shown.end(), expected) != shown.end();
        });
    }
    std::optional<int> quit() {
        click(7);
        return helper_->wait(std::chrono::seconds(10));
    }

    /// A desktop panel's StatusNotifierWatcher, with a host that shows items or without one.
    void start_watcher(const std::string& mode) {
        const std::string name = "watcher-" + mode;
        watcher_ = session_.start(name, {kTrayWatcher, mode});
        ASSERT_TRUE(wait_until([&] {
            return read_text(session_.output(name)).starts_with("ready\n");
        })) << read_text(session_.errors(name));
    }
    /// The tray items registered with the watcher started with `mode`.
    std::string watcher_items(const std::string& mode) {
        return read_text(session_.output("watcher-" + mode));
    }

    /// The real desktop portal for the test's desktop, with the stand-in GlobalShortcuts backend
    /// answering as `backend` says, or with no backend for that desktop (its portal files offer
    /// no GlobalShortcuts, as on a desktop whose backend lacks it).
    void start_portal(std::optional<std::string> backend) {
        const fs::path portals = session_.root() / "portals";
        fs::create_directories(portals);
        if (backend) {
            // The portal is chosen for the desktop by its portals.conf (1.17 and later), and by
            // the portal file's own UseIn where the frontend is older.
            std::ofstream(portals / "nuvelta.portal")
                << "[portal]\nDBusName=org.freedesktop.impl.portal.desktop.nuvelta\n"
                   "Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;\n"
                   "UseIn=nuvelta-test\n";
            const fs::path config = session_.home() / ".config/xdg-desktop-portal";
            fs::create_directories(config);
            std::ofstream(config / "nuvelta-test-portals.conf") << "[preferred]\ndefault=nuvelta\n";
            backend_ = session_.start("backend", {kPortalBackend, *backend});
            ASSERT_TRUE(wait_until([&] { return backend_output() == "ready\n"; }))
                << read_text(session_.errors("backend"));
        }
        portal_ = session_.start("portal", {kDesktopPortal},
                                 {"XDG_DESKTOP_PORTAL_DIR=" + portals.string(), kTestDesktop});
        ASSERT_TRUE(wait_until([&] {
            return bus_->name_has_owner("org.freedesktop.portal.Desktop");
        })) << read_text(session_.errors("portal"));
    }
    std::string backend_output() { return read_text(session_.output("backend")); }
    /// A newer desktop portal, with the host Registry, answering as the desktop `mode` names.
    void start_frontend(const std::string& mode, const std::vector<std::string>& overrides = {}) {
        backend_ = session_.start("backend", {kPortalFrontend, mode}, overrides);
        ASSERT_TRUE(wait_until([&] { return backend_output() == "ready\n"; }))
            << read_text(session_.errors("backend"));
    }
    /// GNOME Shell's keybindings schema, compiled into a folder of the test's own, with its
    /// screen recorder bound to `recorder`; the settings are the schema's defaults.
    std::vector<std::string> gnome_keybindings(const std::string& recorder) {
        const fs::path schemas = session_.root() / "schemas";
        fs::create_directories(schemas);
        std::ofstream(schemas / "org.gnome.shell.keybindings.gschema.xml")
            << "<schemalist>\n"
               "  <schema id=\"org.gnome.shell.keybindings\" "
               "path=\"/org/gnome/shell/keybindings/\">\n"
               "    <key name=\"show-screenshot-ui\" type=\"as\">\n"
               "      <default><![CDATA[['Print']]]></default>\n"
               "    </key>\n"
               "    <key name=\"show-screen-recording-ui\" type=\"as\">\n"
               "      <default><![CDATA["
            << recorder
            << "]]></default>\n"
               "    </key>\n"
               "  </schema>\n"
               "</schemalist>\n";
        EXPECT_EQ(session_.run("schemas", {"glib-compile-schemas", schemas.string()}), 0)
            << read_text(session_.errors("schemas"));
        return {"GSETTINGS_SCHEMA_DIR=" + schemas.string(), "GSETTINGS_BACKEND=memory"};
    }
    /// System data folders that hold no desktop entry of the program.
    std::string without_installed_entry() {
        return "XDG_DATA_DIRS=" + (session_.root() / "no-system-data").string();
    }
    fs::path application_entry() {
        return session_.home() / ".local/share/applications/com.nuvelta.helper.macos.desktop";
    }
    /// Presses and releases the shortcuts the backend bound, as the desktop's keyboard would.
    void press_through_portal() {
        const auto presses = [&] {
            const std::string out = backend_output();
            std::size_t count = 0;
            for (std::size_t at = 0; (at = out.find("activated ", at)) != std::string::npos; ++at) {
                ++count;
            }
            return count;
        };
        const std::size_t before = presses();
        backend_->kill_group(SIGUSR1);
        ASSERT_TRUE(wait_until([&] { return presses() > before; })) << backend_output();
    }
    /// Whether every variant of the combination is free on the X display (the helper holds none).
    bool x_combination_free() { return session_.run("probe", {kKeyGrabHolder, "probe"}) == 0; }
    /// The shortcut is missing: one line with `reason` after the prefix, one notification with
    /// `body`, no X grab in its place, and a menu that still records; then the helper quits.
    void expect_told_once_without_x_grab(const std::string& body, const std::string& reason) {
        const Notification expected{"Atajo no disponible", body};
        ASSERT_TRUE(wait_for_notification(expected)) << helper_errors();
        const std::string errors = helper_errors();
        EXPECT_THAT(
            errors,
            testing::StartsWith(
                "failed to register helper shortcut CommandOrControl+Shift+Alt+R: " + reason));
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
        EXPECT_EQ(notifications(), std::vector<Notification>{expected});
        EXPECT_TRUE(x_combination_free()) << read_text(session_.errors("probe"));
        click(4);
        EXPECT_TRUE(wait_for_notification(
            {"Grabacion iniciada", "Capturando audio mixto con \"Reunion sin titulo\"."}))
            << helper_errors();
        EXPECT_EQ(quit(), 0);
    }

    DesktopSession session_;
    std::unique_ptr<SessionBus> bus_;
    std::unique_ptr<TestProcess> dunst_;
    std::unique_ptr<TestProcess> monitor_;
    std::unique_ptr<TestProcess> watcher_;
    std::unique_ptr<TestProcess> backend_;
    std::unique_ptr<TestProcess> portal_;
    std::unique_ptr<TestProcess> helper_;
    std::string owner_;
    /// Whether start_helper first starts a watcher with a host, as a desktop with a tray has.
    bool with_tray_host_ = true;
};

TEST_F(HelperProgram, StartsAnswersHealthEnablesStartAtLoginAndExportsTheMenu) {
    start_helper();
    ASSERT_TRUE(wait_until([] { return http_request("GET", "/health").has_value(); }))
        << helper_errors();
    EXPECT_EQ(http_request("GET", "/health")->status, 200);
    ASSERT_TRUE(fs::exists(session_.autostart_entry()));
    EXPECT_THAT(read_text(session_.autostart_entry()), HasSubstr(std::string("Exec=\"") + kHelper));

    const auto entries = menu();
    ASSERT_EQ(entries.size(), 8u);
    struct Expected {
        const char* label;
        bool enabled;
    };
    const Expected expected[] = {
        {"Estado: No conectado", false},
        {"Atajo global: CommandOrControl+Shift+Alt+R", false},
        {"Aprobar conexion pendiente", true},
        {"Inbox local: vacio", false},
        {"Iniciar grabacion", true},
        {"Iniciar al abrir sesion", true},
        {"", true},
        {"Salir", true},
    };
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(entries[i].label, expected[i].label) << i;
        EXPECT_EQ(entries[i].enabled, expected[i].enabled) << i;
    }
    EXPECT_TRUE(entries[4].has_shortcut);
    EXPECT_EQ(entries[5].toggle_type, "checkmark");
    EXPECT_EQ(entries[5].toggle_state, 1);
    EXPECT_EQ(entries[6].type, "separator");
    EXPECT_EQ(bus_->item_property(owner_, kItemPath, "Title"), "Nuvelta Helper - No conectado");
    EXPECT_THAT(bus_->item_property(owner_, kItemPath, "IconName"),
                HasSubstr("nuvelta-helper.png"));

    EXPECT_EQ(quit(), 0);
    EXPECT_EQ(helper_errors(), "");
}

TEST_F(HelperProgram, TheStartAtLoginSwitchRemovesTheEntryUntilTheNextLaunch) {
    start_helper();
    click(5);
    ASSERT_TRUE(wait_for_notification(
        {"Arranque automatico actualizado", "El helper ya no se iniciara al abrir sesion."}));
    EXPECT_FALSE(fs::exists(session_.autostart_entry()));
    EXPECT_TRUE(wait_until([&] { return menu().at(5).toggle_state == 0; }));
    EXPECT_EQ(quit(), 0);

    start_helper();
    EXPECT_TRUE(fs::exists(session_.autostart_entry()));
    EXPECT_EQ(menu().at(5).toggle_state, 1);
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, ApprovingFromTheMenuIssuesATokenThatTheApiAccepts) {
    start_helper();
    const std::vector<std::pair<std::string, std::string>> origin{
        {"Origin", kOrigin}, {"Content-Type", "application/json"}};
    ASSERT_TRUE(wait_until([] { return http_request("GET", "/health").has_value(); }));
    auto requested = http_request("POST", "/pair/request", origin,
                                  R"({"origin":"http://localhost:5177","sessionId":"tab-1"})");
    ASSERT_TRUE(requested);
    ASSERT_EQ(requested->status, 200) << requested->body;
    const auto request_id =
        nlohmann::json::parse(requested->body).at("requestId").get<std::string>();

    EXPECT_TRUE(wait_for_label(2, "Aprobar 1 conexion pendiente"));
    EXPECT_TRUE(wait_for_notification(
        {"Solicitud de conexion recibida",
         "Aproba la conexion de Nuvelta desde el icono del helper en la barra superior."}));
    click(2);
    EXPECT_TRUE(wait_for_notification(
        {"Conexion aprobada", "Nuvelta ya puede usar el helper desde http://localhost:5177."}));
    EXPECT_TRUE(wait_for_label(0, "Estado: Listo"));

    auto status = http_request("GET", "/pair/request/" + request_id + "?sessionId=tab-1", origin);
    ASSERT_TRUE(status);
    const auto reply = nlohmann::json::parse(status->body);
    ASSERT_EQ(reply.at("status"), "paired") << status->body;
    const std::string token = reply.at("token");
    auto current = http_request("GET", "/recordings/current",
                                {{"Origin", kOrigin},
                                 {"x-nuvelta-helper-token", token},
                                 {"x-nuvelta-helper-session", "tab-1"}});
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status, 200) << current->body;
    auto refused = http_request("GET", "/recordings/current",
                                {{"Origin", kOrigin}, {"x-nuvelta-helper-token", "wrong"}});
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, SalirWhileRecordingKeepsTheRecordingInTheInbox) {
    start_helper();
    ASSERT_EQ(session_.run("xdotool", {"xdotool", "key", "ctrl+shift+alt+r"}), 0);
    ASSERT_TRUE(wait_for_notification(
        {"Grabacion iniciada", "Capturando audio mixto con \"Reunion sin titulo\"."}))
        << helper_errors();
    EXPECT_EQ(quit(), 0);
    EXPECT_THAT(helper_errors(), HasSubstr("macOS helper recording saved before exit: "));

    start_helper();
    EXPECT_TRUE(wait_for_label(3, "Inbox local: 1 audio pendiente")) << label(3);
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, TheShortcutStartsARecordingAndASecondPressStopsIt) {
    start_helper();
    ASSERT_EQ(session_.run("xdotool", {"xdotool", "key", "ctrl+shift+alt+r"}), 0);
    ASSERT_TRUE(wait_for_notification(
        {"Grabacion iniciada", "Capturando audio mixto con \"Reunion sin titulo\"."}))
        << helper_errors();
    EXPECT_TRUE(wait_for_label(0, "Estado: Grabando"));
    EXPECT_EQ(label(4), "Detener grabacion");
    std::smatch started;
    const std::string errors = helper_errors();
    ASSERT_TRUE(std::regex_search(
        errors, started,
        std::regex("macOS helper recording started from tray/menu: ([0-9a-f-]{36})\n")))
        << errors;

    ASSERT_EQ(session_.run("xdotool", {"xdotool", "key", "ctrl+shift+alt+r"}), 0);
    ASSERT_TRUE(wait_for_notification(
        {"Audio guardado en inbox local", "\"Reunion sin titulo\" listo para revisar en Nuvelta."}))
        << helper_errors();
    EXPECT_TRUE(wait_for_label(3, "Inbox local: 1 audio pendiente"));
    EXPECT_EQ(label(0), "Estado: No conectado");
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, AShortcutHeldDownStartsOneRecording) {
    start_helper();
    const Notification started{"Grabacion iniciada",
                               "Capturando audio mixto con \"Reunion sin titulo\"."};
    const Notification saved{"Audio guardado en inbox local",
                             "\"Reunion sin titulo\" listo para revisar en Nuvelta."};
    // Held well past the X server's auto-repeat delay, which then repeats the key many times.
    ASSERT_EQ(session_.run("xdotool", {"xdotool", "keydown", "ctrl+shift+alt+r"}), 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_EQ(session_.run("xdotool", {"xdotool", "keyup", "ctrl+shift+alt+r"}), 0);
    ASSERT_TRUE(wait_for_notification(started)) << helper_errors();
    // A second press stops it; what a repeat would have toggled has been shown before that.
    ASSERT_EQ(session_.run("xdotool", {"xdotool", "key", "ctrl+shift+alt+r"}), 0);
    ASSERT_TRUE(wait_for_notification(saved)) << helper_errors();
    EXPECT_TRUE(wait_for_label(3, "Inbox local: 1 audio pendiente"));
    EXPECT_EQ(notifications(), (std::vector<Notification>{started, saved}));
    const std::string errors = helper_errors();
    EXPECT_EQ(errors.find("failed to toggle"), std::string::npos) << errors;
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, WithNoPlaceForTheStartAtLoginEntryTheHelperRunsWithoutIt) {
    // Neither variable set: the entry's directory cannot be worked out.
    start_helper({"HOME", "XDG_CONFIG_HOME"});
    ASSERT_TRUE(wait_until([] { return http_request("GET", "/health").has_value(); }))
        << helper_errors();
    const std::string reason = "no home directory for the autostart entry";
    EXPECT_EQ(helper_errors(), "failed to enable helper autostart: " + reason + "\n");
    EXPECT_EQ(menu().at(5).toggle_state, 0);
    click(5);
    EXPECT_TRUE(wait_for_notification({"No pude cambiar el arranque automatico", reason}));
    EXPECT_EQ(menu().at(5).toggle_state, 0);
    EXPECT_FALSE(fs::exists(session_.autostart_entry()));
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, AFailedSwitchLeavesTheCheckMarkAsItWas) {
    // An entry that cannot be removed: a directory with something in it.
    fs::create_directories(session_.autostart_entry() / "inside");
    start_helper();
    ASSERT_EQ(menu().at(5).toggle_state, 1);
    click(5);
    ASSERT_TRUE(wait_until([&] {
        for (const auto& shown : notifications()) {
            if (shown.title == "No pude cambiar el arranque automatico") return true;
        }
        return false;
    })) << helper_errors();
    // The menu's own flip of the mark is undone: the entry is still there.
    EXPECT_EQ(menu().at(5).toggle_state, 1);
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, WithTheApiPortTakenTheTrayStillWorks) {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor taken(context);
    taken.open(boost::asio::ip::tcp::v4());
    // Connections of an earlier test may linger in TIME_WAIT; a listener still excludes others.
    taken.set_option(boost::asio::socket_base::reuse_address(true));
    taken.bind({boost::asio::ip::make_address("127.0.0.1"), 5201});
    taken.listen();

    start_helper();
    EXPECT_TRUE(wait_until([&] {
        return helper_errors().find("failed to bind Nuvelta Helper macOS API: ") !=
               std::string::npos;
    })) << helper_errors();
    EXPECT_EQ(menu().size(), 8u);
    click(5);
    EXPECT_TRUE(wait_for_notification(
        {"Arranque automatico actualizado", "El helper ya no se iniciara al abrir sesion."}));
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, AnUnwritableDataDirectoryIsReportedOnceAndTheHelperRuns) {
    std::ofstream(session_.root() / "not-a-directory") << "x";
    start_helper(
        {"NUVELTA_HELPER_MACOS_DATA_DIR=" + (session_.root() / "not-a-directory/data").string()});
    ASSERT_TRUE(wait_until([] { return http_request("GET", "/health").has_value(); }))
        << helper_errors();
    const std::string errors = helper_errors();
    EXPECT_THAT(errors, testing::StartsWith("failed to initialize helper store: "));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    // The store fell back to the temporary directory.
    EXPECT_TRUE(fs::exists(session_.root() / "tmp/NuveltaHelperMacOS/helper.db"));
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, AtStartTheDatabaseAndRecordingsOfAnEarlierInstallAreClosedToOthers) {
    if (!other_user_available()) GTEST_SKIP() << "another user needs root";
    const ScopedUmask umask(022);
    // What an earlier install left in its default place under this umask; the session's folder
    // lets others pass through, as many home folders do.
    const fs::path data = session_.home() / "Library/Application Support/NuveltaHelperMacOS";
    const std::string kOldRecording = "5c4b3a29-1807-46f5-a4b3-c2d1e0f9a8b7.wav";
    fs::create_directories(data / "recordings");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data / "helper.db").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    {
        // A recording with a second of audio: one without any would be removed at start.
        const std::string samples(kWaveByteRate, '\0');
        const WaveHeader header = make_wave_header(samples.size(), kWaveSampleRate,
                                                   kWaveChannelCount, kWaveBitsPerSample);
        std::ofstream(data / "recordings" / kOldRecording)
                .write(reinterpret_cast<const char*>(header.data()), header.size())
            << samples;
    }
    ::chmod(session_.root().c_str(), 0711);
    ASSERT_TRUE(other_user_can_read(data / "helper.db")) << "the test can tell";

    start_helper({"NUVELTA_HELPER_MACOS_DATA_DIR"});
    ASSERT_TRUE(wait_until([] { return http_request("GET", "/health").has_value(); }))
        << helper_errors();
    const std::pair<fs::path, std::string> expected[] = {
        {data, "0700"},
        {data / "recordings", "0700"},
        {data / "helper.db", "0600"},
        {data / "recordings" / kOldRecording, "0600"},
    };
    for (const auto& [path, mode] : expected) {
        EXPECT_EQ(permission_bits(path), mode) << path;
    }
    ::chmod(data.c_str(), 0755);
    ::chmod((data / "recordings").c_str(), 0755);
    EXPECT_FALSE(other_user_can_read(data / "helper.db"));
    EXPECT_FALSE(other_user_can_read(data / "recordings" / kOldRecording));
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, AFallbackStoreThatAnotherUserMadeFirstIsNotUsed) {
    if (!other_user_available()) GTEST_SKIP() << "another user needs root";
    // The session's temporary folder is shared as /tmp is; another user made the fallback
    // store there first, with a token of their own.
    const fs::path folder = make_shared_directory(session_.root(), "tmp") / "NuveltaHelperMacOS";
    const std::string planted = "0d8b3f4e-5f6a-4b1c-9d2e-3f4a5b6c7d8e";
    ASSERT_EQ(run_as_other_user([&] {
                  auto store = HelperStore::open_at(folder / "helper.db");
                  if (!store) return 1;
                  return store->save_trusted_sessions(
                             std::vector<PairingToken>{{planted, kOrigin, std::nullopt}})
                             ? 0
                             : 2;
              }),
              0);
    std::ofstream(session_.root() / "not-a-directory") << "x";
    start_helper(
        {"NUVELTA_HELPER_MACOS_DATA_DIR=" + (session_.root() / "not-a-directory/data").string()});
    ASSERT_TRUE(wait_until([] { return http_request("GET", "/health").has_value(); }))
        << helper_errors();

    auto current = http_request("GET", "/recordings/current",
                                {{"Origin", kOrigin}, {"x-nuvelta-helper-token", planted}});
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status, 401);
    EXPECT_EQ(current->body, "helper pairing required");
    const std::string errors = helper_errors();
    EXPECT_THAT(errors, testing::StartsWith("failed to initialize helper store: "));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_EQ(quit(), 0);
}

/// Another X client holds the shortcut before the helper starts: all of its variants, as a desktop
/// that binds the combination does, or only the one the helper grabs last.
class HeldShortcut : public HelperProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(HeldShortcut, TheHelperRunsWithoutItSaysSoOnceAndKeepsNoPartOfTheGrab) {
    auto holder = session_.start("holder", {kKeyGrabHolder, "hold", GetParam()});
    ASSERT_TRUE(wait_until([&] { return read_text(session_.output("holder")) == "held\n"; }))
        << read_text(session_.errors("holder"));
    start_helper();
    ASSERT_TRUE(wait_until([] { return http_request("GET", "/health").has_value(); }))
        << helper_errors();
    const Notification taken{"Atajo no disponible",
                             "Otro programa ya usa CommandOrControl+Shift+Alt+R. Las grabaciones "
                             "se inician y se detienen desde el menu del helper."};
    ASSERT_TRUE(wait_for_notification(taken)) << helper_errors();
    EXPECT_EQ(helper_errors(),
              "failed to register helper shortcut CommandOrControl+Shift+Alt+R: the X server "
              "refused the key grab (another program holds it, X error 10)\n");
    EXPECT_EQ(notifications(), std::vector<Notification>{taken});

    // With the other client gone, every variant is free: the helper kept none of its own.
    holder.reset();
    EXPECT_EQ(session_.run("probe", {kKeyGrabHolder, "probe"}), 0)
        << read_text(session_.errors("probe"));

    click(4);
    EXPECT_TRUE(wait_for_notification(
        {"Grabacion iniciada", "Capturando audio mixto con \"Reunion sin titulo\"."}))
        << helper_errors();
    EXPECT_EQ(quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(HelperProgram, HeldShortcut, ::testing::Values("all", "last"));

const Notification kStarted{"Grabacion iniciada",
                            "Capturando audio mixto con \"Reunion sin titulo\"."};
const Notification kSaved{"Audio guardado en inbox local",
                          "\"Reunion sin titulo\" listo para revisar en Nuvelta."};
constexpr const char* kMenuHint =
    " Las grabaciones se inician y se detienen desde el menu del helper.";

/// A Wayland session whose desktop binds the shortcut through its portal, with the combination
/// asked for or with another trigger: each press the desktop reports toggles once.
class PortalShortcut : public HelperProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(PortalShortcut, EachActivationTogglesTheRecordingOnce) {
    start_portal(GetParam());
    // No installed entry of the program on this machine counts: the system's folders hold none.
    start_helper({kWaylandSession, kTestDesktop, without_installed_entry()});
    ASSERT_TRUE(wait_until([&] {
        return backend_output().find("bind CommandOrControl+Shift+Alt+R CTRL+SHIFT+ALT+r\n") !=
               std::string::npos;
    })) << backend_output()
        << helper_errors();
    // Xwayland's grab would only work while the helper's own windows have the focus: not taken.
    EXPECT_TRUE(x_combination_free()) << read_text(session_.errors("probe"));

    press_through_portal();
    ASSERT_TRUE(wait_for_notification(kStarted)) << helper_errors();
    EXPECT_TRUE(wait_for_label(0, "Estado: Grabando"));
    press_through_portal();
    ASSERT_TRUE(wait_for_notification(kSaved)) << helper_errors();
    EXPECT_TRUE(wait_for_label(3, "Inbox local: 1 audio pendiente"));
    EXPECT_EQ(notifications(), (std::vector<Notification>{kStarted, kSaved}));
    EXPECT_THAT(
        helper_errors(),
        testing::MatchesRegex("macOS helper recording started from tray/menu: [0-9a-f-]{36}\n"));
    EXPECT_EQ(label(1), "Atajo global: CommandOrControl+Shift+Alt+R");
    // The desktop entry is written only for a portal with the host Registry (1.19 and later,
    // Debian 13's among them), which then learns the helper's id; an older one takes none.
    const bool registry =
        bus_->has_interface("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                            "org.freedesktop.host.portal.Registry");
    EXPECT_EQ(fs::exists(application_entry()), registry);
    if (!registry) {
        EXPECT_FALSE(fs::exists(application_entry().parent_path()));
    }
    EXPECT_EQ(quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(HelperProgram, PortalShortcut, ::testing::Values("bind", "other"));

struct UnboundCase {
    const char* name;
    std::optional<std::string> backend;  // none: the portal has no GlobalShortcuts backend
    const char* reason;                  // the cause on stderr, up to the end or to a colon
    std::string body;
    friend void PrintTo(const UnboundCase& unbound, std::ostream* out) { *out << unbound.name; }
};

/// A Wayland session where the portal binds no shortcut: the helper says so once, takes no X grab
/// in its place, and the menu still records.
class UnboundPortalShortcut : public HelperProgram,
                              public ::testing::WithParamInterface<UnboundCase> {};

TEST_P(UnboundPortalShortcut, IsReportedOnceAndTheMenuStillRecords) {
    const UnboundCase& unbound = GetParam();
    start_portal(unbound.backend);
    start_helper({kWaylandSession, kTestDesktop});
    expect_told_once_without_x_grab(unbound.body, unbound.reason);
}

INSTANTIATE_TEST_SUITE_P(
    HelperProgram, UnboundPortalShortcut,
    ::testing::Values(
        UnboundCase{"Refused", "refuse", "the desktop did not bind it (the user cancelled)\n",
                    "El escritorio no asigno CommandOrControl+Shift+Alt+R ni otro atajo al "
                    "helper." +
                        std::string(kMenuHint)},
        UnboundCase{"NothingBound", "none", "the desktop bound no trigger for it\n",
                    "El escritorio no asigno CommandOrControl+Shift+Alt+R ni otro atajo al "
                    "helper." +
                        std::string(kMenuHint)},
        UnboundCase{"NoGlobalShortcuts", std::nullopt,
                    "the desktop portal offers no global shortcuts: ",
                    "El portal de este escritorio no ofrece atajos globales, asi que "
                    "CommandOrControl+Shift+Alt+R no llega al helper." +
                        std::string(kMenuHint)}),
    [](const auto& info) { return std::string(info.param.name); });

struct RegistryCase {
    const char* name;
    const char* desktop;                  // the frontend's mode
    const char* current_desktop;          // XDG_CURRENT_DESKTOP
    std::optional<std::string> recorder;  // GNOME's screen recorder binding; none: no schema
    std::optional<std::string> reason;    // none: bound, each press toggles
    std::string body;
    friend void PrintTo(const RegistryCase& registry, std::ostream* out) { *out << registry.name; }
};

/// A newer portal with the host Registry: the helper registers its id once, before its first
/// shortcuts call, with its desktop entry in place; then the list of shortcuts the desktop answers
/// decides, whatever the response, and a combination the desktop keeps for itself is said once.
class RegisteredPortalShortcut : public HelperProgram,
                                 public ::testing::WithParamInterface<RegistryCase> {};

/// What the portal backend sees of a helper that registers its id and binds at once.
constexpr const char* kRegisteredAndBound =
    "ready\n"
    "register com.nuvelta.helper.macos\n"
    "session com.nuvelta.helper.macos\n"
    "bind CommandOrControl+Shift+Alt+R CTRL+SHIFT+ALT+r\n";

TEST_P(RegisteredPortalShortcut, RegistersItsIdAndUsesWhatTheDesktopBound) {
    const RegistryCase& registry = GetParam();
    start_frontend(registry.desktop);
    std::vector<std::string> environment{
        kWaylandSession, std::string("XDG_CURRENT_DESKTOP=") + registry.current_desktop,
        without_installed_entry()};
    if (registry.recorder) {
        for (auto& setting : gnome_keybindings(*registry.recorder)) {
            environment.push_back(setting);
        }
    }
    start_helper(environment);
    ASSERT_TRUE(wait_until([&] {
        return backend_output().find("bind CommandOrControl+Shift+Alt+R") != std::string::npos;
    })) << backend_output()
        << helper_errors();
    EXPECT_EQ(backend_output(), kRegisteredAndBound);
    EXPECT_EQ(read_text(application_entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=Nuvelta Companion\n"
              "Exec=\"" +
                  fs::canonical(kHelper).string() +
                  "\"\n"
                  "Terminal=false\n");
    EXPECT_EQ(permission_bits(application_entry()), permission_bits(session_.autostart_entry()));

    if (registry.reason) {
        expect_told_once_without_x_grab(registry.body, *registry.reason);
        return;
    }
    press_through_portal();
    ASSERT_TRUE(wait_for_notification(kStarted)) << helper_errors();
    press_through_portal();
    ASSERT_TRUE(wait_for_notification(kSaved)) << helper_errors();
    EXPECT_EQ(notifications(), (std::vector<Notification>{kStarted, kSaved}));
    EXPECT_THAT(
        helper_errors(),
        testing::MatchesRegex("macOS helper recording started from tray/menu: [0-9a-f-]{36}\n"));
    EXPECT_EQ(quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HelperProgram, RegisteredPortalShortcut,
    ::testing::Values(
        RegistryCase{"GnomeAddedWithTheRecorderFreed", "gnome", "GNOME", "@as []", std::nullopt,
                     ""},
        RegistryCase{"GnomeAddedAnotherTrigger", "gnome-other", "GNOME", "['<Ctrl><Shift><Alt>R']",
                     std::nullopt, ""},
        RegistryCase{"KdeBindsAtOnce", "kde", "KDE", std::nullopt, std::nullopt, ""},
        // A busy desktop: the first press comes before the binding's answer reached the helper.
        RegistryCase{"KdePressedBeforeItsAnswer", "kde-busy", "KDE", std::nullopt, std::nullopt,
                     ""},
        RegistryCase{"GnomeKeepsTheCombinationForItsRecorder", "gnome", "GNOME",
                     "['<Ctrl><Shift><Alt>R']",
                     "the desktop keeps it for itself (org.gnome.shell.keybindings "
                     "show-screen-recording-ui)\n",
                     "El escritorio usa CommandOrControl+Shift+Alt+R para uno de sus propios "
                     "atajos. Cambia ese atajo en la configuracion de teclado del escritorio, o "
                     "el del helper en la configuracion de aplicaciones del escritorio "
                     "(Aplicaciones > Nuvelta Companion > Atajos globales)." +
                         std::string(kMenuHint)},
        RegistryCase{"GnomeDialogCancelled", "gnome-cancel", "GNOME", "@as []",
                     "the desktop did not bind it (response 2)\n",
                     "El escritorio no asigno CommandOrControl+Shift+Alt+R ni otro atajo al "
                     "helper." +
                         std::string(kMenuHint)}),
    [](const auto& info) { return std::string(info.param.name); });

// Installed, the program's desktop entry lies among the system's applications: the portal finds
// the id there, and nothing is written into the user's folder.
TEST_F(HelperProgram, AnInstalledDesktopEntryIsRegisteredAndNoneIsWrittenForTheUser) {
    const fs::path system_data = session_.root() / "usr-share";
    const fs::path installed = system_data / "applications/com.nuvelta.helper.macos.desktop";
    fs::create_directories(installed.parent_path());
    std::ofstream(installed) << "[Desktop Entry]\nType=Application\nName=Nuvelta Companion\n"
                                "Exec="
                             << fs::canonical(kHelper).string() << "\n";
    const std::string data_dirs =
        "XDG_DATA_DIRS=" + (session_.root() / "none").string() + ":" + system_data.string();
    start_frontend("kde", {data_dirs});
    start_helper({kWaylandSession, "XDG_CURRENT_DESKTOP=KDE", data_dirs});
    ASSERT_TRUE(wait_until([&] {
        return backend_output().find("bind CommandOrControl+Shift+Alt+R") != std::string::npos;
    })) << backend_output()
        << helper_errors();
    EXPECT_EQ(backend_output(), kRegisteredAndBound);
    EXPECT_FALSE(fs::exists(application_entry().parent_path()));
    EXPECT_EQ(helper_errors(), "");
    EXPECT_EQ(quit(), 0);
}

/// A Wayland session whose bus has no desktop portal, and none it could start.
class WithoutPortal : public HelperProgram {
  protected:
    WithoutPortal() : HelperProgram(DesktopSession::Services::None) {}
};

TEST_F(WithoutPortal, TheShortcutIsReportedOnceAndTheMenuStillRecords) {
    start_helper({kWaylandSession});
    expect_told_once_without_x_grab(
        "Este escritorio Wayland no tiene el portal de escritorio, y sin "
        "el CommandOrControl+Shift+Alt+R no llega al helper." +
            std::string(kMenuHint),
        "the Wayland session has no desktop portal: ");
}

TEST_F(WithoutPortal, AnX11SessionGrabsTheShortcutAsBefore) {
    start_helper();
    ASSERT_EQ(session_.run("xdotool", {"xdotool", "key", "ctrl+shift+alt+r"}), 0);
    EXPECT_TRUE(wait_for_notification(kStarted)) << helper_errors();
    EXPECT_EQ(quit(), 0);
}

const Notification kNoTray{
    "Nuvelta Companion sigue en marcha",
    "Este escritorio no muestra iconos de bandeja. En GNOME los muestra la extension "
    "AppIndicator. Aprobar conexiones e iniciar o detener grabaciones necesita el menu del "
    "helper."};
constexpr const char* kNoTrayLine =
    "Nuvelta Helper macOS is running, but this desktop shows no tray icons (no StatusNotifierItem "
    "host, no XEmbed tray): on GNOME the AppIndicator extension shows them; pairings and "
    "recordings need the helper's tray menu\n";

/// No tray shows the item: no watcher at all, or a watcher with no host. The helper says so once
/// and serves on; a panel that comes later gets the item.
class NoTray : public HelperProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoTray, IsReportedOnceAndALaterPanelGetsTheItem) {
    with_tray_host_ = false;
    const std::string before = GetParam();
    if (before == "no-host") start_watcher(before);
    start_helper();
    ASSERT_TRUE(wait_for_notification(kNoTray)) << helper_errors();
    EXPECT_EQ(helper_errors(), kNoTrayLine);
    EXPECT_EQ(notifications(), std::vector<Notification>{kNoTray});
    ASSERT_TRUE(wait_until([] { return http_request("GET", "/health").has_value(); }));
    EXPECT_EQ(http_request("GET", "/health")->status, 200);

    watcher_.reset();
    start_watcher("host");
    EXPECT_TRUE(wait_until([&] {
        return watcher_items("host").find("item " + owner_ + " ") != std::string::npos;
    })) << watcher_items("host")
        << helper_errors();
    EXPECT_EQ(label(4), "Iniciar grabacion");
    EXPECT_EQ(notifications(), std::vector<Notification>{kNoTray});
    EXPECT_EQ(quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(HelperProgram, NoTray, ::testing::Values("none", "no-host"),
                         [](const auto& info) {
                             return std::string(info.param) == "none" ? "NoWatcher"
                                                                      : "WatcherWithoutHost";
                         });

/// A tray shows the item: a panel with a StatusNotifierItem host, or an XEmbed tray.
class TrayShown : public HelperProgram, public ::testing::WithParamInterface<const char*> {};

TEST_P(TrayShown, NothingIsReported) {
    std::unique_ptr<TestProcess> trayer;
    if (std::string(GetParam()) == "xembed") {
        with_tray_host_ = false;
        trayer = session_.start("trayer", {"trayer", "--edge", "top"});
        ASSERT_TRUE(wait_until([&] {
            return session_.run("find-trayer", {"xdotool", "search", "--class", "trayer"}) == 0;
        }));
    }
    start_helper();
    if (trayer) {
        // The look at the XEmbed tray is a question to the X server, which leaves no trace a test
        // can see. The helper looks 3 s after its set-up, on a whole-second timer that may fire
        // up to 1 s late, and its set-up ended before its item answered start_helper: the look
        // is due after these 4 s, however busy the machine.
        std::this_thread::sleep_for(std::chrono::seconds(4));
    } else {
        // The look asks the watcher whether a panel shows items.
        EXPECT_TRUE(wait_until(
            [&] {
                return watcher_items("host").find("asked-host " + owner_ + "\n") !=
                       std::string::npos;
            },
            std::chrono::seconds(60)))
            << watcher_items("host");
    }
    // Two requests through the helper's event loop, the second sent once the loop has certainly
    // passed the look or the watcher's answer, show what the helper did with it.
    EXPECT_EQ(label(4), "Iniciar grabacion");
    EXPECT_EQ(label(4), "Iniciar grabacion");
    EXPECT_EQ(notifications(), std::vector<Notification>{});
    EXPECT_EQ(helper_errors(), "");
    EXPECT_EQ(quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(HelperProgram, TrayShown, ::testing::Values("watcher", "xembed"));

/// The processors this test may run on.
unsigned usable_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

/// A busy login: two busy loops per processor beside the helper, started again and again with a
/// panel's watcher already there. The item registers with the watcher at every start and GLib
/// reports nothing; a watcher that restarts gets the item again.
TEST_F(HelperProgram, OnABusyMachineTheTrayItemRegistersAtEveryStart) {
    constexpr int kStarts = 12;
    std::vector<std::unique_ptr<TestProcess>> loops;
    for (unsigned i = 0; i < 2 * usable_processors(); ++i) {
        // Bounded, should the test itself be killed: ended with their group at the end.
        loops.push_back(session_.start("busy-" + std::to_string(i),
                                       {"timeout", "600", "sh", "-c", "while :; do :; done"}));
    }
    const auto registered = [&] {
        return wait_until(
            [&] { return watcher_items("host").find("item " + owner_ + " ") != std::string::npos; },
            std::chrono::seconds(30));
    };
    for (int start = 0; start < kStarts; ++start) {
        start_helper();
        EXPECT_TRUE(registered()) << "start " << start << "\n"
                                  << watcher_items("host") << helper_errors();
        EXPECT_THAT(helper_errors(), Not(ContainsRegex("-(CRITICAL|WARNING) \\*\\*")))
            << "start " << start;
        if (start + 1 < kStarts) {
            ASSERT_EQ(quit(), 0);
        }
    }
    watcher_.reset();
    start_watcher("host");
    EXPECT_TRUE(registered()) << watcher_items("host") << helper_errors();
    EXPECT_EQ(quit(), 0);
}

TEST_F(HelperProgram, ScreenshotOfTheTrayAndItsOpenMenu) {
    // A stand-alone XEmbed tray: without a StatusNotifierWatcher the indicator docks into it.
    with_tray_host_ = false;
    auto trayer = session_.start(
        "trayer", {"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                   "--height", "24", "--transparent", "false", "--tint", "0x333333"});
    ASSERT_TRUE(wait_until([&] {
        return session_.run("find-trayer", {"xdotool", "search", "--class", "trayer"}) == 0;
    }));
    start_helper();
    // The helper's visible windows: the docked icon, then also the open menu.
    const auto visible_windows = [&] {
        session_.run("visible", {"xdotool", "search", "--onlyvisible", "--pid",
                                 std::to_string(helper_->pid())});
        std::vector<std::string> ids;
        std::istringstream lines(read_text(session_.output("visible")));
        for (std::string id; std::getline(lines, id);) ids.push_back(id);
        return ids;
    };
    // The docked icon: the helper's one visible window and where it is, found and measured in one
    // look (a second listing may already differ).
    std::string click_x;
    std::string click_y;
    const auto find_icon = [&] {
        const auto ids = visible_windows();
        if (ids.size() != 1) return false;
        if (session_.run("geometry", {"xdotool", "getwindowgeometry", "--shell", ids.front()}) !=
            0) {
            return false;
        }
        const std::string geometry = read_text(session_.output("geometry"));
        std::smatch x, y;
        if (!std::regex_search(geometry, x, std::regex("X=(\\d+)")) ||
            !std::regex_search(geometry, y, std::regex("Y=(\\d+)"))) {
            return false;
        }
        click_x = std::to_string(std::stoi(x[1]) + 9);
        click_y = std::to_string(std::stoi(y[1]) + 9);
        return true;
    };
    ASSERT_TRUE(wait_until(find_icon)) << "the icon docks";
    ASSERT_EQ(session_.run("click", {"xdotool", "mousemove", click_x, click_y, "click", "1"}), 0);
    ASSERT_TRUE(wait_until([&] { return visible_windows().size() > 1; }))
        << "a left click opens the menu";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the menu draw itself

    const fs::path artefacts = fs::path(NUVELTA_TEST_BIN_DIR).parent_path() / "test-artifacts";
    fs::create_directories(artefacts);
    const fs::path shot = artefacts / "tray-menu.png";
    ASSERT_EQ(session_.run("import",
                           {"import", "-window", "root", "-crop", "600x240+424+0", shot.string()}),
              0)
        << read_text(session_.errors("import"));
    EXPECT_GT(fs::file_size(shot), 0u);
    session_.run("escape", {"xdotool", "key", "Escape"});
    EXPECT_EQ(quit(), 0);
}

}  // namespace
