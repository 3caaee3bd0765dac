/*
 * Turns accelerator text into modifier bits and one normalised key name. `parse_shortcut` cuts the
 * text at each '+' and tries every part first as a modifier, then as a key; the first part that
 * breaks a rule ends the parse with an error quoting the whole text.
 */
#include "shell/shortcut.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "text.h"

namespace {

// Several names share a bit: "Cmd" and "Ctrl" both give Control, so "Cmd+Ctrl+R" holds the same
// modifiers as "Ctrl+R".
std::optional<std::uint8_t> modifier_named(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 12> kModifiers{{
        {"commandorcontrol", Shortcut::Control},
        {"cmdorctrl", Shortcut::Control},
        {"control", Shortcut::Control},
        {"ctrl", Shortcut::Control},
        {"command", Shortcut::Control},
        {"cmd", Shortcut::Control},
        {"shift", Shortcut::Shift},
        {"alt", Shortcut::Alt},
        {"option", Shortcut::Alt},
        {"super", Shortcut::Super},
        {"meta", Shortcut::Super},
        {"win", Shortcut::Super},
    }};
    const std::string key = ascii_lowercase(name);
    for (const auto& [candidate, modifier] : kModifiers) {
        if (candidate == key) return modifier;
    }
    return std::nullopt;
}

std::optional<std::string> key_named(std::string_view name) {
    if (name.size() == 1 && is_ascii_alnum(name[0])) return std::string(1, ascii_to_upper(name[0]));
    // The length limit leaves at most two digits, so `std::stoi` cannot overflow. Going through
    // the number drops a leading zero: "f05" becomes "F5", while "F0" and "F25" are refused. A
    // lone "F" was already taken as a letter above.
    if (name.size() >= 2 && name.size() <= 3 && (name[0] == 'F' || name[0] == 'f') &&
        std::all_of(name.begin() + 1, name.end(), is_ascii_digit)) {
        const int number = std::stoi(std::string(name.substr(1)));
        if (number >= 1 && number <= 24) return "F" + std::to_string(number);
    }
    return std::nullopt;
}

}  // namespace

std::expected<Shortcut, ShellError> parse_shortcut(std::string_view accelerator) {
    Shortcut shortcut;
    // Kept as typed and part of the defaulted comparison, so "Ctrl+R" and "Control+R" are not
    // equal although they mean the same keys.
    shortcut.text = std::string(accelerator);
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = accelerator.find('+', start);
        // For "Ctrl+R" the first part is positions 0 to 3 and the second starts at 5. After a
        // trailing '+' `start` equals the length, which `substr` accepts, and the empty part is
        // refused below.
        const std::string_view token = accelerator.substr(
            start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        if (token.empty()) {
            return std::unexpected(
                ShellError("invalid shortcut \"" + shortcut.text + "\": empty part"));
        }
        if (auto modifier = modifier_named(token)) {
            if (!shortcut.key.empty()) {
                return std::unexpected(ShellError("invalid shortcut \"" + shortcut.text +
                                                  "\": modifier after the key"));
            }
            // A repeated modifier changes nothing. "CommandOrControl+Shift+Alt+R" gives 1 | 2 | 4
            // = 7.
            shortcut.modifiers |= *modifier;
        } else if (auto key = key_named(token)) {
            if (!shortcut.key.empty()) {
                return std::unexpected(
                    ShellError("invalid shortcut \"" + shortcut.text + "\": more than one key"));
            }
            shortcut.key = *key;
        } else {
            return std::unexpected(ShellError("invalid shortcut \"" + shortcut.text +
                                              "\": unknown key \"" + std::string(token) + "\""));
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Reached with modifiers alone, such as "Ctrl+Shift".
    if (shortcut.key.empty()) {
        return std::unexpected(ShellError("invalid shortcut \"" + shortcut.text + "\": no key"));
    }
    return shortcut;
}
