/*
 * Builds a nested desktop for tests: xvfb-run provides the X display, dbus-run-session runs inside
 * it, and a shell inside both writes their addresses to a file. The constructor polls for that
 * file and keeps its three values. environment() joins them with directories under the session's
 * root, and start() and run() pass the result to the programs they launch. The shell then becomes
 * a sleep that holds display and bus open until session_ is destroyed.
 */
#include "desktop_session.h"

#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

/// A session bus as dbus-run-session's own, without any service directory.
constexpr const char* kBusWithoutServices = R"xml(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)xml";

}  // namespace

DesktopSession::DesktopSession(Services services) {
    fs::create_directories(home() / ".config");
    fs::create_directories(root() / "runtime");
    // The XDG base directory rules require the runtime directory to be accessible to its owner
    // alone.
    fs::permissions(root() / "runtime", fs::perms::owner_all);
    fs::create_directories(root() / "tmp");
    const fs::path env_file = root() / "session.env";
    std::vector<std::string> bus{"dbus-run-session"};
    if (services == Services::None) {
        const fs::path config = root() / "session-bus.conf";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the bus reads it.
        std::ofstream(config) << kBusWithoutServices;
        bus.push_back("--config-file=" + config.string());
    }
    // The session's shell writes where its display and bus are, then waits to be ended.
    std::vector<std::string> argv{"xvfb-run", "-a", "-s", "-screen 0 1024x768x24 -nolisten tcp"};
    // xvfb-run must be outermost, so that the bus and the services it starts inherit DISPLAY.
    argv.insert(argv.end(), bus.begin(), bus.end());
    // The values go to a ".tmp" file that mv then renames, so the polling loop cannot see a
    // half-written one. "session" becomes $0 and the path $1, which spares quoting the path inside
    // the script.
    argv.insert(
        argv.end(),
        {"--", "sh", "-c",
         "printf '%s\\n%s\\n%s\\n' \"$DISPLAY\" \"$DBUS_SESSION_BUS_ADDRESS\" \"$XAUTHORITY\" "
         "> \"$1.tmp\" && "
         "mv \"$1.tmp\" \"$1\" && exec sleep 3600",
         "session", env_file.string()});
    session_ = std::make_unique<TestProcess>(
        argv,
        environment_with(
            {"HOME=" + home().string(), "XDG_RUNTIME_DIR=" + (root() / "runtime").string()}),
        root() / "session.out", root() / "session.err");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A zero wait tests whether the session has already exited, so an early failure is reported at
    // once with its error output instead of after 30 seconds.
    while (!fs::exists(env_file)) {
        if (std::chrono::steady_clock::now() > deadline ||
            session_->wait(std::chrono::milliseconds(0))) {
            throw std::runtime_error("the X and D-Bus session did not start: " +
                                     read_text(root() / "session.err"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string text = read_text(env_file);
    std::vector<std::string> lines;
    // Empty lines are kept: ":1\nA\n\n" gives ":1", "A" and "", so an empty XAUTHORITY still
    // counts as the third line. Text after the last line feed also forms a line.
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t lf = text.find('\n', at);
        lines.push_back(text.substr(at, lf - at));
        at = lf == std::string::npos ? text.size() : lf + 1;
    }
    if (lines.size() < 3) throw std::runtime_error("unreadable session file: " + text);
    display_ = lines[0];
    bus_address_ = lines[1];
    xauthority_ = lines[2];
}

// Members are destroyed in reverse order, so session_ stops its processes before dir_ goes.
DesktopSession::~DesktopSession() = default;

std::vector<std::string> DesktopSession::environment(
    const std::vector<std::string>& overrides) const {
    std::vector<std::string> values{
        "DISPLAY=" + display_,
        "XAUTHORITY=" + xauthority_,
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
        "HOME=" + home().string(),
        "XDG_CONFIG_HOME=" + (home() / ".config").string(),
        "XDG_RUNTIME_DIR=" + (root() / "runtime").string(),
        "TMPDIR=" + (root() / "tmp").string(),
        "NUVELTA_HELPER_MACOS_DATA_DIR=" + (root() / "data").string(),
        "NUVELTA_HELPER_AUDIO_BIN=" NUVELTA_TEST_BIN_DIR "/fake_capture_child",
        "NUVELTA_FAKE_CAPTURE=ready",
        "NO_AT_BRIDGE=1",
    };
    // Later entries win in environment_with, so overrides can replace the values above. An
    // override without "=", such as "DISPLAY", removes that variable.
    values.insert(values.end(), overrides.begin(), overrides.end());
    return environment_with(values);
}

std::unique_ptr<TestProcess> DesktopSession::start(
    const std::string& name, const std::vector<std::string>& argv,
    const std::vector<std::string>& overrides) const {
    // Reusing a name truncates the earlier output files. The caller owns the process, and
    // destroying it ends its whole process group.
    return std::make_unique<TestProcess>(argv, environment(overrides), output(name), errors(name));
}

int DesktopSession::run(const std::string& name, const std::vector<std::string>& argv) const {
    TestProcess child(argv, environment(), output(name), errors(name));
    auto status = child.wait(std::chrono::seconds(30));
    // Death by a signal gives its negated number, such as -15 for SIGTERM. A program still running
    // after 30 seconds gives -1, and the destructor of child then ends it.
    return status.value_or(-1);
}
