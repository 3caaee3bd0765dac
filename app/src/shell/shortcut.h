#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "shell/shell_error.h"

/// A key with modifiers, parsed from accelerator text such as "CommandOrControl+Shift+Alt+R".
/// On Linux "CommandOrControl" (and "CmdOrCtrl") means Control.
struct Shortcut {
    enum Modifier : std::uint8_t { Control = 1, Shift = 2, Alt = 4, Super = 8 };

    std::uint8_t modifiers = 0;
    /// The key's name: an upper-case letter, a digit, or "F1" to "F24".
    std::string key;
    /// The accelerator text it was parsed from.
    std::string text;

    bool operator==(const Shortcut&) const = default;
};

/// Parses accelerator text: modifiers and exactly one key, joined by '+'; modifier names are
/// matched without regard to case.
std::expected<Shortcut, ShellError> parse_shortcut(std::string_view accelerator);
