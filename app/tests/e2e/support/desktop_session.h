#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_process.h"

/// A virtual X display and a D-Bus session of their own (xvfb-run + dbus-run-session), and a
/// fresh home directory; the programs a test starts in it get its environment.
class DesktopSession {
  public:
    /// Which services the session's bus starts on demand: those installed on the machine (the
    /// desktop portal among them), or none.
    enum class Services { Installed, None };

    explicit DesktopSession(Services services = Services::Installed);
    ~DesktopSession();

    const std::filesystem::path& root() const { return dir_.path(); }
    const std::string& display() const { return display_; }
    const std::string& bus_address() const { return bus_address_; }
    const std::string& xauthority() const { return xauthority_; }
    /// The session's environment: display, bus, home, config, runtime and temporary directories,
    /// the data directory and the capture program, with `overrides` applied last.
    std::vector<std::string> environment(const std::vector<std::string>& overrides = {}) const;

    /// Starts a program in the session; its output goes to "<name>.out" and "<name>.err".
    std::unique_ptr<TestProcess> start(const std::string& name,
                                       const std::vector<std::string>& argv,
                                       const std::vector<std::string>& overrides = {}) const;
    /// Runs a program in the session to its end; its exit status.
    int run(const std::string& name, const std::vector<std::string>& argv) const;
    std::filesystem::path output(const std::string& name) const { return root() / (name + ".out"); }
    std::filesystem::path errors(const std::string& name) const { return root() / (name + ".err"); }

    std::filesystem::path home() const { return root() / "home"; }
    std::filesystem::path autostart_entry() const {
        return home() / ".config/autostart/Nuvelta Companion.desktop";
    }

  private:
    TempDir dir_;
    std::unique_ptr<TestProcess> session_;
    std::string display_;
    std::string bus_address_;
    std::string xauthority_;
};
