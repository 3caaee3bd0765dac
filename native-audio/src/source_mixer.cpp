#include "source_mixer.h"

#include <algorithm>

#include "platform/pcm_buffer.h"

void SourceMixer::append(Source source, const PcmBuffer& buffer) {
    Feed& into = feed(source);
    const Frames before = into.backlog.availableFrames();
    into.backlog.append(buffer);
    into.delivered = into.delivered || into.backlog.availableFrames() != before;
}

std::expected<void, CaptureError> SourceMixer::tick(WaveWriter& writer, Clock::time_point now) {
    if (!ticking_) {
        system_.heardAt = microphone_.heardAt = now;
        ticking_ = true;
    }
    for (Feed* source : {&system_, &microphone_}) {
        if (source->delivered) source->heardAt = now;
        source->delivered = false;
    }
    const auto stalled = [now](const Feed& source) { return now - source.heardAt > kStallLimit; };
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
    return write(std::min(frames, kFramesPerTick), writer);
}

std::expected<void, CaptureError> SourceMixer::drain(WaveWriter& writer) {
    for (;;) {
        const Frames frames =
            std::max(system_.backlog.availableFrames(), microphone_.backlog.availableFrames());
        if (frames < Frames{1}) return {};
        if (auto written = write(frames, writer); !written) return written;
    }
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
    return writer.append(left_, right_, frames);
}
