/*
 * Tests the desktop side of the helper: shortcut texts, the desktop entries for autostart and for
 * the applications menu, and the state, events and autostart calls of a window shell. The entry
 * tests write real files under a temporary directory and compare them with entry_text, so both
 * kinds of entry are held to the same lines. The path tests change environment variables of the
 * whole process and put them back at their end. The shell tests run on a FakeShell made by
 * bare_shell.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "fake_shell.h"
#include "os/runtime.h"
#include "shell/autostart.h"
#include "shell/shortcut.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that line ends are compared as they were written. A file that cannot be
// opened reads as no text at all, not as an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ParseShortcut, ReadsModifiersAndOneKey) {
    auto shortcut = parse_shortcut("CommandOrControl+Shift+Alt+R");
    ASSERT_TRUE(shortcut) << shortcut.error().text();
    EXPECT_EQ(shortcut->modifiers, Shortcut::Control | Shortcut::Shift | Shortcut::Alt);
    EXPECT_EQ(shortcut->key, "R");
    // The text is kept as it was given, while the modifiers and the key are normalized forms of
    // it.
    EXPECT_EQ(shortcut->text, "CommandOrControl+Shift+Alt+R");

    struct Case {
        const char* text;
        std::uint8_t modifiers;
        const char* key;
    };
    // Names are matched without regard to case and the key is stored in upper case, so
    // "ctrl+shift+r" yields the key "R". Option is another name for Alt, and a key without a
    // modifier is accepted with modifiers 0.
    const Case good[] = {
        {"ctrl+shift+r", Shortcut::Control | Shortcut::Shift, "R"},
        {"CmdOrCtrl+F12", Shortcut::Control, "F12"},
        {"Super+Option+7", Shortcut::Super | Shortcut::Alt, "7"},
        {"q", 0, "Q"},
    };
    for (const auto& c : good) {
        auto parsed = parse_shortcut(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(parsed->key, c.key) << c.text;
    }
    // A shortcut needs exactly one key, and it comes last: "Ctrl+Shift" has none, "Ctrl+R+T" has
    // two and "R+Shift" puts a modifier after it. A part between two plus signs may not be
    // missing, and unknown names such as Hyper or F25 are refused.
    for (const char* bad :
         {"", "Shift+", "Ctrl++R", "Ctrl+Shift", "Ctrl+R+T", "Hyper+R", "F25", "R+Shift"}) {
        EXPECT_FALSE(parse_shortcut(bad)) << bad;
    }
}

TEST(QuoteExecArgument, EscapesWhatDesktopEntriesReserve) {
    // Two layers of escaping add up. Quoting an argument turns a double quote into backslash and
    // quote, and the string rules of the entry then double that backslash, giving two backslashes
    // before the quote. A backslash in the path therefore ends up as four. The percent sign is
    // doubled because a single one starts a field code in an Exec line.
    const std::pair<const char*, const char*> cases[] = {
        {"/usr/bin/helper", R"("/usr/bin/helper")"},
        {"/opt/My Apps/helper", R"("/opt/My Apps/helper")"},
        {R"(/a"b)", R"("/a\\"b")"},
        {"/a$b`c", R"("/a\\$b\\`c")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/100%", R"("/100%%")"},
    };
    for (const auto& [raw, quoted] : cases) {
        auto result = quote_exec_argument(raw);
        ASSERT_TRUE(result) << raw;
        EXPECT_EQ(*result, quoted) << raw;
    }
    // A line break has to be refused, since it would end the Exec line and let the rest of the
    // path be read as a key of its own.
    EXPECT_FALSE(quote_exec_argument("/a\nX-Injected=1"));
}

/// The lines every desktop entry of the helper's holds, for the program at `executable`.
std::string entry_text(const fs::path& executable) {
    // The path goes between the quotes unescaped, so the comparison holds for a test program whose
    // own path has no character that quote_exec_argument would change.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=Nuvelta Companion\n"
           "Exec=\"" +
           executable.string() +
           "\"\n"
           "Terminal=false\n";
}

TEST(XdgAutostart, EnableWritesTheEntryAndDisableRemovesIt) {
    TempDir dir;
    const fs::path entry = dir / "config/autostart/Nuvelta Companion.desktop";
    // The running test program serves as the executable: its canonical path is absolute and names
    // a file that exists, which enable asks for.
    const fs::path executable = fs::canonical("/proc/self/exe");
    XdgAutostart autostart(entry, "Nuvelta Companion", executable);

    // Neither the entry nor its parent folders exist yet, and that reads as off. The enable below
    // has to make the folders itself.
    EXPECT_EQ(autostart.is_enabled(), false);
    ASSERT_TRUE(autostart.enable());
    EXPECT_EQ(autostart.is_enabled(), true);
    EXPECT_EQ(read_file(entry), entry_text(executable) + "X-GNOME-Autostart-enabled=true\n");
    // Enabling again replaces the entry.
    std::ofstream(entry) << "stale";
    ASSERT_TRUE(autostart.enable());
    EXPECT_NE(read_file(entry), "stale");
    // Counts what lies in the autostart folder: one item means that replacing the entry left no
    // temporary file or second copy beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}),
              1);

    ASSERT_TRUE(autostart.disable());
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_TRUE(autostart.disable()) << "disabling twice is no error";
}

TEST(XdgAutostart, FailuresAreErrorsWithTheirCause) {
    TempDir dir;
    const fs::path executable = fs::canonical("/proc/self/exe");
    std::ofstream(dir / "file") << "x";

    // The directory cannot be made: its parent is a regular file.
    XdgAutostart blocked(dir / "file/autostart/entry.desktop", "P", executable);
    auto enabled = blocked.enable();
    ASSERT_FALSE(enabled);
    EXPECT_NE(enabled.error().text().find("failed to create autostart directory"),
              std::string::npos);
    EXPECT_EQ(blocked.is_enabled(), false) << "a failed look counts as off";

    // A relative executable and one that does not exist are both refused before anything is
    // written, as the check for a.desktop below shows.
    EXPECT_FALSE(XdgAutostart(dir / "a.desktop", "P", "relative/helper").enable());
    EXPECT_FALSE(XdgAutostart(dir / "a.desktop", "P", dir / "missing").enable());
    EXPECT_FALSE(fs::exists(dir / "a.desktop"));

    // An entry that cannot be removed.
    fs::create_directories(dir / "busy.desktop/inside");
    XdgAutostart busy(dir / "busy.desktop", "P", executable);
    EXPECT_EQ(busy.is_enabled(), true);
    auto disabled = busy.disable();
    ASSERT_FALSE(disabled);
    EXPECT_NE(disabled.error().text().find("failed to remove autostart entry"), std::string::npos);
}

TEST(XdgAutostart, EntryPathFollowsXdgConfigHomeThenHome) {
    const char* saved_config = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    // Copied into strings at once, because the setenv calls below may invalidate the pointers that
    // getenv returned.
    const std::string old_config = saved_config ? saved_config : "";
    const std::string old_home = saved_home ? saved_home : "";

    setenv("HOME", "/home/someone", 1);
    setenv("XDG_CONFIG_HOME", "/xdg", 1);
    EXPECT_EQ(XdgAutostart::entry_path_for("Nuvelta Companion"),
              fs::path("/xdg/autostart/Nuvelta Companion.desktop"));
    // A relative XDG_CONFIG_HOME is treated as if it were unset, so the path falls back to .config
    // under HOME. With neither variable to build on there is no path at all.
    setenv("XDG_CONFIG_HOME", "relative", 1);
    EXPECT_EQ(XdgAutostart::entry_path_for("P"),
              fs::path("/home/someone/.config/autostart/P.desktop"));
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(XdgAutostart::entry_path_for("P"),
              fs::path("/home/someone/.config/autostart/P.desktop"));
    unsetenv("HOME");
    EXPECT_FALSE(XdgAutostart::entry_path_for("P"));

    // No branch for a variable that was unset at the start is needed here: both were removed by
    // the last steps above, so leaving them alone restores that state.
    if (saved_home) setenv("HOME", old_home.c_str(), 1);
    if (saved_config) setenv("XDG_CONFIG_HOME", old_config.c_str(), 1);
}

TEST(ApplicationEntry, PathFollowsXdgDataHomeThenHome) {
    const char* saved_data = std::getenv("XDG_DATA_HOME");
    const char* saved_home = std::getenv("HOME");
    const std::string old_data = saved_data ? saved_data : "";
    const std::string old_home = saved_home ? saved_home : "";

    struct Case {
        const char* data_home;  // null: unset
        const char* home;       // null: unset
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"/data", "/home/someone", fs::path("/data/applications/com.example.app.desktop")},
        {"relative", "/home/someone",
         fs::path("/home/someone/.local/share/applications/com.example.app.desktop")},
        {nullptr, "/home/someone",
         fs::path("/home/someone/.local/share/applications/com.example.app.desktop")},
        {nullptr, nullptr, std::nullopt},
    };
    // Both variables are set or removed for each case, so no case depends on what the one before
    // it left behind.
    for (const Case& c : cases) {
        c.data_home ? setenv("XDG_DATA_HOME", c.data_home, 1) : unsetenv("XDG_DATA_HOME");
        c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        const auto path = application_entry_path_for("com.example.app");
        if (c.expected) {
            EXPECT_EQ(path, *c.expected) << (c.data_home ? c.data_home : "(unset)");
        } else {
            EXPECT_FALSE(path);
        }
    }

    // A variable that did not exist before is removed again, because an empty value is not the
    // same as an absent one to other code in this process.
    saved_home ? setenv("HOME", old_home.c_str(), 1) : unsetenv("HOME");
    saved_data ? setenv("XDG_DATA_HOME", old_data.c_str(), 1) : unsetenv("XDG_DATA_HOME");
}

TEST(ApplicationEntry, AnInstalledEntryIsFoundInTheFirstDataFolderThatHoldsIt) {
    TempDir dir;
    const auto entry_in = [&](const char* folder) {
        return dir / folder / "applications/com.example.app.desktop";
    };
    // The entry is put into "second" and "third" only. "first" is not created, so it stands for a
    // data folder that is listed but missing.
    for (const char* folder : {"second", "third"}) {
        fs::create_directories(entry_in(folder).parent_path());
        std::ofstream(entry_in(folder)) << "[Desktop Entry]\n";
    }
    // A folder where the entry's name is a folder holds no entry.
    fs::create_directories(entry_in("folder"));
    const std::string first = (dir / "first").string();
    const std::string second = (dir / "second").string();
    const std::string third = (dir / "third").string();
    const std::string folder = (dir / "folder").string();

    struct Case {
        std::string data_dirs;
        std::optional<fs::path> expected;
    };
    // The order of the list decides, not the names: with first, third and second listed, the
    // answer comes from third. Trailing slashes and empty parts between colons do not disturb the
    // search.
    const Case cases[] = {
        {second, entry_in("second")},
        {first + ":" + third + ":" + second, entry_in("third")},
        {first + "/:" + second + "/",
         fs::path(second + "/") / "applications/com.example.app.desktop"},
        {"::" + folder + "::" + second, entry_in("second")},
        {first, std::nullopt},
        {folder, std::nullopt},
        // A relative folder is no data folder, whatever the working folder holds.
        {fs::relative(dir / "second").string(), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(installed_application_entry("com.example.app", c.data_dirs), c.expected)
            << c.data_dirs;
    }
    // Unset or empty: /usr/local/share, then /usr/share, as this machine's entries lie there.
    EXPECT_EQ(installed_application_entry("com.example.none", std::nullopt), std::nullopt);
    EXPECT_EQ(installed_application_entry("com.example.none", ""), std::nullopt);
    // Looks for an entry this machine really has, skipping those that /usr/local/share also holds,
    // since that folder is searched first and would give another path. The error code makes a
    // missing folder an empty loop, and the checks below are then left out.
    std::optional<fs::path> system_entry;
    std::error_code error;
    for (const auto& file : fs::directory_iterator("/usr/share/applications", error)) {
        if (file.path().extension() == ".desktop" &&
            !fs::exists("/usr/local/share/applications" / file.path().filename())) {
            system_entry = file.path();
            break;
        }
    }
    if (system_entry) {
        // stem removes just the last extension, so a file named org.example.app.desktop gives the
        // id org.example.app.
        const std::string id = system_entry->stem().string();
        EXPECT_EQ(installed_application_entry(id, std::nullopt), system_entry);
        EXPECT_EQ(installed_application_entry(id, ""), system_entry);
    }
}

TEST(ApplicationEntry, NamesTheProgramStartsItsExecutableAndIsWrittenAsTheAutostartEntry) {
    TempDir dir;
    const fs::path executable = fs::canonical("/proc/self/exe");
    const fs::path entry = dir / "data/applications/com.example.app.desktop";
    ASSERT_TRUE(write_application_entry(entry, "Nuvelta Companion", executable));
    EXPECT_EQ(read_file(entry), entry_text(executable));
    // Writing again replaces a stale entry and leaves nothing beside it.
    std::ofstream(entry) << "stale";
    ASSERT_TRUE(write_application_entry(entry, "Nuvelta Companion", executable));
    EXPECT_NE(read_file(entry), "stale");
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator{}),
              1);
    // The same mode as the autostart entry's.
    const fs::path autostart = dir / "config/autostart/Nuvelta Companion.desktop";
    ASSERT_TRUE(XdgAutostart(autostart, "Nuvelta Companion", executable).enable());
    // Compares the two files with each other and not with a fixed mode, so the check does not
    // depend on the umask of the test run.
    EXPECT_EQ(fs::status(entry).permissions(), fs::status(autostart).permissions());

    std::ofstream(dir / "file") << "x";
    const auto blocked =
        write_application_entry(dir / "file/applications/a.desktop", "P", executable);
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().text().find("failed to create applications directory"),
              std::string::npos)
        << blocked.error().text();
    EXPECT_FALSE(write_application_entry(dir / "b.desktop", "P", "relative/helper"));
    EXPECT_FALSE(fs::exists(dir / "b.desktop"));
}

// Builds a shell with its own small runtime and whatever the builder holds, by default nothing,
// and hands its ownership to the caller. The check is an EXPECT because the ASSERT macros can be
// used only in functions that return void.
std::unique_ptr<FakeShell> bare_shell(ShellBuilder builder = {}) {
    auto shell = FakeShell::build(ShellConfig{"P", "1", "id", "bin", {}, {}}, std::move(builder),
                                  std::make_shared<AsyncRuntime>(1, 1), FakeShellOptions{});
    EXPECT_TRUE(shell);
    return std::move(*shell);
}

TEST(WindowShell, ManagedStateIsHandedOutByTypeAndTheFirstValueStays) {
    ShellBuilder builder;
    builder.manage(std::string("first")).manage(42);
    auto shell = bare_shell(std::move(builder));
    // A string is already managed from the builder, so this value is dropped and try_state below
    // still gives "first". A type that was not managed, such as double, gives nothing.
    shell->manage(std::string("second"));
    EXPECT_EQ(shell->try_state<std::string>(), "first");
    EXPECT_EQ(shell->try_state<int>(), 42);
    EXPECT_FALSE(shell->try_state<double>());
}

TEST(WindowShell, EventsReachTheListenersOfTheirNameOnly) {
    auto shell = bare_shell();
    std::vector<std::string> started, stopped;
    const auto a = shell->listen("started", [&](std::string_view p) { started.emplace_back(p); });
    shell->listen("stopped", [&](std::string_view p) { stopped.emplace_back(p); });
    // The payload is JSON text, quotes included, and reaches the listener as it was given.
    ASSERT_TRUE(shell->emit("started", "\"1\""));
    shell->unlisten(a);
    // Emitting still succeeds although the one listener for this name is gone; the payload "2"
    // must not show up in started.
    ASSERT_TRUE(shell->emit("started", "\"2\""));
    ASSERT_TRUE(shell->emit("stopped", "\"3\""));
    EXPECT_EQ(started, std::vector<std::string>{"\"1\""});
    EXPECT_EQ(stopped, std::vector<std::string>{"\"3\""});
}

TEST(WindowShell, StartAtLoginNeedsItsPlugIn) {
    auto shell = bare_shell();
    EXPECT_FALSE(shell->autostart_is_enabled());
    EXPECT_FALSE(shell->enable_autostart());
    EXPECT_FALSE(shell->disable_autostart());
}

}  // namespace
