#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pulse_process.h"

/// A private sound server for one test program: its own runtime directory and home under a
/// fresh temporary directory, never exiting when idle. Either a PulseAudio daemon with no modules
/// but these, or PipeWire as a desktop runs it (pipewire, wireplumber and pipewire-pulse on a
/// private D-Bus session bus) with these made through its PulseAudio server:
/// - "speakers", a null sink: the default sink, whose monitor the capture program records;
/// - "microphone_input", a second null sink, into which tests play what the microphone hears;
/// - "microphone", its monitor remapped as a source: the default source.
/// A null sink that nobody plays into renders seconds ahead and so feeds its monitor in bursts,
/// unlike a sound card. To keep both null sinks clocked like sound cards, the daemon gets a
/// player of silence at a low latency on each, and each sink is suspended and resumed once so
/// that its clock restarts at that latency.
/// On PipeWire the sinks are clocked by the graph: the players only keep them busy. Its session
/// manager watches no devices (no sound cards, cameras or Bluetooth), so it runs alike on any
/// machine, one that systemd did not boot included.
/// A server process that ends while the daemon starts fails the start with its name and the end
/// of its own log. Stopped by its pid when dropped (the players by theirs); the temporary directory
/// goes too.
class PulseDaemon {
  public:
    enum class Server { pulseaudio, pipewire };

    struct Config {
        Server server = Server::pulseaudio;
        std::string speakersFormat = "s16le";
        unsigned speakersRate = 44100;
        unsigned speakersChannels = 2;
        std::string microphoneFormat = "s16le";
        unsigned microphoneRate = 16000;
        unsigned microphoneChannels = 1;
        /// The server's clocks run at this rate of the system's (below 1: slower, as a sound
        /// card's crystal may be); the system's when none.
        std::optional<double> clockSpeed{};
    };

    static constexpr const char* kSpeakers = "speakers";
    static constexpr const char* kMicrophoneInput = "microphone_input";
    static constexpr const char* kMicrophone = "microphone";

    /// Starts the daemon and waits until it is ready: its socket accepts clients and it lists its
    /// sinks, running, and its sources, with the defaults set; the reason on failure.
    static std::expected<std::unique_ptr<PulseDaemon>, std::string> start(const Config& config);
    ~PulseDaemon();

    /// Points this process, and every child it starts from now on, at this daemon.
    void exportEnvironment() const;
    /// Waits until `count` players besides the silence players are connected (the environment
    /// pointed at this daemon); false after the start limit.
    bool waitForPlayers(std::size_t count) const;
    /// Adds a null sink in the speakers' format, clocked like them, ranked above the others like
    /// a sound card (the server's choice when the default goes away); the reason on failure.
    std::expected<void, std::string> addSink(const std::string& name);
    /// Removes a null sink (its module), as when a device is unplugged; false on failure.
    bool removeSink(const std::string& name);
    /// Makes `name` the default sink, as a user picking another output; false on failure.
    bool setDefaultSink(const std::string& name) const;
    /// The server's default sink.
    std::string defaultSink() const;

    /// Ends the server's processes (and the players, which end with them): SIGKILL for a server
    /// killed, SIGTERM for one stopped as a service manager stops it. The same daemon can be
    /// started again.
    void stopServer(int signal);
    /// Starts the server again after `stopServer`, set up as at its first start (sinks, source,
    /// defaults, players); the reason on failure. Clients find it once it is set up, as they find
    /// a desktop's server once its devices are back: PipeWire's PulseAudio server, which takes
    /// the set-up as client commands, listens elsewhere until then, and its socket is then moved
    /// to its place.
    std::expected<void, std::string> startServerAgain();

    /// Points this process at a server address where nothing listens.
    static void exportNoServerEnvironment(const std::filesystem::path& directory);

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path socketPath() const {
        return staging_ ? directory_ / "runtime/pulse-staged/native"
                        : directory_ / "runtime/pulse/native";
    }
    /// The end of each server process's log, for failure messages.
    std::string log() const;
    /// The server's processes by name (a benchmark measures what they cost).
    std::vector<std::pair<std::string, pid_t>> serverProcesses() const;

  private:
    explicit PulseDaemon(std::filesystem::path directory, Config config);

    /// Starts the server's processes and waits for its socket.
    std::expected<void, std::string> startServer();
    /// `startServer`, then the set-up of the sinks and their players.
    std::expected<void, std::string> bringUp();
    std::expected<void, std::string> startPipeWire(const TestProcess::Options& options);
    /// Starts one server process, its output going to its own log.
    std::expected<void, std::string> startServerProcess(const std::vector<std::string>& argv,
                                                        TestProcess::Options options);
    /// Waits until a server's socket accepts clients; the reason when a server process ended or
    /// the start limit passed.
    std::expected<void, std::string> waitForSocket(const std::filesystem::path& socket,
                                                   const std::string& what,
                                                   std::chrono::steady_clock::time_point deadline);
    /// Waits until the server lists every sink with a player running, their monitors and the
    /// microphone, with the defaults as set; the reason when a server process ended or the start
    /// limit passed.
    std::expected<void, std::string> waitForDevices();
    /// Starts a silence player on a sink and restarts the sink's clock.
    std::expected<void, std::string> clockSink(const std::string& sink, const std::string& format,
                                               unsigned rate, unsigned channels);
    /// The first server process that ended: its name, exit status and the end of its log.
    std::optional<std::string> endedServer();

    std::filesystem::path directory_;
    Config config_;
    /// The PulseAudio server listens at its staged place while it is set up again.
    bool staging_ = false;
    struct ServerProcess {
        std::string name;
        TestProcess process;
    };
    /// The server's processes, in the order they started; stopped in reverse.
    std::vector<ServerProcess> servers_;
    /// The silence player of each sink.
    std::map<std::string, TestProcess> players_;
};
