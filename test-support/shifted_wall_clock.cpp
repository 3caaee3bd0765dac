#include "shifted_wall_clock.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

ShiftedWallClock::ShiftedWallClock(const fs::path& dir) : file_(dir / "faketime.rc") {
    if (!fs::is_regular_file(NUVELTA_LIBFAKETIME)) {
        throw std::runtime_error(std::string("libfaketime is missing (") + NUVELTA_LIBFAKETIME +
                                 "): scripts/install-deps.sh installs the faketime package");
    }
    set("+0");
}

std::map<std::string, std::string> ShiftedWallClock::environment() const {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {
        {"LD_PRELOAD", NUVELTA_LIBFAKETIME},
        {"FAKETIME_TIMESTAMP_FILE", file_.string()},
        {"FAKETIME_NO_CACHE", "1"},
        {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
        // A sanitized program wants its own run time first; the preloaded library is harmless.
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
    };
}

void ShiftedWallClock::set(const std::string& offset) const {
    // Renamed into place: a reader never sees the file half written.
    const fs::path next = file_.string() + ".next";
    std::ofstream(next) << offset << "\n";
    fs::rename(next, file_);
}
