/*
 * Brings up a private sound server in a temporary directory, makes its sinks and source, keeps a
 * silence player on each sink and waits until everything is listed as running. Control goes from
 * the server processes to their socket, then to the exported environment, through which the pactl
 * and pacat children find the server, and last to the players and the device check. Each wait
 * polls against a deadline, and those made while the server comes up on its socket or settles its
 * devices also fail early when a server process has ended. The lists of server processes and of
 * players are the shared state that the log, the checks and the shutdown work from.
 */
#include "pulse_daemon.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "pulse_socket.h"
#include "shifted_wall_clock.h"

namespace fs = std::filesystem;

namespace {

// Each wait counts this limit from its own beginning, so a whole start, made of several waits, can
// take longer than 15 seconds.
constexpr auto kStartLimit = std::chrono::seconds(15);
// The grace given to each server process separately before it gets SIGKILL.
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr const char* kPlayerLatencyMsec = "50";
/// How much of a server's log a failure message quotes.
constexpr std::size_t kLogTailBytes = 4096;

/// The session manager's own configuration on top of the installed one: the tests' sinks are
/// the server's null sinks, so it watches no devices. Its Bluetooth monitor would also end it at
/// start on a machine that systemd did not boot (it needs logind's /run/systemd/users).
/// WirePlumber 0.4 reads the Lua files and passes over the fragment; 0.5 reads only the fragment
/// (and logs that it ignores the Lua files).
constexpr const char* kWirePlumberMainConfig =
    "alsa_monitor.enabled = false\n"
    "v4l2_monitor.enabled = false\n"
    "libcamera_monitor.enabled = false\n";
constexpr const char* kWirePlumberBluetoothConfig = "bluez_monitor.enabled = false\n";
constexpr const char* kWirePlumberProfileConfig =
    "wireplumber.profiles = {\n"
    "  main = {\n"
    "    monitor.alsa = disabled\n"
    "    monitor.alsa-midi = disabled\n"
    "    monitor.bluez = disabled\n"
    "    monitor.bluez-midi = disabled\n"
    "    monitor.bluez.seat-monitoring = disabled\n"
    "    support.logind = disabled\n"
    "    monitor.v4l2 = disabled\n"
    "    monitor.libcamera = disabled\n"
    "  }\n"
    "}\n";

/// The end of a file, from the start of a line.
std::string tailOf(const fs::path& file) {
    // A log that cannot be opened reads as empty text, so a failure message is still built. A log
    // of 5000 bytes loses its first 904, then what is left of the line that was cut; if the kept
    // 4096 bytes hold no line break, they all stay.
    std::ifstream in(file);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (text.size() <= kLogTailBytes) return text;
    text.erase(0, text.size() - kLogTailBytes);
    if (const auto line = text.find('\n'); line != std::string::npos) text.erase(0, line + 1);
    return text;
}

// The stream is a temporary that closes at the end of its statement, so the text is written out
// before the caller starts a program that reads it.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

// The test is a real connection, closed at once: a socket file that exists but has no listener
// does not count as up.
bool acceptsClients(const fs::path& socket) {
    const int fd = connectToSocket(socket);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

/// The sinks and the microphone source, as commands of the server's command language.
std::vector<std::string> setupCommands(const PulseDaemon::Config& config) {
    // The order matters: the remapped source names the monitor of the second null sink as its
    // master, so that sink has to exist first, and the defaults name devices made before them.
    // PulseAudio runs these lines as its start script; for PipeWire each one becomes the arguments
    // of a pactl call.
    std::ostringstream speakers, microphoneInput, microphone;
    speakers << "load-module module-null-sink sink_name=" << PulseDaemon::kSpeakers
             << " format=" << config.speakersFormat << " rate=" << config.speakersRate
             << " channels=" << config.speakersChannels;
    microphoneInput << "load-module module-null-sink sink_name=" << PulseDaemon::kMicrophoneInput
                    << " format=" << config.microphoneFormat << " rate=" << config.microphoneRate
                    << " channels=" << config.microphoneChannels;
    microphone << "load-module module-remap-source source_name=" << PulseDaemon::kMicrophone
               << " master=" << PulseDaemon::kMicrophoneInput
               << ".monitor format=" << config.microphoneFormat << " rate=" << config.microphoneRate
               << " channels=" << config.microphoneChannels;
    return {speakers.str(), microphoneInput.str(), microphone.str(),
            std::string("set-default-sink ") + PulseDaemon::kSpeakers,
            std::string("set-default-source ") + PulseDaemon::kMicrophone};
}

// Splits at whitespace and knows no quotes, so a command passed through here must not have a space
// inside an argument.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

/// Waits until at least `count` players are connected to the server in the environment.
bool waitForSinkInputs(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        // pactl prints one line for each connected player, so the line breaks are the count. The
        // deadline is looked at only after a count, which gives even a slow first call its chance.
        const std::string inputs = commandOutput({"pactl", "list", "short", "sink-inputs"});
        if (std::size_t(std::count(inputs.begin(), inputs.end(), '\n')) >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

/// The state of each device of a kind ("sinks" or "sources") that the server lists, by name.
std::map<std::string, std::string> listedDevices(const std::string& kind) {
    std::map<std::string, std::string> states;
    std::istringstream lines(commandOutput({"pactl", "list", "short", kind}));
    for (std::string line; std::getline(lines, line);) {
        const auto fields = words(line);
        // A line such as "1 speakers module-null-sink.c s16le 2ch 44100Hz RUNNING" is stored as
        // speakers with RUNNING: the name is the second field and the state the last, however many
        // words the sample format takes. Shorter lines are skipped.
        if (fields.size() >= 3) states[fields[1]] = fields.back();
    }
    return states;
}

// pactl ends its answer with a line break, which would make a comparison with a bare device name
// fail. The cast keeps std::isspace defined for bytes above 127, which may be negative as plain
// char.
std::string trimmed(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
}

}  // namespace

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start(const Config& config) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : "/tmp") + "/nuvelta-pulse-XXXXXX";
    // mkdtemp writes the name it chose over the six X's in place, so the pattern is the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp failed");
    const fs::path directory = pattern;
    fs::create_directories(directory / "runtime");
    fs::create_directories(directory / "home");
    fs::permissions(directory / "runtime", fs::perms::owner_all);
    // From here the object owns the directory: when bringUp fails, its destructor ends whatever
    // was started and removes the files. The error already holds the log text by then, as a copy.
    std::unique_ptr<PulseDaemon> daemon(new PulseDaemon(directory, config));
    if (auto up = daemon->bringUp(); !up) return std::unexpected(up.error());
    return daemon;
}

std::expected<void, std::string> PulseDaemon::bringUp() {
    if (auto started = startServer(); !started) return started;
    // This has to come before the first pactl or pacat call, since those find the server through
    // this process's environment.
    exportEnvironment();
    if (config_.server == Server::pipewire) {
        // PipeWire's PulseAudio server takes the set-up as client commands.
        for (const std::string& command : setupCommands(config_)) {
            std::vector<std::string> argv = words(command);
            argv.insert(argv.begin(), "pactl");
            // A sink that was just made reaches the server's list a moment later: naming it
            // the default is tried until then.
            const auto limit = std::chrono::steady_clock::now() + kStartLimit;
            // Only the set-default commands are repeated here. A load-module command falls through
            // to the single call below, because running it twice could make a second device. A
            // default that was accepted in the loop is set once more below, which changes nothing.
            while (command.starts_with("set-default-") && runCommand(argv) != 0 &&
                   std::chrono::steady_clock::now() < limit && !endedServer())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (runCommand(argv) != 0) {
                const auto ended = endedServer();
                return std::unexpected("pactl " + command + " failed: " + (ended ? *ended : log()));
            }
        }
    }
    // Both kinds of server have their sinks by now: PulseAudio made them from its script before it
    // opened its socket, PipeWire through the commands above.
    if (auto clocked = clockSink(kSpeakers, config_.speakersFormat, config_.speakersRate,
                                 config_.speakersChannels);
        !clocked)
        return clocked;
    if (auto clocked = clockSink(kMicrophoneInput, config_.microphoneFormat, config_.microphoneRate,
                                 config_.microphoneChannels);
        !clocked)
        return clocked;
    if (auto ready = waitForDevices(); !ready) return ready;
    // A process may have ended after its devices were last listed; this last look turns that into
    // a failed start.
    if (auto ended = endedServer()) return std::unexpected(*ended);
    return {};
}

std::expected<void, std::string> PulseDaemon::waitForDevices() {
    // What a test relies on: every sink there and running (its player feeds it), its monitor and
    // the microphone listed, and the defaults as set. PipeWire's session manager applies a
    // default a moment after the server took it.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    std::string missing;
    for (;;) {
        // Emptied on each round, so the message at the deadline names only what the last round
        // still missed.
        missing.clear();
        const auto sinks = listedDevices("sinks");
        const auto sources = listedDevices("sources");
        // The players' map decides which sinks are required: a sink from addSink is waited for
        // too, and one taken away by removeSink no longer is.
        for (const auto& [sink, player] : players_) {
            const auto listed = sinks.find(sink);
            if (listed == sinks.end() || listed->second != "RUNNING")
                missing += " sink " + sink + (listed == sinks.end() ? "" : " " + listed->second);
            if (!sources.contains(sink + ".monitor")) missing += " source " + sink + ".monitor";
        }
        if (!sources.contains(kMicrophone)) missing += std::string(" source ") + kMicrophone;
        // The default sink is only held against the server while the speakers are listed. After
        // they have been removed, the server has to choose another, and addSink must still be able
        // to finish.
        if (trimmed(commandOutput({"pactl", "get-default-sink"})) != kSpeakers &&
            sinks.contains(kSpeakers))
            missing += " default sink";
        if (trimmed(commandOutput({"pactl", "get-default-source"})) != kMicrophone)
            missing += " default source";
        if (missing.empty()) return {};
        if (auto ended = endedServer()) return std::unexpected(*ended);
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected("the sound server is not ready:" + missing + log());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PulseDaemon::stopServer(int signal) {
    // In reverse, each process goes before the ones it connects to: pipewire-pulse, wireplumber,
    // pipewire, then the session bus.
    for (auto server = servers_.rbegin(); server != servers_.rend(); ++server) {
        server->process.signal(signal);
        if (!server->process.waitFor(kStopLimit)) server->process.signal(SIGKILL);
        server->process.wait();
    }
    // Both containers must be empty before another start: endedServer would report the old
    // processes as ended, and emplace in clockSink would keep an old player in place of the new
    // one.
    servers_.clear();
    // The players lost their server: they end by themselves, or go now.
    players_.clear();
    // A killed server leaves its sockets behind; the next start makes them anew.
    std::error_code ignored;
    for (const fs::path& socket :
         {socketPath(), directory_ / "runtime/bus", directory_ / "runtime/pipewire-0",
          directory_ / "runtime/pipewire-0-manager"})
        fs::remove(socket, ignored);
}

std::expected<void, std::string> PulseDaemon::startServerAgain() {
    // PulseAudio needs no second place for its socket, as its script opens the socket after all
    // devices are made.
    if (config_.server != Server::pipewire) return bringUp();
    // Taken before the flag changes, because socketPath answers with the staged place from then
    // on.
    const fs::path place = socketPath();
    staging_ = true;
    auto up = bringUp();
    std::error_code error;
    // A listening Unix socket belongs to the file and not to its name, so the server goes on
    // accepting clients after the move, and the silence players that connected at the staged place
    // stay connected.
    if (up) fs::rename(socketPath(), place, error);
    staging_ = false;
    // bringUp exported the staged address, so the environment is set again once the flag is down,
    // whether or not the start worked.
    exportEnvironment();
    if (up && error)
        return std::unexpected("could not move the server's socket: " + error.message());
    return up;
}

std::expected<void, std::string> PulseDaemon::startServer() {
    // The servers take their runtime directory, home and bus from their environment.
    TestProcess::Options options;
    options.environment = {{"XDG_RUNTIME_DIR", (directory_ / "runtime").string()},
                           {"HOME", (directory_ / "home").string()},
                           {"XDG_CONFIG_HOME", (directory_ / "home/.config").string()},
                           {"XDG_STATE_HOME", (directory_ / "home/.state").string()}};
    // merge does not replace keys that are already there, so the directories set above win.
    if (config_.clockSpeed) options.environment.merge(clockSpeedEnvironment(*config_.clockSpeed));
    // The variable names the directory that holds the socket, hence the parent path:
    // runtime/pulse-staged for runtime/pulse-staged/native.
    if (staging_) options.environment["PULSE_RUNTIME_PATH"] = socketPath().parent_path().string();
    if (config_.server == Server::pipewire) {
        if (auto started = startPipeWire(options); !started) return started;
    } else {
        std::ofstream script(directory_ / "daemon.pa");
        for (const std::string& command : setupCommands(config_)) script << command << "\n";
        // Last, so that a client that gets in finds everything above in place.
        script << "load-module module-native-protocol-unix auth-anonymous=1\n";
        // Closing writes out the buffered commands; pulseaudio could otherwise read a script that
        // is cut short.
        script.close();
        // With real-time priority for its sound thread and a raised one for the rest, as a
        // desktop runs it (PipeWire's own configuration asks for the same): a busy machine must
        // not starve the server, which would put holes of its own into what it plays.
        if (auto started = startServerProcess(
                {"pulseaudio", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
                 "--disallow-exit", "--realtime=yes", "--high-priority=yes", "--log-target=stderr",
                 "--log-level=notice", "-n", "--file=" + (directory_ / "daemon.pa").string()},
                options);
            !started)
            return started;
    }
    // For PulseAudio an open socket means the whole script ran up to its last line. For PipeWire
    // it only means that pipewire-pulse listens, and bringUp still has to make the devices.
    return waitForSocket(socketPath(), "the sound server",
                         std::chrono::steady_clock::now() + kStartLimit);
}

std::expected<void, std::string> PulseDaemon::startPipeWire(const TestProcess::Options& options) {
    const fs::path bus = directory_ / "runtime/bus";
    // A copy, so that the bus address is added for these four processes without changing the
    // caller's options.
    auto environment = options;
    environment.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus.string();
    const fs::path wirePlumberConfig =
        fs::path(environment.environment.at("XDG_CONFIG_HOME")) / "wireplumber";
    writeFile(wirePlumberConfig / "main.lua.d/60-no-devices.lua", kWirePlumberMainConfig);
    writeFile(wirePlumberConfig / "bluetooth.lua.d/60-no-devices.lua", kWirePlumberBluetoothConfig);
    writeFile(wirePlumberConfig / "wireplumber.conf.d/60-no-devices.conf",
              kWirePlumberProfileConfig);
    // One deadline covers both the bus and the core, so the two waits share 15 seconds.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    if (auto started = startServerProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                           "--address=unix:path=" + bus.string()},
                                          environment);
        !started)
        return started;
    // The programs below are given the bus address in their environment, so the bus has to accept
    // clients before they start.
    if (auto up = waitForSocket(bus, "the session bus", deadline); !up) return up;
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"}) {
        if (auto started = startServerProcess({program}, environment); !started) return started;
        // The session manager and the PulseAudio server connect to the core's socket.
        if (std::string_view(program) == "pipewire") {
            if (auto up = waitForSocket(directory_ / "runtime/pipewire-0", "pipewire", deadline);
                !up)
                return up;
        }
    }
    return {};
}

std::expected<void, std::string> PulseDaemon::startServerProcess(
    const std::vector<std::string>& argv, TestProcess::Options options) {
    // The program's name also names its log file and its entry in the list, which is how
    // endedServer and log find the right file. Two processes of the same name would therefore
    // share one log.
    const std::string& name = argv.front();
    options.outputFile = directory_ / (name + ".log");
    auto process = TestProcess::start(argv, options);
    if (!process) return std::unexpected(name + " could not be started");
    servers_.push_back({name, std::move(*process)});
    return {};
}

std::expected<void, std::string> PulseDaemon::waitForSocket(
    const fs::path& socket, const std::string& what,
    std::chrono::steady_clock::time_point deadline) {
    // The deadline comes from the caller so that several waits can share it. A process that has
    // ended is looked for on every round, so a crash is reported within moments and not after the
    // full limit.
    while (!acceptsClients(socket)) {
        if (auto ended = endedServer()) return std::unexpected(*ended);
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(what + " did not come up: " + log());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

std::optional<std::string> PulseDaemon::endedServer() {
    for (ServerProcess& server : servers_) {
        // A wait of zero only asks whether the process has ended. The list is in starting order,
        // so when several have ended, the one started first is reported.
        if (const auto status = server.process.waitFor(std::chrono::milliseconds(0)))
            return server.name + " ended with exit status " + std::to_string(*status) +
                   "; the end of its log:\n" + tailOf(directory_ / (server.name + ".log"));
    }
    return std::nullopt;
}

std::expected<void, std::string> PulseDaemon::clockSink(const std::string& sink,
                                                        const std::string& format, unsigned rate,
                                                        unsigned channels) {
    // /dev/zero never ends, so the player runs until it is stopped, and zero bytes are silence in
    // signed formats such as s16le.
    auto player = TestProcess::start(
        {"pacat", "--playback", "--raw", "--device=" + sink, "--format=" + format,
         "--rate=" + std::to_string(rate), "--channels=" + std::to_string(channels),
         std::string("--latency-msec=") + kPlayerLatencyMsec, "--client-name=silence", "/dev/zero"},
        {});
    if (!player) return std::unexpected("pacat could not be started");
    // Stored before the wait, for two reasons: the daemon ends the player even if the wait fails,
    // and the size below already counts it, so the second sink waits for two players.
    players_.emplace(sink, std::move(*player));
    if (!waitForSinkInputs(players_.size()))
        return std::unexpected("the silence player of " + sink + " did not connect: " + log());
    if (config_.server == Server::pipewire) return {};
    // The player must be connected before this, since the restarted clock takes its latency from
    // the players that are there.
    if (runCommand({"pactl", "suspend-sink", sink, "1"}) != 0 ||
        runCommand({"pactl", "suspend-sink", sink, "0"}) != 0)
        return std::unexpected("could not restart the clock of " + sink);
    return {};
}

std::expected<void, std::string> PulseDaemon::addSink(const std::string& name) {
    // The arguments go to pactl without a shell, so the single quotes around the properties reach
    // the server, which needs them to read two properties as one argument.
    if (runCommand({"pactl", "load-module", "module-null-sink", "sink_name=" + name,
                    "format=" + config_.speakersFormat,
                    "rate=" + std::to_string(config_.speakersRate),
                    "channels=" + std::to_string(config_.speakersChannels),
                    // Like a sound card: the server falls back to it before the null sinks.
                    "sink_properties='device.class=sound priority.session=2000'"}) != 0)
        return std::unexpected("could not add the sink " + name + ": " + log());
    if (auto clocked =
            clockSink(name, config_.speakersFormat, config_.speakersRate, config_.speakersChannels);
        !clocked)
        return clocked;
    // clockSink has put the new sink among the players, so this wait covers it and its monitor as
    // well as the first devices.
    return waitForDevices();
}

bool PulseDaemon::removeSink(const std::string& name) {
    std::istringstream modules(commandOutput({"pactl", "list", "short", "modules"}));
    for (std::string line; std::getline(modules, line);) {
        const auto fields = words(line);
        // A line holds the module's index, its name and its arguments. The argument is compared as
        // a whole word, so removing "speakers" leaves a sink called "speakers2" alone.
        if (fields.size() < 3 || fields[1] != "module-null-sink" ||
            std::ranges::find(fields, "sink_name=" + name) == fields.end())
            continue;
        // Dropping the player first also takes the sink off the list that waitForDevices requires;
        // otherwise a later addSink would wait for a sink that is gone.
        players_.erase(name);
        return runCommand({"pactl", "unload-module", fields[0]}) == 0;
    }
    return false;
}

bool PulseDaemon::setDefaultSink(const std::string& name) const {
    return runCommand({"pactl", "set-default-sink", name}) == 0;
}

std::string PulseDaemon::defaultSink() const {
    return trimmed(commandOutput({"pactl", "get-default-sink"}));
}

PulseDaemon::PulseDaemon(fs::path directory, Config config)
    : directory_(std::move(directory)), config_(std::move(config)) {}

PulseDaemon::~PulseDaemon() {
    // The players go before the server they play to, and the directory goes last, because the
    // servers keep their sockets and logs in it until they have ended.
    players_.clear();
    for (auto server = servers_.rbegin(); server != servers_.rend(); ++server) {
        server->process.signal(SIGTERM);
        if (!server->process.waitFor(kStopLimit)) server->process.signal(SIGKILL);
        server->process.wait();
    }
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

bool PulseDaemon::waitForPlayers(std::size_t count) const {
    // The silence players are in the server's list too, so they are added to the count: with the
    // two first sinks, asking for 1 waits for 3.
    return waitForSinkInputs(players_.size() + count);
}

void PulseDaemon::exportEnvironment() const {
    setenv("XDG_RUNTIME_DIR", (directory_ / "runtime").c_str(), 1);
    setenv("HOME", (directory_ / "home").c_str(), 1);
    // Uses the staged address while the server is being set up again, so the set-up commands reach
    // it before other clients can. The last argument of setenv replaces a value that is already
    // there.
    setenv("PULSE_SERVER", ("unix:" + socketPath().string()).c_str(), 1);
}

void PulseDaemon::exportNoServerEnvironment(const fs::path& directory) {
    setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
    setenv("HOME", directory.c_str(), 1);
    // An explicit address keeps clients from looking for a server at the usual places, which
    // leaving the variable unset would let them do.
    setenv("PULSE_SERVER", ("unix:" + (directory / "no-server").string()).c_str(), 1);
}

std::string PulseDaemon::log() const {
    std::string text;
    // Each part begins with a line break, so callers can append the result straight to a message.
    // After stopServer the list is empty, and so is this text.
    for (const ServerProcess& server : servers_)
        text += "\n--- " + server.name + ".log ---\n" + tailOf(directory_ / (server.name + ".log"));
    return text;
}

std::vector<std::pair<std::string, pid_t>> PulseDaemon::serverProcesses() const {
    std::vector<std::pair<std::string, pid_t>> processes;
    for (const ServerProcess& server : servers_)
        processes.emplace_back(server.name, server.process.pid());
    return processes;
}
