#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "bridge_payloads.h"
#include "capture_errors.h"
#include "platform/audio_converter.h"
#include "platform/audio_platform.h"
#include "platform/serial_queue.h"
#include "source_mixer.h"
#include "wave_writer.h"

/// The one capture session of a run: system audio through a process tap on a private aggregate
/// device, the microphone through an engine's input tap, both converted to the writer's format,
/// mixed every 20 ms into the WAV file.
///
/// Threads: start, stop and the driver's clean-up run on the main thread under `stateLock`; the
/// device's I/O block runs on the tap queue, microphone conversion, the backlogs and the mixer
/// on the mix queue. Errors raised while recording never throw away what was captured: the
/// first one is kept (first one wins) and reported by stop with the finished file; a faulty
/// source's later audio is dropped while the other source goes on; after a failed write nothing
/// more is written.
///
/// When the sound server goes away mid-recording, a thread of the session (the supervisor) sets
/// capture up anew on the server's new default output and microphone as soon as the server is
/// back, within `kReconnectLimit`; the gap goes into the file as silence of its length on the
/// clock. A server that does not come back in time ends the recording by itself: the session's
/// ended handler tells its owner, whose stop then finishes the file and reports the failure.
class AudioTapSession : public std::enable_shared_from_this<AudioTapSession> {
  public:
    static constexpr std::chrono::milliseconds mixInterval{20};
    static constexpr const char* kMixQueueLabel = "com.nuvelta.helper.audio.mix";
    static constexpr const char* kCallbackQueueLabel = "com.nuvelta.helper.audio.tap";
    static constexpr const char* kAggregateDeviceName = "Nuvelta Helper Capture";
    /// How long a sound server that went away is waited for. A restart of the whole sound stack
    /// (the server, its session manager and its devices) takes a second or two, some more on a
    /// loaded machine; ten seconds covers that several times over, while a meeting that lost its
    /// sound learns of it soon enough for the user to act.
    static constexpr std::chrono::seconds kReconnectLimit{10};
    /// Between two attempts to set capture up again: a server that is not there refuses at once,
    /// so trying often costs little and keeps the gap short.
    static constexpr std::chrono::milliseconds kReconnectInterval{200};

    /// Builds the session and its WAV writer (which creates the file); starts no device.
    static std::expected<std::shared_ptr<AudioTapSession>, CaptureError> init(
        StartRequest request, std::shared_ptr<AudioPlatform> platform);
    /// Stops whatever capture still runs (devices only: the file stays as it is).
    ~AudioTapSession();

    /// Set before `start`: called once, on the supervisor's thread, when the recording ended by
    /// itself (the sound server did not come back in time). It must return at once; the owner
    /// then calls `stop`, which reports the failure with the finished file.
    void setEndedHandler(std::function<void()> handler) { endedHandler_ = std::move(handler); }

    std::expected<void, CaptureError> start();
    /// Ends capture and finalises the file. A failure met while recording does not fail the
    /// stop: the result names it in `StopResult::error` (see `recordingFailure`).
    std::expected<StopResult, CaptureError> stop();
    /// The first failure met while recording, if any.
    std::optional<CaptureError> recordingFailure();
    /// Tears capture down, drops pending samples and deletes the file; caller holds `stateLock`.
    void unsafeCleanupAndDiscard();

    std::mutex stateLock;
    /// Read under `stateLock`.
    bool isRunning() const { return isRunning_; }
    const std::optional<StopResult>& finalizedResult() const { return finalizedResult_; }

  private:
    AudioTapSession(StartRequest request, std::shared_ptr<AudioPlatform> platform,
                    WaveWriter writer);

    void teardownCaptureGraph();
    /// The sources only: the microphone engine, the I/O proc, the device and the tap.
    void teardownSources();
    /// A trace line of set-up, left out while capture is set up anew (the attempts would
    /// otherwise fill the trace without bound).
    void trace(const char* message);
    std::expected<void, CaptureError> configureMicrophoneCapture();
    std::expected<void, CaptureError> configureSystemTapCapture();

    AudioResult<AudioObjectID> defaultOutputDeviceID();
    std::expected<std::string, CaptureError> readDeviceUID(AudioObjectID deviceID);
    std::expected<std::string, CaptureError> readTapUID(AudioObjectID tapID);
    std::expected<void, CaptureError> setTapList(AudioObjectID deviceID,
                                                 const std::vector<std::string>& tapUIDs);
    std::expected<AudioFormat, CaptureError> readStreamFormat(AudioObjectID deviceID);

    void handleSystemInput(std::span<const AudioBuffer> input);
    void handleSystemAudio(std::shared_ptr<PcmBuffer> buffer);
    void handleMicrophoneBuffer(std::shared_ptr<PcmBuffer> buffer);

    void startMixerTimer();
    void stopMixerTimer();
    /// One tick of the mixer (see `SourceMixer::tick`).
    void mixTick();
    /// Writes everything still pending, at the stop.
    void drainAvailableFrames();

    /// What a failure puts out of use: nothing more (the failure is only reported), one source's
    /// later audio, or all writing.
    enum class FailedPart { none, system, microphone, writer };
    void recordAsyncFailure(CaptureError error, FailedPart part);
    /// True when that source's audio (or, for `writer`, any audio) is dropped.
    bool drops(FailedPart part);
    /// `generation` is that of the capture graph whose source ended.
    void handleCaptureEnded(const char* source, const PlatformError& failure, AudioCaptureEnd end,
                            int generation);
    int currentGeneration();
    /// The supervisor's thread: waits for the sound server to go away, then sets capture up
    /// again until it is back or the wait is over.
    void superviseCapture();
    /// One attempt, under `stateLock`: true once capture runs again (or the session stopped).
    /// Unless `anySource`, only once the server names a microphone as its default source.
    /// `gapStart` is where the gap began; a failed attempt opens it anew.
    bool setUpCaptureAgain(std::chrono::steady_clock::time_point& gapStart, bool anySource);
    /// Ends the supervisor and waits for it; called without `stateLock`.
    void stopSupervisor();

    std::shared_ptr<AudioPlatform> platform_;
    const StartRequest request_;
    WaveWriter writer_;
    std::unique_ptr<AudioEngine> microphoneEngine_;
    SerialQueue mixQueue_;
    SerialQueue callbackQueue_;
    std::mutex failureLock_;

    AudioObjectID systemTapID_ = kAudioObjectUnknown;
    AudioObjectID aggregateDeviceID_ = kAudioObjectUnknown;
    std::optional<AudioDeviceIOProcID> ioProcID_;
    std::shared_ptr<Timer> mixTimer_;
    std::optional<AudioFormat> systemFormat_;
    std::unique_ptr<AudioConverter> systemConverter_;
    std::unique_ptr<AudioConverter> microphoneConverter_;
    SourceMixer mixer_;
    // Monotonic: a wall clock set during the recording does not change its length.
    std::optional<std::chrono::steady_clock::time_point> startedAt_;
    std::optional<StopResult> finalizedResult_;
    bool isRunning_ = false;
    // Guarded by `failureLock_`.
    std::optional<CaptureError> asyncFailure_;
    bool systemFailed_ = false;
    bool microphoneFailed_ = false;
    bool writerFailed_ = false;

    std::function<void()> endedHandler_;
    /// Where the recording's timeline ended, when its sources went away for good (`stateLock`).
    std::optional<std::chrono::steady_clock::time_point> capturedUntil_;
    /// Set while capture is set up anew (`stateLock`).
    bool quietSetUp_ = false;
    std::thread supervisor_;
    std::mutex supervisorMutex_;
    std::condition_variable supervisorWake_;
    // Guarded by `supervisorMutex_`.
    bool supervisorQuit_ = false;
    /// Counts the capture graphs set up; a source of an earlier one is gone already.
    int generation_ = 0;
    /// The sound server went away, and capture is not set up again yet.
    bool lost_ = false;
    /// An attempt is under way, and a source it made already ended too.
    bool settingUpAgain_ = false;
    bool lostAgain_ = false;
    std::chrono::steady_clock::time_point lostAt_;
    std::optional<CaptureError> lossFailure_;
};
