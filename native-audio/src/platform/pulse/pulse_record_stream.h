#pragma once

#include <pulse/channelmap.h>
#include <pulse/sample.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_platform.h"
#include "platform/pulse/pulse_connection.h"
#include "platform/pulse/pulse_default_sink_lookup.h"

struct pa_stream;
struct pa_time_event;

/// The longest stream name handed to the server. A server takes a name only as long as fits in
/// one of its packets, and drops the connection otherwise; the title it comes from has no limit.
inline constexpr std::size_t kMaxServerStreamNameBytes = 256;
/// `name` cut to `kMaxServerStreamNameBytes` at a character boundary (it is UTF-8).
std::string serverStreamName(std::string_view name);

/// One record stream on a source, in a fixed sample spec and channel map (the source's own, so
/// the server neither converts nor remixes). Can be started again after a stop.
/// A stream that follows the default sink records the monitor of whichever sink is the server's
/// default: when the default changes, or the recorded sink goes away, it moves to the new
/// default's monitor (keeping its spec: the server then converts). It asks for the default over a
/// new connection each time (see `PulseDefaultSinkLookup`): when the server announces a change,
/// and every `kDefaultSinkRecheck` besides, for a server that kept the change to itself. It only
/// ever records a monitor; while no sink is the default it records nothing. The time it misses is
/// simply missing: the stream has no clock of its own, so its consumer's timeline shows it as
/// silence.
class PulseRecordStream {
  public:
    /// How often a stream that follows the default sink asks for it without a word from the
    /// server. Each time costs the server a client connection.
    static constexpr std::chrono::seconds kDefaultSinkRecheck{2};

    /// Called on the main-loop thread, with the main-loop lock held, with what the server handed
    /// over since the last call (whole frames; a gap in the stream comes as silence), once at
    /// least `handOverBytes` arrived, and with the rest at the stop. The bytes are valid only
    /// during the call. It must return at once and call no libpulse function.
    using FragmentHandler = std::function<void(const void* data, std::size_t bytes)>;
    /// Called on the main-loop thread, with the lock held, when the started stream ends without
    /// a stop (the server went away, or took the stream), after the fragment handler got what
    /// was left. Same rules as the fragment handler. A stream that follows the default sink
    /// reports only the server going away: losing its sink moves it.
    using FailureHandler = std::function<void(const PlatformError& failure, AudioCaptureEnd end)>;

    struct Settings {
        /// The stream's name, shown by mixers.
        std::string name;
        std::string sourceName;
        pa_sample_spec sampleSpec{};
        pa_channel_map channelMap{};
        /// The fragment size asked of the server.
        std::uint32_t fragmentBytes = 0;
        /// What the handler gets at least per call: the server may send far smaller pieces.
        std::uint32_t handOverBytes = 0;
        /// Stay on this source: a stream whose source goes away ends rather than moving.
        bool stayOnSource = false;
        /// When set, `sourceName` is this sink's monitor and the stream follows the default
        /// sink (see above); implies `stayOnSource`.
        std::optional<std::string> followedSinkName;
    };

    PulseRecordStream(std::shared_ptr<PulseConnection> connection, Settings settings,
                      FragmentHandler handler);
    /// Stops the stream.
    ~PulseRecordStream();
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    /// Set before `start`.
    void setFailureHandler(FailureHandler handler) { failureHandler_ = std::move(handler); }
    /// Connects the stream and waits until it records; the server's status on failure.
    OSStatus start();
    /// Hands over what is left and disconnects the stream; once it returns, the handler is not
    /// called again.
    void stop();
    bool isRunning() const { return started_; }

  private:
    /// Creates and connects the stream on `sourceName`; false on failure (lock held).
    bool connectLocked(pa_context* context, const std::string& sourceName);
    void releaseLocked();
    /// Drops the pa_stream, keeping what was gathered (lock held).
    void releaseStreamLocked();
    /// Hands over what the stream brought and drops it (main-loop thread).
    void retireStream();
    /// Asks the server for its default sink, then moves there if needed (main-loop thread).
    void checkDefaultSink();
    void onDefaultSink(const std::optional<PulseDefaultSinkLookup::DefaultSink>& sink);
    void cancelLookupLocked();
    static void onRecheck(pa_mainloop_api* loop, pa_time_event* timer, const struct timeval*,
                          void* self);
    /// Calls the handler with the whole frames gathered so far (main-loop thread).
    void handOver();
    static void onRead(pa_stream* stream, std::size_t bytes, void* self);
    static void onState(pa_stream* stream, void* self);

    std::shared_ptr<PulseConnection> connection_;
    Settings settings_;
    FragmentHandler handler_;
    FailureHandler failureHandler_;
    pa_stream* stream_ = nullptr;
    /// Between a successful start and the stop.
    bool started_ = false;
    /// Ready and not yet stopped or failed (main-loop lock).
    bool recording_ = false;
    // Following the default sink (main-loop thread, lock held).
    std::string recordedSinkName_;
    int eventHandlerID_ = 0;
    pa_time_event* recheckTimer_ = nullptr;
    std::unique_ptr<PulseDefaultSinkLookup> lookup_;
    bool streamWasReady_ = false;
    /// An event came while a lookup ran: ask again when it ends.
    bool checkAgain_ = false;
    /// The bytes not yet handed over, gathered on the main-loop thread (kept to reuse memory).
    std::vector<std::byte> fragment_;
};
