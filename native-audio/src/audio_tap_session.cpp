/*
 * Records the microphone and the system's sound together into one WAV file. Microphone buffers go
 * straight to the mix queue and are converted there; system buffers are converted on the callback
 * queue first and then follow. On the mix queue a mixer collects both, and a repeating timer has
 * it write to the file. A supervisor thread rebuilds the sources when the sound server goes away,
 * or ends the recording when it stays away. The first failure is kept and handed out with the
 * result of stop. Where the state lock and the supervisor's mutex are both needed, the state lock
 * is taken first.
 */
#include "audio_tap_session.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <cstdio>
#include <utility>

#include "permissions.h"
#include "source_conversion.h"
#include "trace_log.h"

namespace {

constexpr std::uint32_t kMicrophoneBus = 0;
constexpr std::uint32_t kMicrophoneTapBufferSize = 1024;

AudioTapSessionError formatError(const char* detail) {
    return AudioTapSessionError::invalidAudioFormat(detail);
}

// Each call gives a fresh identifier, so an aggregate device made after a reconnect does not share
// one with its predecessor. The lambda takes unsigned char because toupper is undefined for
// negative values.
std::string newDeviceUID() {
    std::string uid = boost::uuids::to_string(boost::uuids::random_generator()());
    std::transform(uid.begin(), uid.end(), uid.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return uid;
}

}  // namespace

// The output file is opened first, so an unusable path fails before any session exists. The
// session has to live in a shared_ptr: its callbacks use weak_from_this and stop uses
// shared_from_this.
std::expected<std::shared_ptr<AudioTapSession>, CaptureError> AudioTapSession::init(
    StartRequest request, std::shared_ptr<AudioPlatform> platform) {
    auto writer = WaveWriter::init(request.outputPath);
    if (!writer) return std::unexpected(writer.error());
    return std::shared_ptr<AudioTapSession>(
        new AudioTapSession(std::move(request), std::move(platform), std::move(*writer)));
}

// The engine is made through platform_, which therefore has to be declared before
// microphoneEngine_ in the class: members are initialised in the order of their declaration, not
// of this list.
AudioTapSession::AudioTapSession(StartRequest request, std::shared_ptr<AudioPlatform> platform,
                                 WaveWriter writer)
    : platform_(std::move(platform)),
      request_(std::move(request)),
      writer_(std::move(writer)),
      microphoneEngine_(platform_->makeAudioEngine()),
      mixQueue_(kMixQueueLabel),
      callbackQueue_(kCallbackQueueLabel) {}

AudioTapSession::~AudioTapSession() {
    // The supervisor holds a plain this pointer and could build new sources behind the teardown,
    // so it is joined first.
    stopSupervisor();
    // The platform must not call into queues that are about to go.
    teardownCaptureGraph();
}

// Start and stop.

std::expected<void, CaptureError> AudioTapSession::start() {
    // Held for the whole set-up, so a stop from another thread waits until start has succeeded or
    // failed. After a failure part way, the devices made so far stay in their members, where
    // teardownSources finds them.
    std::lock_guard lock(stateLock);
    if (isRunning_) return std::unexpected(AudioTapSessionError::sessionAlreadyStarted());
    if (request_.mode != "mixed") return std::unexpected(AudioTapSessionError::mixedModeRequired());

    logSidecarTrace("Ensuring system-audio capture access.");
    logSidecarTrace("System-audio capture access check completed.");

    logSidecarTrace("Ensuring microphone access.");
    if (auto access = Permissions::ensureMicrophoneAccess(*platform_); !access)
        return std::unexpected(access.error());

    logSidecarTrace("Microphone access granted.");
    logSidecarTrace("Configuring microphone capture.");
    if (auto microphone = configureMicrophoneCapture(); !microphone)
        return std::unexpected(microphone.error());

    logSidecarTrace("Microphone capture configured.");
    logSidecarTrace("Configuring the Core Audio tap and aggregate device.");
    if (auto system = configureSystemTapCapture(); !system) return std::unexpected(system.error());

    logSidecarTrace("Core Audio tap and aggregate device configured.");
    logSidecarTrace("Starting the mixer timer.");
    startMixerTimer();
    logSidecarTrace("Mixer timer started.");

    // Taken after the set-up, so the time spent on permission and devices does not count as
    // recorded time.
    startedAt_ = std::chrono::steady_clock::now();
    isRunning_ = true;
    // The recording goes on without the thread. A loss is then only marked in lost_, and stop
    // turns that mark into the reported failure and the end time.
    try {
        supervisor_ = std::thread([this] { superviseCapture(); });
    } catch (const std::system_error&) {
        logSidecarTrace(
            "Could not start the capture supervisor: a sound server that goes away "
            "ends the recording.");
    }
    return {};
}

std::expected<StopResult, CaptureError> AudioTapSession::stop() {
    // The supervisor sets capture up under the state lock: it ends first.
    stopSupervisor();
    std::lock_guard lock(stateLock);
    // A second stop returns the first one's result again. Before a start, or after a stop whose
    // finalize failed, there is no stored result and the caller gets sessionNotRunning.
    if (!isRunning_) {
        if (finalizedResult_) return *finalizedResult_;
        return std::unexpected(AudioTapSessionError::sessionNotRunning());
    }
    {
        // Stopped while the sound server was away: the recording ends where its sound did.
        std::lock_guard supervisor(supervisorMutex_);
        // This also holds after the supervisor gave up, as it leaves lost_ set. Its own failure
        // text and end time came first then, and neither is replaced here.
        if (lost_ && lossFailure_) {
            recordAsyncFailure(*lossFailure_, FailedPart::none);
            if (!capturedUntil_) capturedUntil_ = lostAt_;
        }
    }
    teardownCaptureGraph();
    // A stopped device hands its last buffered piece to the tap queue: let the tap queue pass
    // that, and all before it, to the mix queue, so that the final drain writes it too.
    callbackQueue_.sync([] {});

    std::optional<CaptureError> failure;
    auto self = shared_from_this();
    // The failure is read last, so that a drain or flush that fails here still reaches the result.
    // The guard comes after those calls because recordAsyncFailure takes the same lock.
    mixQueue_.sync([&] {
        self->stopMixerTimer();
        self->drainAvailableFrames();
        if (auto written = self->writer_.flush(); !written)
            self->recordAsyncFailure(written.error(), FailedPart::writer);
        std::lock_guard failureGuard(self->failureLock_);
        failure = self->asyncFailure_;
    });
    isRunning_ = false;

    // The time it ran (up to where its sound ended, when its sound server went away for good);
    // the writer weighs it against what the file holds.
    const auto endedAt = capturedUntil_.value_or(std::chrono::steady_clock::now());
    const auto elapsed = startedAt_ ? endedAt - *startedAt_ : std::chrono::steady_clock::duration{};
    auto result = writer_.finalize(elapsed);
    if (!result) return std::unexpected(result.error());
    // A capture failure does not make stop fail: the caller still gets the finished file, with the
    // failure as text beside it. Only a failed finalize returns an error.
    if (failure) result->error = description(*failure);
    finalizedResult_ = *result;
    return *result;
}

// Needs only the failure lock, so it can be asked during the recording without waiting for a
// set-up that holds the state lock.
std::optional<CaptureError> AudioTapSession::recordingFailure() {
    std::lock_guard lock(failureLock_);
    return asyncFailure_;
}

void AudioTapSession::teardownCaptureGraph() {
    stopMixerTimer();
    teardownSources();
}

// Takes the system side down in the reverse order of its making: the IOProc is stopped and
// destroyed, then the aggregate device, then the tap it reads from. Each handle is reset once
// released, so a second call, or one after a set-up that got only half way, touches just what
// exists.
void AudioTapSession::teardownSources() {
    if (microphoneEngine_ && microphoneEngine_->isRunning()) {
        microphoneEngine_->removeTap(kMicrophoneBus);
        microphoneEngine_->stop();
    }
    if (ioProcID_) {
        platform_->deviceStop(aggregateDeviceID_, *ioProcID_);
        platform_->destroyIOProc(aggregateDeviceID_, *ioProcID_);
        ioProcID_.reset();
    }
    if (aggregateDeviceID_ != kAudioObjectUnknown) {
        platform_->destroyAggregateDevice(aggregateDeviceID_);
        aggregateDeviceID_ = kAudioObjectUnknown;
    }
    if (systemTapID_ != kAudioObjectUnknown) {
        platform_->destroyProcessTap(systemTapID_);
        systemTapID_ = kAudioObjectUnknown;
    }
}

void AudioTapSession::unsafeCleanupAndDiscard() {
    teardownCaptureGraph();
    // The mixer is used on the mix queue, so it is cleared there, behind the work already queued.
    // With the stored result gone as well, a later stop reports sessionNotRunning.
    mixQueue_.sync([this] {
        stopMixerTimer();
        mixer_.clear();
    });
    finalizedResult_.reset();
    writer_.discard();
    isRunning_ = false;
}

// The failure gate.

void AudioTapSession::recordAsyncFailure(CaptureError error, FailedPart part) {
    // The first error stays, while the part flags add up. If a microphone conversion fails and
    // later a write does, the microphone's error is reported but both parts count as failed.
    // FailedPart::none reports an error without dropping any audio.
    std::lock_guard lock(failureLock_);
    if (!asyncFailure_) asyncFailure_ = std::move(error);
    systemFailed_ = systemFailed_ || part == FailedPart::system;
    microphoneFailed_ = microphoneFailed_ || part == FailedPart::microphone;
    writerFailed_ = writerFailed_ || part == FailedPart::writer;
}

// A writer failure drops every source, since nothing can be stored any more; a source's own
// failure drops that source alone, and the other goes on being recorded.
bool AudioTapSession::drops(FailedPart part) {
    std::lock_guard lock(failureLock_);
    return writerFailed_ || (part == FailedPart::system && systemFailed_) ||
           (part == FailedPart::microphone && microphoneFailed_);
}

// Capture that ends by itself brings no more buffers. A stream taken away is only reported; a
// sound server that went away is waited for by the supervisor.
void AudioTapSession::handleCaptureEnded(const char* source, const PlatformError& failure,
                                         AudioCaptureEnd end, int generation) {
    auto error = AudioTapSessionError::captureEnded(source, failure.localizedDescription);
    if (end != AudioCaptureEnd::serviceLost) {
        recordAsyncFailure(std::move(error), FailedPart::none);
        return;
    }
    std::lock_guard lock(supervisorMutex_);
    // Sources that were already replaced may still report their end. Their handlers carry the
    // number they were installed under, so a report from generation 3 that arrives once 4 is
    // current does not count as a new loss.
    if (generation != generation_) return;
    // The microphone and the system side can both report the same loss; the first sets the time
    // and the text, and the second changes nothing. During a new set-up a report means that the
    // new sources are gone too, which lostAgain_ keeps for the supervisor.
    if (!lost_) {
        lost_ = true;
        lostAt_ = std::chrono::steady_clock::now();
        lossFailure_ = std::move(error);
        supervisorWake_.notify_all();
    } else if (settingUpAgain_) {
        lostAgain_ = true;
    }
}

// Read while handlers are installed. setUpCaptureAgain raises the number before it configures the
// new sources, so their handlers get the new one.
int AudioTapSession::currentGeneration() {
    std::lock_guard lock(supervisorMutex_);
    return generation_;
}

void AudioTapSession::trace(const char* message) {
    // Attempts to reconnect repeat the whole set-up, and without this each would write all its
    // steps to the log again.
    if (!quietSetUp_) logSidecarTrace(message);
}

// The supervisor.

void AudioTapSession::stopSupervisor() {
    {
        // Set under the mutex so that the supervisor cannot miss it between testing its condition
        // and going to sleep. Callers must not hold the state lock, which the supervisor may need
        // before it can finish and be joined. A second call finds nothing to join.
        std::lock_guard lock(supervisorMutex_);
        supervisorQuit_ = true;
    }
    supervisorWake_.notify_all();
    if (supervisor_.joinable()) supervisor_.join();
}

void AudioTapSession::superviseCapture() {
    using Clock = std::chrono::steady_clock;
    // The outer loop handles one loss per turn, the inner one the attempts to recover from it. The
    // mutex is released around each attempt, because setUpCaptureAgain takes the state lock and
    // then this mutex.
    std::unique_lock lock(supervisorMutex_);
    for (;;) {
        supervisorWake_.wait(lock, [this] { return supervisorQuit_ || lost_; });
        if (supervisorQuit_) return;
        const Clock::time_point lostAt = lostAt_;
        lock.unlock();
        logSidecarTrace("The sound server went away. Setting capture up again.");
        // The gap starts at the loss itself, not at the first attempt. A failed attempt moves it
        // forward, since what that attempt captured is written before the new gap.
        Clock::time_point gapStart = lostAt;
        for (;;) {
            // While the server's devices come up, it may name an output's monitor as its
            // default source for a moment: a microphone is waited for, for half the wait (a
            // machine without one then records what the server offers, as at the start).
            const bool back =
                setUpCaptureAgain(gapStart, Clock::now() >= lostAt + kReconnectLimit / 2);
            // The mutex stays held from here until lost_ is cleared, so a report from the new
            // sources either came earlier and is in lostAgain_, or comes later and counts as a new
            // loss.
            lock.lock();
            settingUpAgain_ = false;
            // A loss during a set-up that failed went with it: the next set-up starts clean.
            const bool lostDuringSetUp = std::exchange(lostAgain_, false);
            if (supervisorQuit_) return;
            if (back) {
                if (lostDuringSetUp) {
                    // Gone again while it was set up: a new wait, from now.
                    lostAt_ = Clock::now();
                } else {
                    lost_ = false;
                    const double seconds =
                        std::chrono::duration<double>(Clock::now() - lostAt).count();
                    lock.unlock();
                    char text[96];
                    std::snprintf(text, sizeof text,
                                  "Capture set up again after %.2f s without the sound server.",
                                  seconds);
                    logSidecarTrace(text);
                    lock.lock();
                }
                // Back to the outer wait. If the server went away again, lost_ is still set, so
                // that wait ends at once and a new time limit runs from the new lostAt_.
                break;
            }
            // The limit runs from the loss, however many attempts fit into it, and is tested only
            // after an attempt has failed, so at least one is made.
            if (Clock::now() >= lostAt + kReconnectLimit) {
                // Not back in time: the recording ends here, and its owner is told at once.
                auto failure = lossFailure_;
                lock.unlock();
                {
                    // The supervisor's mutex was released first: stop takes the state lock and
                    // then that mutex, and the opposite order here could leave both threads
                    // waiting for each other.
                    std::lock_guard state(stateLock);
                    if (!capturedUntil_) capturedUntil_ = lostAt;
                }
                if (failure) {
                    // The stored loss comes from handleCaptureEnded, which builds this error type.
                    // Any other kind stored there would make std::get throw on this thread.
                    auto ended = std::get<AudioTapSessionError>(*failure);
                    ended.text += "; it did not come back within " +
                                  std::to_string(kReconnectLimit.count()) + " s";
                    recordAsyncFailure(ended, FailedPart::none);
                }
                logSidecarTrace("The sound server did not come back. Ending the recording.");
                // Called on the supervisor's own thread with no lock held. The handler must leave
                // stop to another thread, because stop joins this one.
                if (endedHandler_) endedHandler_();
                return;
            }
            // Pauses between attempts, yet wakes at once when the session is being stopped.
            supervisorWake_.wait_for(lock, kReconnectInterval, [this] { return supervisorQuit_; });
            if (supervisorQuit_) return;
            lock.unlock();
        }
    }
}

bool AudioTapSession::setUpCaptureAgain(std::chrono::steady_clock::time_point& gapStart,
                                        bool anySource) {
    // The result true ends the supervisor's attempts, also when the session no longer runs and
    // there is nothing to set up. On false, gapStart tells where the next attempt's gap begins.
    std::lock_guard lock(stateLock);
    if (!isRunning_) return true;
    // What the old sources delivered is in the backlogs before the gap opens.
    teardownSources();
    // An empty piece of work that waits its turn: once it has run, the system buffers delivered
    // before it have been passed on to the mix queue, and the interruption below lands behind
    // them.
    callbackQueue_.sync([] {});
    mixQueue_.sync([this, gapStart] { mixer_.interrupt(gapStart); });
    // Leaves before the generation changes, with the old sources already gone and the gap open.
    // The next attempt interrupts the mixer again with the same gapStart.
    if (!anySource && !platform_->hasDefaultAudioCaptureDevice()) return false;

    {
        std::lock_guard supervisor(supervisorMutex_);
        ++generation_;
        settingUpAgain_ = true;
    }
    // The new server's formats may differ: the converters are made anew.
    systemFormat_.reset();
    systemConverter_.reset();
    microphoneEngine_ = platform_->makeAudioEngine();
    // The gap closes with the first buffer of the new sources.
    mixQueue_.sync([this] {
        if (auto reopened = mixer_.reopen(writer_); !reopened)
            recordAsyncFailure(reopened.error(), FailedPart::writer);
    });
    quietSetUp_ = true;
    auto configured = configureMicrophoneCapture();
    if (configured) configured = configureSystemTapCapture();
    quietSetUp_ = false;
    if (configured) return true;
    teardownSources();
    callbackQueue_.sync([] {});
    // What the attempt captured is written before the gap, which opens anew.
    gapStart = std::chrono::steady_clock::now();
    mixQueue_.sync([this, gapStart] { mixer_.interrupt(gapStart); });
    return false;
}

// Microphone.

std::expected<void, CaptureError> AudioTapSession::configureMicrophoneCapture() {
    trace("Reading the microphone input node format.");
    const AudioFormat inputFormat = microphoneEngine_->inputFormat(kMicrophoneBus);
    // A format without channels is how a missing microphone shows, and no converter could be made
    // from it.
    if (inputFormat.channelCount() == 0)
        return std::unexpected(AudioTapSessionError::missingMicrophoneInput());

    trace("Creating the microphone converter.");
    // The mix queue uses this converter. During a reconnect it is replaced only after the old
    // engine was stopped and the mix queue has worked through to the interruption.
    microphoneConverter_ = AudioConverter::create(inputFormat, writer_.targetFormat());

    microphoneEngine_->removeTap(kMicrophoneBus);
    trace("Installing the microphone tap.");
    // The engine keeps these handlers and the session keeps the engine. A shared pointer in them
    // would close a circle, and the destructor would never run.
    std::weak_ptr<AudioTapSession> weak = weak_from_this();
    microphoneEngine_->installTap(kMicrophoneBus, kMicrophoneTapBufferSize, inputFormat,
                                  [weak](std::shared_ptr<PcmBuffer> buffer) {
                                      if (auto self = weak.lock())
                                          self->handleMicrophoneBuffer(std::move(buffer));
                                  });
    // Installed before the engine starts, so that a failure right after the start is not missed.
    microphoneEngine_->setFailureHandler([weak, generation = currentGeneration()](
                                             const PlatformError& failure, AudioCaptureEnd end) {
        if (auto self = weak.lock())
            self->handleCaptureEnded("Microphone", failure, end, generation);
    });
    microphoneEngine_->prepare();

    trace("Starting the microphone engine.");
    if (auto started = microphoneEngine_->start(); !started)
        return std::unexpected(started.error());
    trace("Microphone engine started.");
    return {};
}

void AudioTapSession::handleMicrophoneBuffer(std::shared_ptr<PcmBuffer> buffer) {
    std::weak_ptr<AudioTapSession> weak = weak_from_this();
    // Conversion waits for the mix queue, which keeps the capture callback short. The failure test
    // runs there too, so after one failed conversion the buffers already queued behind it are
    // dropped as well.
    mixQueue_.asyncBeforeTick([weak, buffer = std::move(buffer)]() mutable {
        auto self = weak.lock();
        if (!self || self->drops(FailedPart::microphone)) return;
        auto converted = SourceConversion::convert(std::move(buffer), self->microphoneConverter_);
        if (!converted) {
            self->recordAsyncFailure(converted.error(), FailedPart::microphone);
            return;
        }
        self->mixer_.append(SourceMixer::Source::microphone, **converted);
    });
}

// System audio.

AudioResult<AudioObjectID> AudioTapSession::defaultOutputDeviceID() {
    return platform_->defaultOutputDevice();
}

std::expected<std::string, CaptureError> AudioTapSession::readDeviceUID(AudioObjectID deviceID) {
    auto uid = platform_->deviceUID(deviceID);
    if (!uid)
        return std::unexpected(
            AudioTapSessionError::coreAudio("query the output device UID", uid.error()));
    return *uid;
}

std::expected<std::string, CaptureError> AudioTapSession::readTapUID(AudioObjectID tapID) {
    auto uid = platform_->tapUID(tapID);
    if (!uid)
        return std::unexpected(AudioTapSessionError::coreAudio("query the tap UID", uid.error()));
    return *uid;
}

std::expected<void, CaptureError> AudioTapSession::setTapList(
    AudioObjectID deviceID, const std::vector<std::string>& tapUIDs) {
    const OSStatus status = platform_->setTapList(deviceID, tapUIDs);
    if (status != kAudioNoError)
        return std::unexpected(
            AudioTapSessionError::coreAudio("attach the tap to the aggregate device", status));
    return {};
}

std::expected<AudioFormat, CaptureError> AudioTapSession::readStreamFormat(AudioObjectID deviceID) {
    auto description = platform_->inputStreamFormat(deviceID);
    if (!description)
        return std::unexpected(AudioTapSessionError::coreAudio("query the aggregate stream format",
                                                               description.error()));
    // Two things can fail here: the platform's query, reported with its status, and a description
    // that no usable format can be made from.
    auto format = AudioFormat::fromStreamDescription(*description);
    if (!format)
        return std::unexpected(
            formatError("Unable to create AVAudioFormat from the aggregate device ASBD."));
    return *format;
}

std::expected<void, CaptureError> AudioTapSession::configureSystemTapCapture() {
    ProcessTapDescription tap;
    tap.name = request_.title;
    tap.isPrivate = true;
    tap.isExclusive = false;
    // A missing default output or an unreadable UID is no error: the tap is then requested without
    // naming a device.
    if (auto device = defaultOutputDeviceID()) {
        if (auto uid = readDeviceUID(*device)) {
            tap.deviceUID = *uid;
            tap.stream = 0;
        }
    }

    trace("Calling AudioHardwareCreateProcessTap.");
    auto tapID = platform_->createProcessTap(tap);
    if (!tapID)
        return std::unexpected(
            AudioTapSessionError::coreAudio("create the Core Audio tap", tapID.error()));
    // Each handle goes into its member as soon as it exists, so that teardownSources can release
    // it when a later step returns early.
    systemTapID_ = *tapID;
    trace("AudioHardwareCreateProcessTap succeeded.");

    const AggregateDeviceDescription aggregate{.name = kAggregateDeviceName,
                                               .uid = newDeviceUID(),
                                               .isPrivate = true,
                                               .tapAutoStart = true};
    trace("Calling AudioHardwareCreateAggregateDevice.");
    auto deviceID = platform_->createAggregateDevice(aggregate);
    if (!deviceID)
        return std::unexpected(
            AudioTapSessionError::coreAudio("create the aggregate device", deviceID.error()));
    aggregateDeviceID_ = *deviceID;
    trace("AudioHardwareCreateAggregateDevice succeeded.");

    trace("Reading the tap UID.");
    auto tapUID = readTapUID(systemTapID_);
    if (!tapUID) return std::unexpected(tapUID.error());

    trace("Setting the aggregate-device tap list.");
    if (auto attached = setTapList(aggregateDeviceID_, {*tapUID}); !attached)
        return std::unexpected(attached.error());

    trace("Reading the aggregate-device stream format.");
    auto format = readStreamFormat(aggregateDeviceID_);
    if (!format) return std::unexpected(format.error());
    // Has to be set before the IOProc exists, because handleSystemInput discards its input while
    // there is no format.
    systemFormat_ = *format;

    trace("Calling AudioDeviceCreateIOProcIDWithBlock.");
    std::weak_ptr<AudioTapSession> weak = weak_from_this();
    platform_->setDeviceFailureHandler(
        aggregateDeviceID_, [weak, generation = currentGeneration()](const PlatformError& failure,
                                                                     AudioCaptureEnd end) {
            if (auto self = weak.lock())
                self->handleCaptureEnded("System audio", failure, end, generation);
        });
    auto proc = platform_->createIOProc(aggregateDeviceID_, callbackQueue_,
                                        [weak](std::span<const AudioBuffer> input) {
                                            if (auto self = weak.lock())
                                                self->handleSystemInput(input);
                                        });
    if (!proc)
        return std::unexpected(
            AudioTapSessionError::coreAudio("create the aggregate IOProc", proc.error()));
    ioProcID_ = *proc;
    trace("AudioDeviceCreateIOProcIDWithBlock succeeded.");

    trace("Calling AudioDeviceStart.");
    if (const OSStatus status = platform_->deviceStart(aggregateDeviceID_, *ioProcID_);
        status != kAudioNoError)
        return std::unexpected(
            AudioTapSessionError::coreAudio("start the aggregate device", status));
    trace("AudioDeviceStart succeeded.");
    return {};
}

// Runs on the callback queue given to createIOProc. The input is only a view of the device's
// buffers, so an owned buffer is made here before anything is passed on to the mix queue.
void AudioTapSession::handleSystemInput(std::span<const AudioBuffer> input) {
    if (!systemFormat_) return;
    if (drops(FailedPart::system)) return;
    auto owned = SourceConversion::makeOwnedSystemBuffer(input, *systemFormat_, systemConverter_);
    if (!owned) {
        recordAsyncFailure(owned.error(), FailedPart::system);
        return;
    }
    handleSystemAudio(std::move(*owned));
}

void AudioTapSession::handleSystemAudio(std::shared_ptr<PcmBuffer> buffer) {
    std::weak_ptr<AudioTapSession> weak = weak_from_this();
    mixQueue_.asyncBeforeTick([weak, buffer = std::move(buffer)] {
        // A system fault drops later callbacks on the tap queue; what came before stays.
        auto self = weak.lock();
        if (!self || self->drops(FailedPart::writer)) return;
        self->mixer_.append(SourceMixer::Source::system, *buffer);
    });
}

// Mixer.

void AudioTapSession::startMixerTimer() {
    // Ticks run on the same queue as the appends, so the mixer needs no lock of its own against
    // them.
    auto timer = std::make_shared<RepeatingTimer>(mixQueue_, mixInterval);
    std::weak_ptr<AudioTapSession> weak = weak_from_this();
    timer->setHandler([weak] {
        if (auto self = weak.lock()) self->mixTick();
    });
    mixTimer_ = timer;
    timer->activate();
}

void AudioTapSession::stopMixerTimer() {
    if (mixTimer_) {
        // The handler is emptied before the cancel, and the timer is dropped afterwards. The null
        // test makes repeated calls harmless, as in stop, which comes here once from the teardown
        // and once more on the mix queue.
        mixTimer_->setHandler({});
        mixTimer_->cancel();
    }
    mixTimer_.reset();
}

// After a failed write the file ends where it failed: nothing is written behind a hole.

void AudioTapSession::mixTick() {
    if (drops(FailedPart::writer)) return;
    if (auto mixed = mixer_.tick(writer_, std::chrono::steady_clock::now()); !mixed)
        recordAsyncFailure(mixed.error(), FailedPart::writer);
}

void AudioTapSession::drainAvailableFrames() {
    // Runs once more at stop to write what the ticks left in the mixer. After an earlier write
    // failure it does nothing, so the file keeps its end.
    if (drops(FailedPart::writer)) return;
    if (auto drained = mixer_.drain(writer_); !drained)
        recordAsyncFailure(drained.error(), FailedPart::writer);
}
