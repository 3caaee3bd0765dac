/*
 * Writes, finds and removes XDG desktop entries, one kind that starts the program at login and one
 * that describes the application. The path functions choose a folder from environment variables,
 * and the text is built from a quoted command. Both kinds are then written by the same helper,
 * which checks the executable, makes the folder and swaps the file in by rename. No enabled flag
 * is kept in memory: the file itself is the state, so a change made by another program shows at
 * the next query. Failures come back as ShellError values.
 */
#include "shell/autostart.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "environment.h"

namespace fs = std::filesystem;

namespace {

/// A user's XDG base directory: the variable's value when absolute, else `fallback` under the
/// home directory; `what` names the entry it is looked up for.
std::expected<fs::path, ShellError> xdg_home(const char* variable, const char* fallback,
                                             std::string_view what) {
    const auto value = environment_value(variable);
    // A relative value is ignored as if unset, so HOME matters only when the variable gives no
    // absolute path.
    if (value && fs::path(*value).is_absolute()) return fs::path(*value);
    const auto home = environment_value("HOME");
    if (!home || home->empty()) {
        return std::unexpected(ShellError("no home directory for the " + std::string(what)));
    }
    return fs::path(*home) / fallback;
}

/// A desktop entry named `name` that runs `command`, with `extra` lines after the common ones.
std::string desktop_entry_text(std::string_view name, const std::string& command,
                               std::string_view extra) {
    // `command` goes in unchanged, so callers quote it first, and `extra` has to bring its own
    // line ends.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           std::string(name) +
           "\n"
           "Exec=" +
           command +
           "\n"
           "Terminal=false\n" +
           std::string(extra);
}

/// Writes a desktop entry that starts `executable` at `path`, its folder made when missing;
/// `what` names the entry and `folder` its folder in the errors. Written beside the entry and
/// renamed over it, so a reader never sees half an entry.
std::expected<void, ShellError> write_desktop_entry(const fs::path& path,
                                                    const fs::path& executable,
                                                    const std::string& text, std::string_view what,
                                                    std::string_view folder) {
    std::error_code error;
    // Checked before anything is created, so a refused executable leaves no folder or file behind.
    // A failure to look counts as not existing.
    if (!executable.is_absolute() || !fs::exists(executable, error)) {
        return std::unexpected(ShellError("executable path is not absolute or does not exist: " +
                                          executable.string()));
    }
    const fs::path directory = path.parent_path();
    // A folder that already exists is no error here.
    fs::create_directories(directory, error);
    if (error) {
        return std::unexpected(ShellError("failed to create " + std::string(folder) +
                                          " directory " + directory.string() + ": " +
                                          error.message()));
    }
    const std::string failed = "failed to write " + std::string(what) + " " + path.string() + ": ";
    // The temporary file is in the same folder, hence on the same file system, which rename needs
    // to replace the entry in one step. "app.desktop" becomes "app.desktop.tmp-1234" for process
    // 1234, so two processes do not share one.
    fs::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Closing flushes the buffer, so a full disk may show only now; the stream is therefore
        // tested after the close.
        out.close();
        if (!out) {
            // Saved first, because removing the temporary file can change errno.
            const int saved = errno;
            fs::remove(temporary, error);
            return std::unexpected(ShellError(failed + std::strerror(saved)));
        }
    }
    fs::rename(temporary, path, error);
    if (error) {
        // A second error code keeps the rename's own error for the message below.
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(ShellError(failed + error.message()));
    }
    return {};
}

}  // namespace

XdgAutostart::XdgAutostart(fs::path entry_path, std::string product_name, fs::path executable,
                           std::vector<std::string> arguments)
    : entry_path_(std::move(entry_path)),
      product_name_(std::move(product_name)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

std::expected<fs::path, ShellError> XdgAutostart::entry_path_for(std::string_view product_name) {
    auto config_home = xdg_home("XDG_CONFIG_HOME", ".config", "autostart entry");
    if (!config_home) return std::unexpected(config_home.error());
    return *config_home / "autostart" / (std::string(product_name) + ".desktop");
}

std::expected<bool, ShellError> XdgAutostart::is_enabled() const {
    std::error_code error;
    return fs::exists(entry_path_, error);
}

// The argument is quoted even when it is plain, so an empty one stays an argument, as "". Line
// breaks are refused because an entry is read line by line and one would cut the Exec value short.
std::expected<std::string, ShellError> quote_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '\n' || c == '\r' || c == '\0') {
            return std::unexpected(ShellError("autostart argument contains a line break"));
        }
        // Inside double quotes these four are escaped with a backslash; the backslash itself is
        // then escaped once more by the desktop entry's string rules, and '%' is a field code.
        if (c == '"' || c == '`' || c == '$') {
            // Two backslashes go before the character: a"b is written as a\\"b, the string rules
            // make that a\"b, and the Exec rules give a"b back.
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            // One backslash becomes four: the string rules halve them to two, and the Exec rules
            // to one.
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            // A doubled percent sign stands for a single one, so "50%" is written as "50%%".
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

// The program /opt/my app/run with the argument --hidden gives "/opt/my app/run" "--hidden", each
// part in its own quotes. One argument that cannot be quoted fails the whole text.
std::expected<std::string, ShellError> XdgAutostart::entry_text() const {
    auto exec = quote_exec_argument(executable_.string());
    if (!exec) return std::unexpected(exec.error());
    std::string command = *exec;
    for (const auto& argument : arguments_) {
        auto quoted = quote_exec_argument(argument);
        if (!quoted) return std::unexpected(quoted.error());
        command += ' ' + *quoted;
    }
    return desktop_entry_text(product_name_, command, "X-GNOME-Autostart-enabled=true\n");
}

std::expected<void, ShellError> XdgAutostart::enable() const {
    // The text is built before the disk is touched, so an argument that cannot be quoted leaves an
    // earlier entry as it was.
    auto text = entry_text();
    if (!text) return std::unexpected(text.error());
    return write_desktop_entry(entry_path_, executable_, *text, "autostart entry", "autostart");
}

std::expected<void, ShellError> XdgAutostart::disable() const {
    std::error_code error;
    // Disabling what is not enabled succeeds. If the file vanishes after this test, remove reports
    // no error, so that succeeds too.
    if (!fs::exists(entry_path_, error)) return {};
    fs::remove(entry_path_, error);
    if (error) {
        return std::unexpected(ShellError("failed to remove autostart entry " +
                                          entry_path_.string() + ": " + error.message()));
    }
    return {};
}

std::expected<fs::path, ShellError> application_entry_path_for(std::string_view application_id) {
    auto data_home = xdg_home("XDG_DATA_HOME", ".local/share", "application entry");
    if (!data_home) return std::unexpected(data_home.error());
    return *data_home / "applications" / (std::string(application_id) + ".desktop");
}

std::optional<fs::path> installed_application_entry(std::string_view application_id,
                                                    const std::optional<std::string>& data_dirs) {
    // An empty value counts as unset and gives the two default folders.
    const std::string folders =
        data_dirs && !data_dirs->empty() ? *data_dirs : "/usr/local/share/:/usr/share/";
    const std::string name = std::string(application_id) + ".desktop";
    // Walks the colon-separated list: "/a:/b" gives "/a" with start moving to 3, then "/b" with
    // start moving to 6, past the length of 5, which ends the loop.
    for (std::size_t start = 0; start <= folders.size();) {
        // With no further colon, find returns npos, and the minimum turns that into the end of the
        // text.
        const std::size_t colon = std::min(folders.find(':', start), folders.size());
        const fs::path folder = folders.substr(start, colon - start);
        start = colon + 1;
        // This also skips the empty pieces that doubled or trailing colons leave.
        if (!folder.is_absolute()) continue;
        const fs::path entry = folder / "applications" / name;
        std::error_code ignored;
        // The first folder with a match wins, so the order of the list is its priority; a folder
        // that cannot be looked at counts as having none.
        if (fs::is_regular_file(entry, ignored)) return entry;
    }
    return std::nullopt;
}

std::optional<fs::path> installed_application_entry(std::string_view application_id) {
    return installed_application_entry(application_id, environment_value("XDG_DATA_DIRS"));
}

std::expected<void, ShellError> write_application_entry(const fs::path& path,
                                                        std::string_view product_name,
                                                        const fs::path& executable) {
    auto exec = quote_exec_argument(executable.string());
    if (!exec) return std::unexpected(exec.error());
    // The empty last part leaves out the autostart line, which has no use in an application entry.
    return write_desktop_entry(path, executable, desktop_entry_text(product_name, *exec, ""),
                               "application entry", "applications");
}

std::expected<fs::path, ShellError> current_executable() {
    std::error_code error;
    // On Linux this link leads to the running program's file. If that file was deleted meanwhile,
    // the path cannot be resolved and the error is returned.
    fs::path path = fs::canonical("/proc/self/exe", error);
    if (error) {
        return std::unexpected(
            ShellError("failed to find the running executable: " + error.message()));
    }
    return path;
}
