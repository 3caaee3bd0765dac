#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_error.h"

/// Start at login as an XDG Autostart desktop entry: the entry exists = enabled; enable writes it
/// (replacing any earlier one), disable removes it.
class XdgAutostart {
  public:
    XdgAutostart(std::filesystem::path entry_path, std::string product_name,
                 std::filesystem::path executable, std::vector<std::string> arguments = {});

    /// The entry "<product name>.desktop" in `$XDG_CONFIG_HOME/autostart` (an absolute
    /// `XDG_CONFIG_HOME` only), else `$HOME/.config/autostart`.
    static std::expected<std::filesystem::path, ShellError> entry_path_for(
        std::string_view product_name);

    /// True when the entry exists; a failure to look counts as false.
    std::expected<bool, ShellError> is_enabled() const;
    std::expected<void, ShellError> enable() const;
    std::expected<void, ShellError> disable() const;

    /// The entry's text: a desktop entry whose `Exec` starts the executable with the arguments.
    std::expected<std::string, ShellError> entry_text() const;

    const std::filesystem::path& entry_path() const { return entry_path_; }

  private:
    std::filesystem::path entry_path_;
    std::string product_name_;
    std::filesystem::path executable_;
    std::vector<std::string> arguments_;
};

/// The desktop entry that names the application to the desktop, "<application id>.desktop" in
/// `$XDG_DATA_HOME/applications` (an absolute `XDG_DATA_HOME` only), else
/// `$HOME/.local/share/applications`: a desktop that binds shortcuts only for an application it
/// knows looks the id up there, and shows the entry's name.
std::expected<std::filesystem::path, ShellError> application_entry_path_for(
    std::string_view application_id);

/// The application's entry as the system's data folders hold it, "applications/<application
/// id>.desktop" in the first folder of `data_dirs` (an `XDG_DATA_DIRS` value, absolute folders
/// only; unset or empty: "/usr/local/share" and "/usr/share") where it is a file, as a package
/// installs it; none when no folder holds one.
std::optional<std::filesystem::path> installed_application_entry(
    std::string_view application_id, const std::optional<std::string>& data_dirs);

/// As above, for this process's `XDG_DATA_DIRS`.
std::optional<std::filesystem::path> installed_application_entry(std::string_view application_id);

/// Writes the application's entry at `path` (replacing any earlier one), written as the autostart
/// entry is: named `product_name`, its `Exec` the executable.
std::expected<void, ShellError> write_application_entry(const std::filesystem::path& path,
                                                        std::string_view product_name,
                                                        const std::filesystem::path& executable);

/// The running program's executable, canonical.
std::expected<std::filesystem::path, ShellError> current_executable();

/// Quotes one argument for a desktop entry's `Exec` key.
std::expected<std::string, ShellError> quote_exec_argument(std::string_view argument);
