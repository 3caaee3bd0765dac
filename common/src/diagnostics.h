#pragma once

#include <string_view>

/// Writes `line` and a line end to standard error in one piece, so that lines printed from
/// several threads never interleave.
void print_diagnostic(std::string_view line);
