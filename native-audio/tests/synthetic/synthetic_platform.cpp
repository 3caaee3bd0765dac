/*
 * Plays the part of the audio hardware: it generates tones with optional markers, hands them over
 * as system and microphone callbacks, logs the platform calls and fails the steps the
 * configuration names. Each source is driven by a Pacer, either with a thread of its own in real
 * time or through FastClock, which fires buffers and timer ticks one by one. System buffers go
 * through the queue given with the I/O block, while microphone buffers reach their tap block on
 * the pacing thread itself. A device needs its I/O block and failure handler before deviceStart,
 * which copies both.
 */
#include "synthetic_platform.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <numbers>
#include <utility>

#include "platform/serial_queue.h"

namespace {

constexpr OSStatus kNoSuchObject = 0x216F626A;  // '!obj'

// `index` counts samples, not bytes. Copying the bytes needs no alignment from `data`.
template <class Sample>
void store(void* data, std::size_t index, Sample value) {
    std::memcpy(static_cast<std::byte*>(data) + index * sizeof(Sample), &value, sizeof(Sample));
}

using Clock = std::chrono::steady_clock;

}  // namespace

// The platform's own clock: a thread that takes the events (buffers due, timer ticks) in the
// order of their due times, sets the clock to each one's time, runs it and waits until the
// session's queues have done what it started, then takes the next.
class SyntheticPlatform::FastClock {
  public:
    using Fire = std::function<bool(std::uint64_t index)>;

    // The thread starts here but fires nothing until a timer is added, so the platform may still
    // be under construction when it passes itself in.
    FastClock(SyntheticPlatform& platform, Clock::time_point origin, double seconds)
        : platform_(platform),
          origin_(origin),
          end_(origin +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))),
          thread_([this] { run(); }) {}
    ~FastClock() {
        {
            // Set under the mutex so that the thread cannot miss it between testing its condition
            // and going to sleep. An event being fired is finished first, then run() sees the
            // flag.
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // Reads only an atomic and a constant, so any thread may ask for the time, also with `mutex_`
    // held as in add() and run().
    Clock::time_point now() const { return origin_ + Clock::duration(offset_.load()); }

    /// `fire(index)` at `now() + period × (index + 1)`, index 0, 1, ..., until it returns false
    /// or `remove(owner)`. A timer's queue is waited for after each event; time runs only while
    /// a timer is active.
    void add(const void* owner, std::chrono::duration<double> period, Fire fire,
             SerialQueue* timerQueue = nullptr) {
        {
            std::lock_guard lock(mutex_);
            // The first event is due one period from now, not at once: 480 frames at 48000 Hz fall
            // due at 10 ms, 20 ms and so on after this call. `owner` serves as an identity and is
            // only compared.
            entries_.push_back({owner, now(), period.count(), 0, std::move(fire), timerQueue});
            // Only the latest timer's queue is kept for waiting, and removing that timer does not
            // clear it.
            if (timerQueue != nullptr) mixQueue_ = timerQueue;
        }
        changed_.notify_all();
    }
    /// Once it returns, `owner` is not fired again, nor still firing.
    void remove(const void* owner) {
        std::unique_lock lock(mutex_);
        std::erase_if(entries_, [owner](const Entry& entry) { return entry.owner == owner; });
        // `firing_` is cleared only after the event's queues have been waited for. A call from the
        // owner's own event, or from a block which that wait depends on, would therefore wait for
        // itself.
        changed_.wait(lock, [&] { return firing_ != owner; });
    }
    /// The queue of the system device's I/O block, waited for after each event.
    void setTapQueue(SerialQueue* queue) {
        std::lock_guard lock(mutex_);
        tapQueue_ = queue;
    }

  private:
    struct Entry {
        const void* owner;
        Clock::time_point start;
        double period;
        std::uint64_t index;
        Fire fire;
        SerialQueue* timerQueue;
        // Computed from the start and the index instead of by adding up periods, so rounding to
        // clock ticks does not build up over a long run.
        Clock::time_point due() const {
            return start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(period * double(index + 1)));
        }
    };

    // Holds `mutex_` except while it fires, waits for the queues or records. Buffer sources alone
    // do not move time: without an active timer the thread sleeps, so no audio is produced before
    // the session's timer runs.
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] {
                return quit_ || std::ranges::any_of(entries_, [](const Entry& entry) {
                           return entry.timerQueue != nullptr;
                       });
            });
            if (quit_) return;
            // Of events due at the same instant the one added first wins, since min_element
            // returns the first smallest entry. This keeps the order the same from run to run.
            auto next = std::ranges::min_element(
                entries_, [](const Entry& a, const Entry& b) { return a.due() < b.due(); });
            const Clock::time_point due = next->due();
            if (due > end_) {
                // record() takes the platform's mutex, and createIOProc holds that mutex while it
                // calls setTapQueue(), which takes this one. Recording with the lock held would
                // take the two in the opposite order and could deadlock.
                lock.unlock();
                platform_.record("clock stopped");
                lock.lock();
                // Past the end time stands still and nothing more is fired, but the thread stays
                // until the destructor asks it to quit. remove() still works, as `firing_` is null
                // here.
                changed_.wait(lock, [&] { return quit_; });
                return;
            }
            // Time jumps straight to the event without sleeping, and it does not go back.
            if (due > now()) offset_ = (due - origin_).count();
            const void* owner = next->owner;
            firing_ = owner;
            // Everything needed is copied before unlocking, because add() and remove() may move or
            // erase the entries while the event runs. The index is advanced now for the same
            // reason.
            Fire fire = next->fire;
            const std::uint64_t index = next->index++;
            SerialQueue* const tap = tapQueue_;
            SerialQueue* const mix = mixQueue_;
            lock.unlock();
            const bool more = fire(index);
            // An empty sync comes back once the work queued before it is done. The tap queue goes
            // first, so that what its blocks pass on to the timer's queue is already there when
            // that one is waited for.
            if (tap != nullptr) tap->sync([] {});
            if (mix != nullptr) mix->sync([] {});
            lock.lock();
            firing_ = nullptr;
            // Searched again by owner, as the earlier iterator may no longer be valid. Returning
            // false ends the source, for example a capture that was lost.
            if (!more)
                std::erase_if(entries_,
                              [owner](const Entry& entry) { return entry.owner == owner; });
            // Wakes a remove() that waits for this event to finish.
            changed_.notify_all();
        }
    }

    SyntheticPlatform& platform_;
    const Clock::time_point origin_;
    const Clock::time_point end_;
    // Ticks since `origin_`, written only by the clock's thread.
    std::atomic<Clock::rep> offset_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    const void* firing_ = nullptr;
    SerialQueue* tapQueue_ = nullptr;
    SerialQueue* mixQueue_ = nullptr;
    bool quit_ = false;
    // Declared last so that every member run() uses is initialised before the thread starts.
    std::thread thread_;
};

namespace {

// A repeating timer on the platform's own clock.
class FastTimer final : public Timer {
  public:
    FastTimer(SyntheticPlatform::FastClock& clock, SerialQueue& queue,
              std::chrono::nanoseconds interval)
        : clock_(clock), queue_(queue), interval_(interval) {}
    ~FastTimer() override { cancel(); }

    void setHandler(std::function<void()> handler) override {
        std::lock_guard lock(state_->mutex);
        state_->handler = std::move(handler);
    }
    void activate() override {
        // Passing the queue marks this entry as a timer, which is what lets the clock run at all.
        // The event only posts to the queue, and the clock then waits there until the handler has
        // run.
        clock_.add(
            this, interval_,
            [state = state_, queue = &queue_](std::uint64_t) {
                // The block holds the shared state and not the timer, so it stays valid if the
                // timer is destroyed before the queue reaches it.
                queue->async([state] {
                    std::function<void()> handler;
                    {
                        // The handler is copied under the lock and called outside it, so it may
                        // call setHandler() itself. An unset handler is skipped while the ticks go
                        // on.
                        std::lock_guard lock(state->mutex);
                        handler = state->handler;
                    }
                    if (handler) handler();
                });
                return true;
            },
            &queue_);
    }
    void cancel() override { clock_.remove(this); }

  private:
    // Shared between the timer and its queued blocks, and may outlive the timer.
    struct State {
        std::mutex mutex;
        std::function<void()> handler;
    };
    SyntheticPlatform::FastClock& clock_;
    SerialQueue& queue_;
    const std::chrono::nanoseconds interval_;
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Wakes a paced thread at its deadlines, and at once when told to stop. On the platform's own
// clock, its events are that clock's.
struct Pacer {
    std::mutex mutex;
    std::condition_variable wake;
    // Set by start() and cleared by stop() alone. A source that ended by itself leaves it true, so
    // the later stop() still returns true and its callers do their cleanup and logging.
    bool running = false;
    std::thread thread;
    SyntheticPlatform::FastClock* clock = nullptr;

    // True only for the call that changed stopped to running. It starts no thread: startPaced()
    // does, and needs the flag set first, or its thread would return before the first buffer.
    bool start() {
        std::lock_guard lock(mutex);
        return !std::exchange(running, true);
    }
    // Returns whether there was something to stop. Afterwards no delivery is running or will
    // follow, which lets callers read what the paced callback wrote and release what it uses.
    bool stop() {
        if (clock != nullptr) {
            bool was;
            {
                std::lock_guard lock(mutex);
                was = std::exchange(running, false);
            }
            // Called with `mutex` released, since it may wait for a delivery in progress.
            clock->remove(this);
            return was;
        }
        {
            std::lock_guard lock(mutex);
            if (!std::exchange(running, false) && !thread.joinable()) return false;
        }
        wake.notify_all();
        // The thread takes `mutex` to wait for its next deadline, so joining it with the lock held
        // would deadlock.
        if (thread.joinable()) thread.join();
        return true;
    }
    bool isRunning() {
        std::lock_guard lock(mutex);
        return running;
    }
};

// Runs `deliver(index)` at the pace of `framesPerBuffer` frames at `rate`, until stopped or
// until it returns false (a capture that ended by itself).
template <class Deliver>
void startPaced(Pacer& pacer, const char* name, double framesPerBuffer, double rate, double speed,
                Deliver deliver) {
    if (pacer.clock != nullptr) {
        // `speed` has no say here, as the clock already jumps from event to event. The pacer's
        // address is the owner that stop() later removes.
        pacer.clock->add(&pacer, std::chrono::duration<double>(framesPerBuffer / rate), deliver);
        return;
    }
    pacer.thread = std::thread([&pacer, name, framesPerBuffer, rate, speed, deliver]() mutable {
        pthread_setname_np(pthread_self(), name);
        const auto start = std::chrono::steady_clock::now();
        // With 480 frames at 48000 Hz and speed 2 a buffer is due every 5 ms instead of 10.
        const std::chrono::duration<double> period(framesPerBuffer / rate / speed);
        for (std::uint64_t index = 0;; ++index) {
            const auto due =
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            period * static_cast<double>(index + 1));
            {
                std::unique_lock lock(pacer.mutex);
                // Returns true only when stopped. A deadline already past gives false at once, so
                // a thread that fell behind delivers the overdue buffers back to back until it has
                // caught up.
                if (pacer.wake.wait_until(lock, due, [&] { return !pacer.running; })) return;
            }
            if (!deliver(index)) return;
        }
    });
}

// The microphone side. It shares ownership of the platform, so the platform outlives every engine
// it made. The tap block and the failure handler are called with `mutex_` held: once removeTap()
// returns the block is no longer running, but neither callback may set or remove them from within.
class SyntheticEngine final : public AudioEngine {
  public:
    explicit SyntheticEngine(std::shared_ptr<SyntheticPlatform> platform)
        : platform_(std::move(platform)) {}
    // Stops the pacing before the members its callback uses are destroyed.
    ~SyntheticEngine() override { stop(); }

    AudioFormat inputFormat(std::uint32_t) override {
        return platform_->config().microphone.format();
    }
    void installTap(std::uint32_t bus, std::uint32_t bufferSize, const AudioFormat& format,
                    AudioNodeTapBlock block) override {
        platform_->record("installTap bus=" + std::to_string(bus) +
                          " size=" + std::to_string(bufferSize) +
                          " channels=" + std::to_string(format.channelCount()));
        std::lock_guard lock(mutex_);
        block_ = std::move(block);
    }
    void removeTap(std::uint32_t bus) override {
        platform_->record("removeTap bus=" + std::to_string(bus));
        std::lock_guard lock(mutex_);
        block_ = nullptr;
    }
    void prepare() override { platform_->record("prepareEngine"); }
    std::expected<void, PlatformError> start() override {
        const SyntheticConfig& config = platform_->config();
        if (config.engineStartError) {
            platform_->record("startEngine failed");
            return std::unexpected(PlatformError{-10875, *config.engineStartError});
        }
        platform_->record("startEngine");
        pacer_.clock = platform_->fastClock();
        pacer_.start();
        const SyntheticSource& source = config.microphone;
        const auto lostAt = config.microphoneLostAt;
        // Seconds from the platform's origin to this start. The markers are placed on that common
        // time line, so they fall on the same instants in both sources whichever started first.
        const double startedAt =
            std::chrono::duration<double>(platform_->now() - platform_->origin()).count();
        startPaced(
            pacer_, "synthetic.mic", source.framesPerBuffer, source.sampleRate * source.clockRatio,
            config.speed, [this, source, lostAt, startedAt](std::uint64_t index) {
                // The buffer with this index is not delivered: with 5, buffers 0 to 4 arrive and
                // then the loss is reported on the pacing thread.
                if (lostAt && index == *lostAt) {
                    platform_->record("microphone lost");
                    std::lock_guard lock(mutex_);
                    if (failureHandler_)
                        failureHandler_(SyntheticPlatform::lostServer(), AudioCaptureEnd::taken);
                    return false;
                }
                auto buffer = PcmBuffer::make(source.format(), source.framesPerBuffer);
                // Frames are numbered from the start over all buffers, so the tone runs on without
                // a jump at buffer borders.
                fillTone(buffer->mutableAudioBufferList(), buffer->format(), source.framesPerBuffer,
                         index * source.framesPerBuffer, source.toneHz, source.amplitude);
                overlayMarkers(buffer->mutableAudioBufferList(), source, source.framesPerBuffer,
                               index * source.framesPerBuffer, startedAt);
                buffer->setFrameLength(source.framesPerBuffer);
                std::lock_guard lock(mutex_);
                if (block_) block_(std::move(buffer));
                return true;
            });
        return {};
    }
    void stop() override {
        // Logged only when there was something to stop, so the destructor after an explicit stop()
        // adds no second event.
        if (pacer_.stop()) platform_->record("stopEngine");
    }
    // Stays true after a loss until stop() is called.
    bool isRunning() const override { return pacer_.isRunning(); }
    void setFailureHandler(AudioCaptureFailureBlock block) override {
        std::lock_guard lock(mutex_);
        failureHandler_ = std::move(block);
    }

  private:
    std::shared_ptr<SyntheticPlatform> platform_;
    std::mutex mutex_;
    AudioNodeTapBlock block_;
    AudioCaptureFailureBlock failureHandler_;
    // Mutable because isRunning() is const yet has to lock the pacer's mutex.
    mutable Pacer pacer_;
};

}  // namespace

// One aggregate device. It is looked up under the platform's mutex but held by shared_ptr, so its
// pacer can be stopped after that mutex is released: the paced callback may call record(), which
// needs it. `queue` is not owned and has to outlive the deliveries; a `proc` of 0 means there is
// no I/O block.
struct SyntheticPlatform::Device {
    std::string uid;
    std::vector<std::string> tapList;
    SerialQueue* queue = nullptr;
    AudioDeviceIOBlock block;
    AudioDeviceIOProcID proc = 0;
    AudioCaptureFailureBlock failureHandler;
    /// Callbacks delivered since the start (pacer thread, then the stopping thread).
    std::uint64_t delivered = 0;
    Pacer pacer;
};

PlatformError SyntheticPlatform::lostServer() {
    return PlatformError{-6, "the sound server went away (Connection terminated)"};
}

// Takes effect at the next deviceStart, which copies the handler. An unknown device is logged and
// otherwise ignored.
void SyntheticPlatform::setDeviceFailureHandler(AudioObjectID device,
                                                AudioCaptureFailureBlock block) {
    record("setDeviceFailureHandler " + std::to_string(device));
    std::lock_guard lock(mutex_);
    if (const auto found = devices_.find(device); found != devices_.end())
        found->second->failureHandler = std::move(block);
}

// No channels, as for a machine without a microphone, gives a default-constructed format.
AudioFormat SyntheticSource::format() const {
    if (channels == 0) return AudioFormat();
    return AudioFormat(sampleType, sampleRate, channels, interleaved);
}

namespace {

// Writes `value` into every channel of frame `frame`.
void storeFrame(std::span<AudioBuffer> list, const AudioFormat& format, std::uint32_t frame,
                double value) {
    const std::uint32_t perBuffer = format.channelsPerBuffer();
    for (AudioBuffer& buffer : list) {
        for (std::uint32_t channel = 0; channel < perBuffer; ++channel) {
            // Frame 3, channel 1 of an interleaved stereo buffer is sample 3 · 2 + 1 = 7; with one
            // channel per buffer it is sample 3 of each buffer.
            const std::size_t index = std::size_t{frame} * perBuffer + channel;
            // `value` has to lie within -1 to 1. The factors are the largest positive integers, so
            // both ends fit the sample type: 0.25 becomes 8192 in 16 bits, and -1 becomes -32767.
            switch (format.commonFormat()) {
                case CommonFormat::int16:
                    store(buffer.data, index,
                          static_cast<std::int16_t>(std::lround(value * 32767)));
                    break;
                case CommonFormat::int32:
                    store(buffer.data, index,
                          static_cast<std::int32_t>(std::llround(value * 2147483647.0)));
                    break;
                case CommonFormat::float32:
                    store(buffer.data, index, static_cast<float>(value));
                    break;
                case CommonFormat::other:
                    break;
            }
        }
    }
}

}  // namespace

void fillTone(std::span<AudioBuffer> list, const AudioFormat& format, std::uint32_t frames,
              std::uint64_t firstFrame, double toneHz, double amplitude) {
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        // Uses the nominal rate and leaves out the clock ratio, so the samples show exactly
        // `toneHz` when read at the format's rate, however fast they are delivered.
        const double t = static_cast<double>(firstFrame + frame) / format.sampleRate();
        storeFrame(list, format, frame, amplitude * std::sin(2 * std::numbers::pi * toneHz * t));
    }
}

// Replaces the tone with the marker tone at each multiple of the interval in platform time. Run it
// after fillTone(), which would overwrite the markers.
void overlayMarkers(std::span<AudioBuffer> list, const SyntheticSource& source,
                    std::uint32_t frames, std::uint64_t firstFrame, double startedAt) {
    if (source.markerInterval <= 0) return;
    const AudioFormat format = source.format();
    // The device's frames come at its own clock's rate.
    const double rate = format.sampleRate() * source.clockRatio;
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        const double t = startedAt + static_cast<double>(firstFrame + frame) / rate;
        // The time since the last multiple of the interval: with an interval of 2 s, t = 4.01
        // gives 0.01.
        const double since = t - std::floor(t / source.markerInterval) * source.markerInterval;
        // The first interval stays without a marker, so with 2 s the first one comes at t = 2 and
        // not at 0.
        if (t < source.markerInterval || since >= SyntheticSource::kMarkerSeconds) continue;
        // The phase counts from the marker's own start, so every marker begins at a zero crossing.
        storeFrame(list, format, frame,
                   source.amplitude * std::sin(2 * std::numbers::pi * source.markerHz * since));
    }
}

SyntheticPlatform::SyntheticPlatform(SyntheticConfig config)
    : config_(std::move(config)), origin_(Clock::now()) {
    if (config_.fastClockSeconds)
        fastClock_ = std::make_unique<FastClock>(*this, origin_, *config_.fastClockSeconds);
}

Clock::time_point SyntheticPlatform::now() { return fastClock_ ? fastClock_->now() : Clock::now(); }

std::shared_ptr<Timer> SyntheticPlatform::makeRepeatingTimer(SerialQueue& queue,
                                                             std::chrono::nanoseconds interval) {
    // Without the platform's own clock the timer is the ordinary one of the base class.
    if (!fastClock_) return AudioPlatform::makeRepeatingTimer(queue, interval);
    return std::make_shared<FastTimer>(*fastClock_, queue, interval);
}

// A prompt thread is joined only after its completion has run, so this may wait for an answer
// still on its way.
SyntheticPlatform::~SyntheticPlatform() {
    for (auto& [id, device] : devices_) device->pacer.stop();
    for (std::thread& thread : promptThreads_) thread.join();
}

std::vector<std::string> SyntheticPlatform::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

// Takes `mutex_`, so callers must not hold it. The file is opened and closed for each event, under
// the same lock, which keeps its order equal to that of `events_` and lets another process read it
// meanwhile.
void SyntheticPlatform::record(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    if (!config_.eventLogPath.empty())
        std::ofstream(config_.eventLogPath, std::ios::app) << event << '\n';
}

// The status a step is set to fail with, or none. The steps ask this before they change anything,
// so a failed one leaves no object behind and logs only its failure. It fails on every call, not
// just the first.
std::optional<OSStatus> SyntheticPlatform::failing(const std::string& step) {
    const auto found = config_.failingSteps.find(step);
    if (found == config_.failingSteps.end()) return std::nullopt;
    record(step + " failed " + std::to_string(found->second));
    return found->second;
}

std::int32_t SyntheticPlatform::microphoneAuthorizationStatus() {
    record("authorizationStatus " + std::to_string(config_.permissionStatus));
    return config_.permissionStatus;
}

void SyntheticPlatform::requestMicrophoneAccess(std::function<void(bool)> completion) {
    record(std::string("requestAccess ") + (config_.promptGrants ? "granted" : "refused"));
    // Guards the list of threads; the completion itself runs later without the lock.
    std::lock_guard lock(mutex_);
    // The answer comes a little later from another thread, as a prompt's would.
    promptThreads_.emplace_back(
        [completion = std::move(completion), granted = config_.promptGrants] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            completion(granted);
        });
}

bool SyntheticPlatform::hasDefaultAudioCaptureDevice() {
    record(std::string("hasCaptureDevice ") + (config_.hasCaptureDevice ? "yes" : "no"));
    return config_.hasCaptureDevice;
}

std::unique_ptr<AudioEngine> SyntheticPlatform::makeAudioEngine() {
    // Needs the platform to be owned by a shared_ptr already.
    return std::make_unique<SyntheticEngine>(shared_from_this());
}

AudioResult<AudioObjectID> SyntheticPlatform::defaultOutputDevice() {
    if (auto status = failing("defaultOutputDevice")) return std::unexpected(*status);
    return 1;
}

AudioResult<std::string> SyntheticPlatform::deviceUID(AudioObjectID device) {
    if (auto status = failing("deviceUID")) return std::unexpected(*status);
    return "synthetic-output-" + std::to_string(device);
}

AudioResult<AudioObjectID> SyntheticPlatform::createProcessTap(const ProcessTapDescription& d) {
    if (auto status = failing("createProcessTap")) return std::unexpected(*status);
    AudioObjectID id;
    {
        std::lock_guard lock(mutex_);
        // Taps and devices draw from one counter, so a tap's id does not name a device as well.
        id = nextObject_++;
        taps_[id] = "synthetic-tap-" + std::to_string(id);
    }
    // Logged after the block above, as record() locks the same mutex.
    record("createProcessTap " + std::to_string(id) + " name=" + d.name + " private=" +
           std::to_string(d.isPrivate) + " exclusive=" + std::to_string(d.isExclusive) +
           " excluded=" + std::to_string(d.excludedProcesses.size()) +
           " device=" + d.deviceUID.value_or("none") +
           " stream=" + (d.stream ? std::to_string(*d.stream) : "none"));
    return id;
}

OSStatus SyntheticPlatform::destroyProcessTap(AudioObjectID tap) {
    record("destroyProcessTap " + std::to_string(tap));
    std::lock_guard lock(mutex_);
    return taps_.erase(tap) == 1 ? kAudioNoError : kNoSuchObject;
}

AudioResult<AudioObjectID> SyntheticPlatform::createAggregateDevice(
    const AggregateDeviceDescription& d) {
    if (auto status = failing("createAggregateDevice")) return std::unexpected(*status);
    AudioObjectID id;
    {
        std::lock_guard lock(mutex_);
        id = nextObject_++;
        auto device = std::make_shared<Device>();
        device->uid = d.uid;
        devices_[id] = device;
    }
    record("createAggregateDevice " + std::to_string(id) + " name=" + d.name + " uid=" + d.uid +
           " private=" + std::to_string(d.isPrivate) +
           " tapautostart=" + std::to_string(d.tapAutoStart));
    return id;
}

OSStatus SyntheticPlatform::destroyAggregateDevice(AudioObjectID device) {
    record("destroyAggregateDevice " + std::to_string(device));
    std::shared_ptr<Device> removed;
    {
        std::lock_guard lock(mutex_);
        const auto found = devices_.find(device);
        if (found == devices_.end()) return kNoSuchObject;
        removed = found->second;
        devices_.erase(found);
    }
    // Done outside the lock, since the callback being waited for may want to record. The device
    // may be destroyed while still running, and this ends its deliveries first.
    removed->pacer.stop();
    return kAudioNoError;
}

AudioResult<std::string> SyntheticPlatform::tapUID(AudioObjectID tap) {
    if (auto status = failing("tapUID")) return std::unexpected(*status);
    std::lock_guard lock(mutex_);
    const auto found = taps_.find(tap);
    if (found == taps_.end()) return std::unexpected(kNoSuchObject);
    return found->second;
}

OSStatus SyntheticPlatform::setTapList(AudioObjectID device, const std::vector<std::string>& uids) {
    if (auto status = failing("setTapList")) return *status;
    std::string joined;
    for (const std::string& uid : uids) joined += (joined.empty() ? "" : ",") + uid;
    record("setTapList " + std::to_string(device) + " " + joined);
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(device);
    if (found == devices_.end()) return kNoSuchObject;
    // The list is only stored: its entries are not checked against the existing taps, and the
    // audio delivered does not depend on them.
    found->second->tapList = uids;
    return kAudioNoError;
}

AudioResult<StreamDescription> SyntheticPlatform::inputStreamFormat(AudioObjectID) {
    if (auto status = failing("inputStreamFormat")) return std::unexpected(*status);
    StreamDescription description = config_.system.format().streamDescription();
    // Changes only what the device reports. The buffers delivered keep the configured format, so
    // the two can be made to disagree.
    if (config_.systemBytesPerFrame) description.bytesPerFrame = *config_.systemBytesPerFrame;
    return description;
}

AudioResult<AudioDeviceIOProcID> SyntheticPlatform::createIOProc(AudioObjectID device,
                                                                 SerialQueue& queue,
                                                                 AudioDeviceIOBlock block) {
    if (auto status = failing("createIOProc")) return std::unexpected(*status);
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(device);
    if (found == devices_.end()) return std::unexpected(kNoSuchObject);
    found->second->queue = &queue;
    found->second->block = std::move(block);
    // Locks the clock's mutex inside the platform's. Code that holds the clock's mutex must
    // therefore not take this one.
    if (fastClock_) fastClock_->setTapQueue(&queue);
    // Derived from the device id, 7012 for device 12, so an id that belongs to another device is
    // refused later.
    found->second->proc = 7000 + device;
    // Written out here because record() would lock `mutex_` again.
    events_.push_back("createIOProc " + std::to_string(device) + " queue=" + queue.label());
    if (!config_.eventLogPath.empty())
        std::ofstream(config_.eventLogPath, std::ios::app) << events_.back() << '\n';
    return found->second->proc;
}

// Does not stop a running device, whose callback holds its own copy of the block; deviceStop comes
// first.
OSStatus SyntheticPlatform::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID proc) {
    record("destroyIOProc " + std::to_string(device) + " " + std::to_string(proc));
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(device);
    if (found == devices_.end() || found->second->proc != proc) return kNoSuchObject;
    found->second->block = nullptr;
    found->second->proc = 0;
    // Keeps the clock from waiting on a queue its owner may now destroy.
    if (fastClock_) fastClock_->setTapQueue(nullptr);
    return kAudioNoError;
}

OSStatus SyntheticPlatform::deviceStart(AudioObjectID device, AudioDeviceIOProcID proc) {
    if (auto status = failing("deviceStart")) return *status;
    record("deviceStart " + std::to_string(device) + " " + std::to_string(proc));
    std::shared_ptr<Device> target;
    {
        std::lock_guard lock(mutex_);
        const auto found = devices_.find(device);
        if (found == devices_.end() || found->second->proc != proc) return kNoSuchObject;
        target = found->second;
    }
    target->pacer.clock = fastClock_.get();
    // Starting a running device succeeds without a second source.
    if (!target->pacer.start()) return kAudioNoError;
    const SyntheticSource source = config_.system;
    const double startedAt = std::chrono::duration<double>(now() - origin_).count();
    const AudioFormat format = source.format();
    const auto faults = config_.systemFaults;
    const auto lostAt = config_.systemLostAt;
    AudioDeviceIOBlock block;
    AudioCaptureFailureBlock failureHandler;
    SerialQueue* queue;
    {
        // Copied once, so the callback needs no platform lock to reach them. Changes made while
        // the device runs count from the next start.
        std::lock_guard lock(mutex_);
        block = target->block;
        failureHandler = target->failureHandler;
        queue = target->queue;
    }
    target->delivered = 0;
    // A plain pointer is enough: the pacer is stopped before the device is released, both in
    // destroyAggregateDevice and in the platform's destructor.
    Device* const running = target.get();
    startPaced(
        target->pacer, "synthetic.sys", source.framesPerBuffer,
        source.sampleRate * source.clockRatio, config_.speed,
        [this, block, failureHandler, queue, source, format, faults, lostAt, running,
         startedAt](std::uint64_t index) {
            if (lostAt && index == *lostAt) {
                record("system lost");
                if (failureHandler) failureHandler(lostServer(), AudioCaptureEnd::taken);
                return false;
            }
            // The callback's memory: owned by the queued block, valid while it runs.
            struct Payload {
                std::shared_ptr<PcmBuffer> samples;
                std::vector<AudioBuffer> list;
            };
            // `list` points into `samples`, so the two travel together and live until the queued
            // block is done.
            auto payload = std::make_shared<Payload>();
            payload->samples = PcmBuffer::make(format, source.framesPerBuffer);
            fillTone(payload->samples->mutableAudioBufferList(), format, source.framesPerBuffer,
                     index * source.framesPerBuffer, source.toneHz, source.amplitude);
            overlayMarkers(payload->samples->mutableAudioBufferList(), source,
                           source.framesPerBuffer, index * source.framesPerBuffer, startedAt);
            payload->samples->setFrameLength(source.framesPerBuffer);
            const auto list = payload->samples->audioBufferList();
            payload->list.assign(list.begin(), list.end());
            // The faults alter only the copied descriptors; the samples behind them stay whole.
            // The oversized case adds 3 bytes for 32-bit samples and 1 for 16-bit ones.
            if (const auto fault = faults.find(index); fault != faults.end()) {
                switch (fault->second) {
                    case SystemBufferFault::zeroBytes:
                        payload->list[0].dataByteSize = 0;
                        break;
                    case SystemBufferFault::nullData:
                        payload->list[0].data = nullptr;
                        break;
                    case SystemBufferFault::extraBuffer:
                        payload->list.push_back(payload->list[0]);
                        break;
                    case SystemBufferFault::oversized:
                        // More bytes than whole frames: the owned copy has no room for them.
                        payload->list.back().dataByteSize += format.bytesPerSample() - 1;
                        break;
                }
            }
            // Posted and not called, so a slow session does not hold up the pace. The counters
            // below advance even when there is no block to post.
            if (block && queue != nullptr) queue->async([block, payload] { block(payload->list); });
            ++systemCallbacks_;
            systemFrames_ += source.framesPerBuffer;
            // The number of callbacks so far, which tells deviceStop where the tail begins.
            running->delivered = index + 1;
            return true;
        });
    return kAudioNoError;
}

OSStatus SyntheticPlatform::deviceStop(AudioObjectID device, AudioDeviceIOProcID proc) {
    record("deviceStop " + std::to_string(device) + " " + std::to_string(proc));
    std::shared_ptr<Device> target;
    {
        std::lock_guard lock(mutex_);
        const auto found = devices_.find(device);
        if (found == devices_.end()) return kNoSuchObject;
        target = found->second;
    }
    // Once this returns the paced callback is finished, so `delivered` can be read without a lock.
    // A device that was not running has no tail.
    if (!target->pacer.stop()) return kAudioNoError;
    // What the device still held comes at its stop, right after the last paced callback.
    const SyntheticSource& source = config_.system;
    // A loss at index 5 leaves `delivered` at 5, and a device whose server went away hands over
    // nothing more.
    const bool lost = config_.systemLostAt && target->delivered >= *config_.systemLostAt;
    if (config_.systemTailFrames > 0 && !lost && target->block && target->queue != nullptr) {
        const AudioFormat format = source.format();
        auto samples = PcmBuffer::make(format, config_.systemTailFrames);
        // Continues the tone where the last callback ended: after 10 callbacks of 480 frames the
        // tail begins at frame 4800. It carries no markers.
        fillTone(samples->mutableAudioBufferList(), format, config_.systemTailFrames,
                 target->delivered * source.framesPerBuffer, source.toneHz, source.amplitude);
        samples->setFrameLength(config_.systemTailFrames);
        // It reaches the session late, as through a busy tap queue.
        target->queue->async([block = target->block, samples] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            const auto list = samples->audioBufferList();
            block(std::vector<AudioBuffer>(list.begin(), list.end()));
        });
        systemFrames_ += config_.systemTailFrames;
        record("deviceStop tail=" + std::to_string(config_.systemTailFrames));
    }
    return kAudioNoError;
}
