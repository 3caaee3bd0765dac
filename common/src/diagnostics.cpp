/*
 * Joins the text and its line end in one string for a single fwrite.
 */
#include "diagnostics.h"

#include <cstdio>
#include <string>

void print_diagnostic(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
