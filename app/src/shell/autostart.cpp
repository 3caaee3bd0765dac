#include "shell/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "environment.h"

namespace fs = std::filesystem;

XdgAutostart::XdgAutostart(fs::path entry_path, std::string product_name, fs::path executable,
                           std::vector<std::string> arguments)
    : entry_path_(std::move(entry_path)),
      product_name_(std::move(product_name)),
      executable_(std::move(executable)),
      arguments_(std::move(arguments)) {}

std::expected<fs::path, ShellError> XdgAutostart::entry_path_for(std::string_view product_name) {
    fs::path config_home;
    const auto xdg_config_home = environment_value("XDG_CONFIG_HOME");
    if (xdg_config_home && fs::path(*xdg_config_home).is_absolute()) {
        config_home = *xdg_config_home;
    } else {
        const auto home = environment_value("HOME");
        if (!home || home->empty()) {
            return std::unexpected(ShellError("no home directory for the autostart entry"));
        }
        config_home = fs::path(*home) / ".config";
    }
    return config_home / "autostart" / (std::string(product_name) + ".desktop");
}

std::expected<bool, ShellError> XdgAutostart::is_enabled() const {
    std::error_code error;
    return fs::exists(entry_path_, error);
}

std::expected<std::string, ShellError> quote_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '\n' || c == '\r' || c == '\0') {
            return std::unexpected(ShellError("autostart argument contains a line break"));
        }
        // Inside double quotes these four are escaped with a backslash; the backslash itself is
        // then escaped once more by the desktop entry's string rules, and '%' is a field code.
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += '"';
    return quoted;
}

std::expected<std::string, ShellError> XdgAutostart::entry_text() const {
    auto exec = quote_exec_argument(executable_.string());
    if (!exec) return std::unexpected(exec.error());
    std::string command = *exec;
    for (const auto& argument : arguments_) {
        auto quoted = quote_exec_argument(argument);
        if (!quoted) return std::unexpected(quoted.error());
        command += ' ' + *quoted;
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" +
           product_name_ +
           "\n"
           "Exec=" +
           command +
           "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, ShellError> XdgAutostart::enable() const {
    std::error_code error;
    if (!executable_.is_absolute() || !fs::exists(executable_, error)) {
        return std::unexpected(ShellError("executable path is not absolute or does not exist: " +
                                          executable_.string()));
    }
    auto text = entry_text();
    if (!text) return std::unexpected(text.error());
    const fs::path directory = entry_path_.parent_path();
    fs::create_directories(directory, error);
    if (error) {
        return std::unexpected(ShellError("failed to create autostart directory " +
                                          directory.string() + ": " + error.message()));
    }
    // Written beside the entry and renamed over it, so a reader never sees half an entry.
    fs::path temporary = entry_path_;
    temporary += ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << *text;
        out.close();
        if (!out) {
            const int saved = errno;
            fs::remove(temporary, error);
            return std::unexpected(ShellError("failed to write autostart entry " +
                                              entry_path_.string() + ": " + std::strerror(saved)));
        }
    }
    fs::rename(temporary, entry_path_, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(ShellError("failed to write autostart entry " +
                                          entry_path_.string() + ": " + error.message()));
    }
    return {};
}

std::expected<void, ShellError> XdgAutostart::disable() const {
    std::error_code error;
    if (!fs::exists(entry_path_, error)) return {};
    fs::remove(entry_path_, error);
    if (error) {
        return std::unexpected(ShellError("failed to remove autostart entry " +
                                          entry_path_.string() + ": " + error.message()));
    }
    return {};
}

std::expected<fs::path, ShellError> current_executable() {
    std::error_code error;
    fs::path path = fs::canonical("/proc/self/exe", error);
    if (error) {
        return std::unexpected(
            ShellError("failed to find the running executable: " + error.message()));
    }
    return path;
}
