/*
 * Records one source of the server and passes its bytes on in whole frames. `onRead` gathers the
 * packets in `fragment_`, and `handOver` gives them to the handler once enough are there, or
 * earlier at a stop, a failure or a move. When the default sink is followed, server events and a
 * timer both lead to `checkDefaultSink`, whose lookup answers in `onDefaultSink`; that swaps the
 * stream for one on the new monitor. The shared state is guarded by the connection's main-loop
 * lock, which `start` and `stop` take and the callbacks already run under.
 */
#include "platform/pulse/pulse_record_stream.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/mainloop-api.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "text.h"

namespace {

// An absolute time in microseconds on libpulse's own clock, as its rttime timers expect: now plus
// 2,000,000.
pa_usec_t recheckTime() {
    return pa_rtclock_now() + std::chrono::duration_cast<std::chrono::microseconds>(
                                  PulseRecordStream::kDefaultSinkRecheck)
                                  .count();
}

}  // namespace

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection, Settings settings,
                                     FragmentHandler handler)
    : connection_(std::move(connection)),
      settings_(std::move(settings)),
      handler_(std::move(handler)) {}

PulseRecordStream::~PulseRecordStream() { stop(); }

OSStatus PulseRecordStream::start() {
    PulseConnection::Lock lock(*connection_);
    if (started_) return kAudioNoError;
    auto context = connection_->readyContextLocked();
    if (!context) return context.error();
    if (!connectLocked(*context, settings_.sourceName)) {
        // Read before the release, while the context's last error is still the one of this
        // failure.
        const OSStatus status = connection_->lastErrorLocked();
        releaseLocked();
        return status;
    }
    // `onState` signals each change of state. The state is read again after every wake-up, because
    // the signal is shared with all other waiters on the connection.
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state)) {
            const OSStatus status = connection_->lastErrorLocked();
            releaseLocked();
            return status;
        }
        connection_->waitLocked();
    }
    started_ = true;
    // From here on `onState` treats a bad state as the end of a recording; until now the loop
    // above returned it as the status of the start.
    recording_ = true;
    if (settings_.followedSinkName) {
        recordedSinkName_ = *settings_.followedSinkName;
        eventHandlerID_ =
            connection_->addServerEventHandlerLocked([this](pa_subscription_event_type_t event) {
                const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
                const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
                // A server event may mean a new default. Of the other events only a sink that
                // comes or goes matters: a mere change, such as of its volume, would cost a lookup
                // for nothing.
                if (facility == PA_SUBSCRIPTION_EVENT_SERVER ||
                    kind != PA_SUBSCRIPTION_EVENT_CHANGE)
                    checkDefaultSink();
            });
        recheckTimer_ =
            pa_context_rttime_new(*context, recheckTime(), &PulseRecordStream::onRecheck, this);
        // The default may have changed while the stream connected.
        checkDefaultSink();
    }
    return kAudioNoError;
}

// A name whose two-byte character straddles the limit of 256 bytes comes out 255 bytes long.
std::string serverStreamName(std::string_view name) {
    return std::string(utf8_prefix_within(name, kMaxServerStreamNameBytes));
}

bool PulseRecordStream::connectLocked(pa_context* context, const std::string& sourceName) {
    stream_ = pa_stream_new(context, serverStreamName(settings_.name).c_str(),
                            &settings_.sampleSpec, &settings_.channelMap);
    streamWasReady_ = false;
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, &PulseRecordStream::onState, this);
    pa_stream_set_read_callback(stream_, &PulseRecordStream::onRead, this);

    // The largest value leaves a field to the server. Only `fragsize` and `maxlength` concern a
    // record stream; the other three are for playback.
    const std::uint32_t unset = static_cast<std::uint32_t>(-1);
    const pa_buffer_attr attributes{.maxlength = unset,
                                    .tlength = unset,
                                    .prebuf = unset,
                                    .minreq = unset,
                                    .fragsize = settings_.fragmentBytes};
    // A followed monitor must never be moved by the server: it would move it to a microphone.
    const bool stay = settings_.stayOnSource || settings_.followedSinkName.has_value();
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (stay ? PA_STREAM_DONT_MOVE : 0));
    // True means only that the request went out: whether the stream gets ready or is refused
    // arrives later, in `onState`.
    return pa_stream_connect_record(stream_, sourceName.c_str(), &attributes, flags) >= 0;
}

void PulseRecordStream::stop() {
    PulseConnection::Lock lock(*connection_);
    // The handler is called on the loop's thread only, so the rest is handed over there, and
    // before the release, which clears `fragment_`. Bytes short of a whole frame are lost.
    if (!fragment_.empty()) connection_->runOnLoopLocked([this] { handOver(); });
    releaseLocked();
}

// Each part is skipped when it is absent, so this serves a failed start and a repeated stop too.
// The event handler, the timer and the lookup go before the stream, so that nothing is left that
// could open a new one.
void PulseRecordStream::releaseLocked() {
    if (eventHandlerID_ != 0) connection_->removeServerEventHandlerLocked(eventHandlerID_);
    eventHandlerID_ = 0;
    if (recheckTimer_ != nullptr) connection_->loopLocked()->time_free(recheckTimer_);
    recheckTimer_ = nullptr;
    cancelLookupLocked();
    releaseStreamLocked();
    fragment_.clear();
    started_ = false;
    recording_ = false;
}

void PulseRecordStream::releaseStreamLocked() {
    if (stream_ == nullptr) return;
    // Read callbacks run under the same lock: with these cleared none comes after this.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    // Only a stream that is connecting or ready can be disconnected; one that already ended just
    // loses its reference.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
}

// Destroying the lookup closes its connection without an answer. The noted repeat goes with it,
// since the callers either stop or ask anew at once.
void PulseRecordStream::cancelLookupLocked() {
    lookup_.reset();
    checkAgain_ = false;
}

void PulseRecordStream::checkDefaultSink() {
    if (lookup_ != nullptr) {
        // However many requests come during one lookup, they cost a single repeat: five events
        // lead to one more lookup, not five.
        checkAgain_ = true;
        return;
    }
    if (connection_->currentContextLocked() == nullptr) return;
    lookup_ = std::make_unique<PulseDefaultSinkLookup>(
        connection_->loopLocked(), PulseConnection::kClientName,
        [this](const std::optional<PulseDefaultSinkLookup::DefaultSink>& sink) {
            onDefaultSink(sink);
        });
}

void PulseRecordStream::onRecheck(pa_mainloop_api*, pa_time_event* timer, const struct timeval*,
                                  void* self) {
    auto* recorder = static_cast<PulseRecordStream*>(self);
    pa_context* context = recorder->connection_->currentContextLocked();
    // Without a server the stream ends, and its next start sets a new timer.
    if (context == nullptr) return;
    // The timer fires once per setting, so each run has to set the next.
    pa_context_rttime_restart(context, timer, recheckTime());
    // A lookup still running after this long waits for a server that does not answer: ask anew.
    recorder->cancelLookupLocked();
    recorder->checkDefaultSink();
}

void PulseRecordStream::onDefaultSink(
    const std::optional<PulseDefaultSinkLookup::DefaultSink>& sink) {
    // Must go before the repeat at the end, where `checkDefaultSink` would take it for a running
    // lookup and only set the flag again. Destroying it inside its own call is allowed, and `sink`
    // belongs to the call, not to the lookup.
    lookup_.reset();
    // The name alone does not decide: the same default with a good stream stays as it is, but with
    // an ended stream it is connected again, as when a sink was removed and came back.
    const bool recording = stream_ != nullptr && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
    pa_context* context = connection_->currentContextLocked();
    // No default sink to move to (yet): the next event or recheck tells.
    const bool moves = sink && !sink->monitorName.empty() &&
                       !(recording && sink->name == recordedSinkName_) && context != nullptr;
    if (moves) {
        retireStream();
        // Unlike `start`, this does not wait for the stream to get ready: it runs on the loop's
        // thread, which has to go on for that to happen.
        if (connectLocked(context, sink->monitorName)) {
            recordedSinkName_ = sink->name;
        } else {
            // With no stream left, `recording` is false next time, so the next event or recheck
            // tries again whatever the sink's name.
            releaseStreamLocked();
        }
    }
    if (std::exchange(checkAgain_, false)) checkDefaultSink();
}

void PulseRecordStream::retireStream() {
    if (stream_ != nullptr) {
        // What the old stream still holds belongs before what the new one brings.
        onRead(stream_, 0, this);
        handOver();
    }
    releaseStreamLocked();
}

void PulseRecordStream::onRead(pa_stream* stream, std::size_t readable, void* self) {
    auto* recorder = static_cast<PulseRecordStream*>(self);
    std::vector<std::byte>& fragment = recorder->fragment_;
    // libpulse says how much is readable: no last peek to learn that nothing is left. Without a
    // size (a retired stream), read until the stream is empty.
    std::size_t left = readable != 0 ? readable : SIZE_MAX;
    // With 3000 bytes readable, pieces of 1920 and 1080 end the loop after two peeks.
    while (left > 0) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // The count is unsigned: a piece larger than what is left must bring it to 0, not wrap it
        // round.
        left -= std::min(left, bytes);
        if (data != nullptr) {
            const auto* begin = static_cast<const std::byte*>(data);
            fragment.insert(fragment.end(), begin, begin + bytes);
        } else {
            // A size without data is a hole in the stream. Filling it with zeros keeps the sound
            // after it at its place in time.
            fragment.resize(fragment.size() + bytes, std::byte{0});
        }
        // A hole has to be dropped like data, or the next peek would return it again.
        pa_stream_drop(stream);
    }
    if (fragment.size() >= recorder->settings_.handOverBytes) recorder->handOver();
}

void PulseRecordStream::onState(pa_stream* stream, void* self) {
    auto* recorder = static_cast<PulseRecordStream*>(self);
    recorder->connection_->signal();
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) recorder->streamWasReady_ = true;
    if (!recorder->recording_ || PA_STREAM_IS_GOOD(state)) return;
    pa_context* context = pa_stream_get_context(stream);
    if (recorder->settings_.followedSinkName && PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
        // The recorded sink went away (a monitor that stays put ends with its sink): move on.
        // A stream that never got ready waits for the next server event instead of retrying.
        if (std::exchange(recorder->streamWasReady_, false)) recorder->checkDefaultSink();
        return;
    }
    // Ended without a stop: what arrived is handed over, then the end is reported.
    recorder->recording_ = false;
    recorder->handOver();
    const int error = pa_context_errno(context);
    const std::string reason = pa_strerror(error != 0 ? error : PA_ERR_KILLED);
    const bool serverGone = !PA_CONTEXT_IS_GOOD(pa_context_get_state(context));
    const std::string text = serverGone ? "the sound server went away (" + reason + ")"
                                        : "the sound server ended the stream (" + reason + ")";
    if (recorder->failureHandler_)
        recorder->failureHandler_(
            PlatformError{pulseStatus(error), text},
            serverGone ? AudioCaptureEnd::serviceLost : AudioCaptureEnd::taken);
}

void PulseRecordStream::handOver() {
    const std::size_t frameBytes = pa_frame_size(&settings_.sampleSpec);
    // With frames of 4 bytes, 1922 gathered bytes give 1920 to the handler; the 2 left wait for
    // the rest of their frame.
    const std::size_t whole = fragment_.size() - fragment_.size() % frameBytes;
    if (whole == 0) return;
    handler_(fragment_.data(), whole);
    // Only after the call, as the handler reads straight from this buffer.
    fragment_.erase(fragment_.begin(), fragment_.begin() + static_cast<std::ptrdiff_t>(whole));
}
