#include "platform/pulse/pulse_record_stream.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>

#include <utility>

PulseRecordStream::PulseRecordStream(std::shared_ptr<PulseConnection> connection, Settings settings,
                                     FragmentHandler handler)
    : connection_(std::move(connection)),
      settings_(std::move(settings)),
      handler_(std::move(handler)) {}

PulseRecordStream::~PulseRecordStream() { stop(); }

OSStatus PulseRecordStream::start() {
    PulseConnection::Lock lock(*connection_);
    if (stream_ != nullptr) return kAudioNoError;
    auto context = connection_->readyContextLocked();
    if (!context) return context.error();

    stream_ = pa_stream_new(*context, settings_.name.c_str(), &settings_.sampleSpec,
                            &settings_.channelMap);
    if (stream_ == nullptr) return connection_->lastErrorLocked();
    pa_stream_set_state_callback(stream_, &PulseRecordStream::onState, this);
    pa_stream_set_read_callback(stream_, &PulseRecordStream::onRead, this);

    const std::uint32_t unset = static_cast<std::uint32_t>(-1);
    const pa_buffer_attr attributes{.maxlength = unset,
                                    .tlength = unset,
                                    .prebuf = unset,
                                    .minreq = unset,
                                    .fragsize = settings_.fragmentBytes};
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                (settings_.stayOnSource ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(stream_, settings_.sourceName.c_str(), &attributes, flags) < 0) {
        const OSStatus status = connection_->lastErrorLocked();
        releaseLocked();
        return status;
    }
    for (;;) {
        const pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) {
            recording_ = true;
            return kAudioNoError;
        }
        if (!PA_STREAM_IS_GOOD(state)) {
            const OSStatus status = connection_->lastErrorLocked();
            releaseLocked();
            return status;
        }
        connection_->waitLocked();
    }
}

void PulseRecordStream::stop() {
    PulseConnection::Lock lock(*connection_);
    if (stream_ != nullptr && !fragment_.empty())
        connection_->runOnLoopLocked([this] { handOver(); });
    releaseLocked();
}

void PulseRecordStream::releaseLocked() {
    recording_ = false;
    if (stream_ == nullptr) return;
    // Read callbacks run under the same lock: with these cleared none comes after this.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    fragment_.clear();
}

void PulseRecordStream::onRead(pa_stream* stream, std::size_t, void* self) {
    auto* recorder = static_cast<PulseRecordStream*>(self);
    std::vector<std::byte>& fragment = recorder->fragment_;
    for (;;) {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        if (data != nullptr) {
            const auto* begin = static_cast<const std::byte*>(data);
            fragment.insert(fragment.end(), begin, begin + bytes);
        } else {
            fragment.resize(fragment.size() + bytes, std::byte{0});
        }
        pa_stream_drop(stream);
    }
    if (fragment.size() >= recorder->settings_.handOverBytes) recorder->handOver();
}

void PulseRecordStream::onState(pa_stream* stream, void* self) {
    auto* recorder = static_cast<PulseRecordStream*>(self);
    recorder->connection_->signal();
    if (!recorder->recording_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    // Ended without a stop: what arrived is handed over, then the end is reported.
    recorder->recording_ = false;
    recorder->handOver();
    pa_context* context = pa_stream_get_context(stream);
    const int error = pa_context_errno(context);
    const std::string reason = pa_strerror(error != 0 ? error : PA_ERR_KILLED);
    const std::string text = PA_CONTEXT_IS_GOOD(pa_context_get_state(context))
                                 ? "the sound server ended the stream (" + reason + ")"
                                 : "the sound server went away (" + reason + ")";
    if (recorder->failureHandler_) recorder->failureHandler_(PlatformError{pulseStatus(error), text});
}

void PulseRecordStream::handOver() {
    const std::size_t frameBytes = pa_frame_size(&settings_.sampleSpec);
    const std::size_t whole = fragment_.size() - fragment_.size() % frameBytes;
    if (whole == 0) return;
    handler_(fragment_.data(), whole);
    fragment_.erase(fragment_.begin(), fragment_.begin() + static_cast<std::ptrdiff_t>(whole));
}
