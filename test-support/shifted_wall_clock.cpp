#include "shifted_wall_clock.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

/// libfaketime preloaded into a program; throws when it is missing.
std::map<std::string, std::string> preloadedFaketime() {
    if (!fs::is_regular_file(NUVELTA_LIBFAKETIME)) {
        throw std::runtime_error(std::string("libfaketime is missing (") + NUVELTA_LIBFAKETIME +
                                 "): scripts/install-deps.sh installs the faketime package");
    }
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {
        {"LD_PRELOAD", NUVELTA_LIBFAKETIME},
        // A sanitized program wants its own run time first; the preloaded library is harmless.
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
    };
}

}  // namespace

ShiftedWallClock::ShiftedWallClock(const fs::path& dir) : file_(dir / "faketime.rc") {
    preloadedFaketime();
    set("+0");
}

std::map<std::string, std::string> ShiftedWallClock::environment() const {
    auto variables = preloadedFaketime();
    variables.merge(std::map<std::string, std::string>{
        {"FAKETIME_TIMESTAMP_FILE", file_.string()},
        {"FAKETIME_NO_CACHE", "1"},
        {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
    });
    return variables;
}

std::map<std::string, std::string> clockSpeedEnvironment(double speed) {
    std::ostringstream faketime;
    // No offset, only the rate: libfaketime takes a rate only after an offset.
    faketime << "+0 x" << speed;
    auto variables = preloadedFaketime();
    variables.emplace("FAKETIME", faketime.str());
    return variables;
}

void ShiftedWallClock::set(const std::string& offset) const {
    // Renamed into place: a reader never sees the file half written.
    const fs::path next = file_.string() + ".next";
    std::ofstream(next) << offset << "\n";
    fs::rename(next, file_);
}
