#pragma once

#include <filesystem>
#include <map>
#include <string>

/// A wall clock that a test sets forward under programs it runs: libfaketime preloaded into them
/// reads the offset from a file at every call, while their monotonic clock stays the system's.
class ShiftedWallClock {
  public:
    /// The offset file goes into `dir`; the offset starts at "+0". Throws when libfaketime is
    /// missing (scripts/install-deps.sh installs it).
    explicit ShiftedWallClock(const std::filesystem::path& dir);

    /// The variables (NAME to value) that give a program this clock.
    std::map<std::string, std::string> environment() const;
    /// Moves the programs' wall clock to `offset` from the real one, in libfaketime's form
    /// ("+1h", "-30s").
    void set(const std::string& offset) const;

  private:
    std::filesystem::path file_;
};

/// The variables (NAME to value) that make a program's clocks, the monotonic ones and its timers
/// included, run at `speed` times the system's: below 1, like a sound card whose crystal is slow.
/// Throws when libfaketime is missing.
std::map<std::string, std::string> clockSpeedEnvironment(double speed);
