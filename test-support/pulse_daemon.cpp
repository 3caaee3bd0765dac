#include "pulse_daemon.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr auto kStartLimit = std::chrono::seconds(15);
constexpr auto kStopLimit = std::chrono::seconds(5);
constexpr const char* kPlayerLatencyMsec = "50";

bool acceptsClients(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    path.copy(address.sun_path, path.size());
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

std::string script(const PulseDaemon::Config& config) {
    std::ostringstream out;
    out << "load-module module-null-sink sink_name=" << PulseDaemon::kSpeakers
        << " format=" << config.speakersFormat << " rate=" << config.speakersRate
        << " channels=" << config.speakersChannels << "\n"
        << "load-module module-null-sink sink_name=" << PulseDaemon::kMicrophoneInput
        << " format=" << config.microphoneFormat << " rate=" << config.microphoneRate
        << " channels=" << config.microphoneChannels << "\n"
        << "load-module module-remap-source source_name=" << PulseDaemon::kMicrophone
        << " master=" << PulseDaemon::kMicrophoneInput
        << ".monitor format=" << config.microphoneFormat << " rate=" << config.microphoneRate
        << " channels=" << config.microphoneChannels << "\n"
        << "set-default-sink " << PulseDaemon::kSpeakers << "\n"
        << "set-default-source " << PulseDaemon::kMicrophone
        << "\n"
        // Last, so that a client that gets in finds everything above in place.
        << "load-module module-native-protocol-unix auth-anonymous=1\n";
    return out.str();
}

/// Waits until at least `count` players are connected to the server in the environment.
bool waitForSinkInputs(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        const std::string inputs = commandOutput({"pactl", "list", "short", "sink-inputs"});
        if (std::size_t(std::count(inputs.begin(), inputs.end(), '\n')) >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::expected<std::unique_ptr<PulseDaemon>, std::string> PulseDaemon::start(const Config& config) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (tmp != nullptr && *tmp != '\0' ? std::string(tmp) : "/tmp") + "/nuvelta-pulse-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected("mkdtemp failed");
    const fs::path directory = pattern;
    fs::create_directories(directory / "runtime");
    fs::create_directories(directory / "home");
    fs::permissions(directory / "runtime", fs::perms::owner_all);
    std::ofstream(directory / "daemon.pa") << script(config);

    // The daemon takes its runtime directory and home from its environment.
    TestProcess::Options options;
    options.outputFile = directory / "pulse.log";
    options.environment = {{"XDG_RUNTIME_DIR", (directory / "runtime").string()},
                           {"HOME", (directory / "home").string()}};
    auto process = TestProcess::start(
        {"pulseaudio", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
         "--disallow-exit", "--realtime=no", "--high-priority=no", "--log-target=stderr",
         "--log-level=notice", "-n", "--file=" + (directory / "daemon.pa").string()},
        options);
    if (!process) {
        fs::remove_all(directory);
        return std::unexpected("pulseaudio could not be started");
    }
    std::unique_ptr<PulseDaemon> daemon(new PulseDaemon(directory, std::move(*process)));

    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    while (!acceptsClients(daemon->socketPath())) {
        if (daemon->process_->waitFor(std::chrono::milliseconds(0)))
            return std::unexpected("pulseaudio exited: " + daemon->log());
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected("pulseaudio did not come up: " + daemon->log());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    daemon->exportEnvironment();
    if (auto clocked = daemon->clockSinks(config); !clocked)
        return std::unexpected(clocked.error());
    return daemon;
}

std::expected<void, std::string> PulseDaemon::clockSinks(const Config& config) {
    const struct {
        const char* sink;
        std::string format;
        unsigned rate;
        unsigned channels;
    } sinks[] = {{kSpeakers, config.speakersFormat, config.speakersRate, config.speakersChannels},
                 {kMicrophoneInput, config.microphoneFormat, config.microphoneRate,
                  config.microphoneChannels}};
    for (const auto& sink : sinks) {
        auto player = TestProcess::start(
            {"pacat", "--playback", "--raw", std::string("--device=") + sink.sink,
             "--format=" + sink.format, "--rate=" + std::to_string(sink.rate),
             "--channels=" + std::to_string(sink.channels),
             std::string("--latency-msec=") + kPlayerLatencyMsec, "--client-name=silence",
             "/dev/zero"},
            {});
        if (!player) return std::unexpected("pacat could not be started");
        players_.push_back(std::move(*player));
    }
    if (!waitForSinkInputs(players_.size()))
        return std::unexpected("the silence players did not connect: " + log());
    for (const auto& sink : sinks) {
        if (runCommand({"pactl", "suspend-sink", sink.sink, "1"}) != 0 ||
            runCommand({"pactl", "suspend-sink", sink.sink, "0"}) != 0)
            return std::unexpected(std::string("could not restart the clock of ") + sink.sink);
    }
    return {};
}

PulseDaemon::PulseDaemon(fs::path directory, TestProcess process)
    : directory_(std::move(directory)), process_(std::move(process)) {}

PulseDaemon::~PulseDaemon() {
    players_.clear();
    process_->signal(SIGTERM);
    if (!process_->waitFor(kStopLimit)) process_->signal(SIGKILL);
    process_->wait();
    std::error_code ignored;
    fs::remove_all(directory_, ignored);
}

bool PulseDaemon::waitForPlayers(std::size_t count) const {
    return waitForSinkInputs(players_.size() + count);
}

void PulseDaemon::exportEnvironment() const {
    setenv("XDG_RUNTIME_DIR", (directory_ / "runtime").c_str(), 1);
    setenv("HOME", (directory_ / "home").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socketPath().string()).c_str(), 1);
}

void PulseDaemon::exportNoServerEnvironment(const fs::path& directory) {
    setenv("XDG_RUNTIME_DIR", directory.c_str(), 1);
    setenv("HOME", directory.c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + (directory / "no-server").string()).c_str(), 1);
}

std::string PulseDaemon::log() const {
    std::ifstream in(directory_ / "pulse.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
}
