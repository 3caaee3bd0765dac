#include "source_mixer.h"

#include <algorithm>
#include <cmath>

#include "platform/pcm_buffer.h"

void SourceMixer::append(Source source, const PcmBuffer& buffer, Clock::time_point now) {
    if (reopened_ && feed(source).awaitingFirst && buffer.frameLength() > 0)
        closeGap(feed(source), buffer, now);
    Feed& into = feed(source);
    const Frames before = into.backlog.availableFrames();
    // The system audio sets the pace: the others' voices are never resampled, and the
    // microphone follows their device's clock.
    into.follower.append(buffer, now, into.backlog, system_.follower.ratio());
    into.delivered = into.delivered || into.backlog.availableFrames() != before;
}

std::expected<void, CaptureError> SourceMixer::tick(WaveWriter& writer, Clock::time_point now) {
    if (auto written = writeSilenceOwed(writer); !written) return written;
    if (!ticking_) {
        system_.heardAt = microphone_.heardAt = now;
        ticking_ = true;
    }
    for (Feed* source : {&system_, &microphone_}) {
        if (source->delivered) source->heardAt = now;
        source->delivered = false;
    }
    const auto stalled = [now](const Feed& source) { return now - source.heardAt > kStallLimit; };
    // A stalled source is padded: what it delivers next is measured anew.
    for (Feed* source : {&system_, &microphone_})
        if (stalled(*source)) source->follower.restart();
    const Frames system = system_.backlog.availableFrames();
    const Frames microphone = microphone_.backlog.availableFrames();
    // What every delivering source holds: a late one is waited for, a stalled one padded. When
    // neither delivers, what is left of either.
    Frames frames = std::max(system, microphone);
    if (!stalled(system_) && !stalled(microphone_))
        frames = std::min(system, microphone);
    else if (!stalled(system_))
        frames = system;
    else if (!stalled(microphone_))
        frames = microphone;
    Frames limit = kFramesPerTick;
    if (frames <= kFramesPerTick + kFramesPerTick)
        behindSince_.reset();
    else if (!behindSince_)
        behindSince_ = now;
    else if (now - *behindSince_ >= kCatchUpAfter)
        limit = frames - kFramesPerTick;
    return write(std::min(frames, limit), writer);
}

std::expected<void, CaptureError> SourceMixer::drain(WaveWriter& writer) {
    if (auto written = writeSilenceOwed(writer); !written) return written;
    for (;;) {
        const Frames frames =
            std::max(system_.backlog.availableFrames(), microphone_.backlog.availableFrames());
        if (frames < Frames{1}) return {};
        if (auto written = write(frames, writer); !written) return written;
    }
}

void SourceMixer::interrupt(Clock::time_point at) {
    system_.awaitingFirst = microphone_.awaitingFirst = false;
    // A gap still open keeps its start, and what was written since still counts: the time of a
    // failed set-up is part of the gap.
    if (interruptedAt_) return;
    interruptedAt_ = at;
    reopened_ = false;
}

std::expected<void, CaptureError> SourceMixer::reopen(WaveWriter& writer) {
    if (!interruptedAt_) return {};
    if (auto drained = drain(writer); !drained) return drained;
    // Where the gap begins in the file: counted from the first reopening on.
    if (!reopened_) writtenInGap_ = Frames{0};
    reopened_ = true;
    system_.awaitingFirst = microphone_.awaitingFirst = true;
    system_.follower.restart();
    microphone_.follower.restart();
    // The sources' stall clocks start again with the next tick.
    ticking_ = false;
    return {};
}

void SourceMixer::closeGap(Feed& into, const PcmBuffer& buffer, Clock::time_point now) {
    into.awaitingFirst = false;
    const auto length = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(buffer.frameLength()) / kWaveSampleRate));
    const double since = std::chrono::duration<double>(now - length - *interruptedAt_).count();
    // Where its first sample belongs, less what is written or waiting before that place.
    const Frames place{std::llround(std::max(since, 0.0) * kWaveSampleRate)};
    const Frames silence = place - writtenInGap_ - silenceOwed_ - into.backlog.availableFrames();
    const Feed& other = &into == &system_ ? microphone_ : system_;
    if (silence > Frames{0}) {
        if (other.awaitingFirst && other.backlog.availableFrames() == Frames{0}) {
            silenceOwed_ += silence;
        } else if (auto zeros = PcmBuffer::make(buffer.format(),
                                                static_cast<std::uint32_t>(silence.count()))) {
            zeros->setFrameLength(zeros->frameCapacity());
            into.backlog.append(*zeros);
        }
    }
    if (!other.awaitingFirst) {
        interruptedAt_.reset();
        reopened_ = false;
    }
}

std::expected<void, CaptureError> SourceMixer::writeZeros(Frames frames, WaveWriter& writer) {
    const auto size = static_cast<std::size_t>(frames.count());
    if (left_.size() < size) left_.resize(size);
    if (right_.size() < size) right_.resize(size);
    std::fill_n(left_.begin(), size, 0.0f);
    std::fill_n(right_.begin(), size, 0.0f);
    if (reopened_) writtenInGap_ += frames;
    return writer.append(left_, right_, frames);
}

std::expected<void, CaptureError> SourceMixer::writeSilenceOwed(WaveWriter& writer) {
    // Written with the backlogs held back: each pass consumes nothing and writes zeros.
    while (silenceOwed_ > Frames{0}) {
        const Frames frames = std::min(silenceOwed_, kFramesPerTick);
        if (auto written = writeZeros(frames, writer); !written) return written;
        silenceOwed_ -= frames;
    }
    return {};
}

void SourceMixer::clear() {
    system_.backlog.clear();
    microphone_.backlog.clear();
}

std::expected<void, CaptureError> SourceMixer::write(Frames frames, WaveWriter& writer) {
    if (frames < Frames{1}) return {};
    const auto size = static_cast<std::size_t>(frames.count());
    for (auto* scratch :
         {&systemLeft_, &systemRight_, &microphoneLeft_, &microphoneRight_, &left_, &right_})
        if (scratch->size() < size) scratch->resize(size);
    system_.backlog.consumeInto(frames, systemLeft_.data(), systemRight_.data());
    microphone_.backlog.consumeInto(frames, microphoneLeft_.data(), microphoneRight_.data());
    const auto limited = [](float sum) { return sum <= -1.0f ? -1.0f : (sum > 1.0f ? 1.0f : sum); };
    for (std::size_t i = 0; i < size; ++i) {
        left_[i] = limited(systemLeft_[i] + microphoneLeft_[i]);
        right_[i] = limited(systemRight_[i] + microphoneRight_[i]);
    }
    if (reopened_) writtenInGap_ += frames;
    return writer.append(left_, right_, frames);
}
