#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pulse_process.h"

/// A private PulseAudio daemon for one test program: its own runtime directory and home under
/// a fresh temporary directory, no modules but these, never exiting when idle:
/// - "speakers", a null sink: the default sink, whose monitor the capture program records;
/// - "microphone_input", a second null sink, into which tests play what the microphone hears;
/// - "microphone", its monitor remapped as a source: the default source.
/// A null sink that nobody plays into renders seconds ahead and so feeds its monitor in bursts,
/// unlike a sound card. To keep both null sinks clocked like sound cards, the daemon gets a
/// player of silence at a low latency on each, and each sink is suspended and resumed once so
/// that its clock restarts at that latency.
/// Stopped by its pid when dropped (the players by theirs); the temporary directory goes too.
class PulseDaemon {
  public:
    struct Config {
        std::string speakersFormat = "s16le";
        unsigned speakersRate = 44100;
        unsigned speakersChannels = 2;
        std::string microphoneFormat = "s16le";
        unsigned microphoneRate = 16000;
        unsigned microphoneChannels = 1;
    };

    static constexpr const char* kSpeakers = "speakers";
    static constexpr const char* kMicrophoneInput = "microphone_input";
    static constexpr const char* kMicrophone = "microphone";

    /// Starts the daemon and waits until its socket accepts clients; the reason on failure.
    static std::expected<std::unique_ptr<PulseDaemon>, std::string> start(const Config& config);
    ~PulseDaemon();

    /// Points this process, and every child it starts from now on, at this daemon.
    void exportEnvironment() const;
    /// Waits until `count` players besides the silence players are connected (the environment
    /// pointed at this daemon); false after the start limit.
    bool waitForPlayers(std::size_t count) const;
    /// Points this process at a server address where nothing listens.
    static void exportNoServerEnvironment(const std::filesystem::path& directory);

    const std::filesystem::path& directory() const { return directory_; }
    std::filesystem::path socketPath() const { return directory_ / "runtime/pulse/native"; }
    /// The daemon's log, for failure messages.
    std::string log() const;

  private:
    PulseDaemon(std::filesystem::path directory, TestProcess process);

    /// Starts the silence players and restarts both sinks' clocks.
    std::expected<void, std::string> clockSinks(const Config& config);

    std::filesystem::path directory_;
    std::optional<TestProcess> process_;
    std::vector<TestProcess> players_;
};
