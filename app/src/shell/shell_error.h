#pragma once

#include <string>
#include <utility>

/// A failure of the window shell or one of its plug-ins, with its display text.
struct ShellError {
    std::string message;

    explicit ShellError(std::string message) : message(std::move(message)) {}
    const std::string& text() const { return message; }
};
