#pragma once

#include <optional>
#include <string>

/// The value of the environment variable `name`; empty when it is not set (a variable set to the
/// empty text is set).
std::optional<std::string> environment_value(const char* name);
