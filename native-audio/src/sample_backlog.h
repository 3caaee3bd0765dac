#pragma once

#include <vector>

#include "audio_units.h"

class PcmBuffer;

/// Converted stereo samples of one source that wait to be mixed. Reads only advance a read
/// index; the consumed prefix is dropped in one step once it is large enough: past
/// `kCompactionThreshold` frames, or at half of all held.
class SampleBacklog {
  public:
    static constexpr Frames kCompactionThreshold{4096};

    /// Adds the buffer's float samples (a mono buffer feeds both channels); a buffer without
    /// float channel data is ignored.
    void append(const PcmBuffer& buffer);
    /// Adds `frames` frames of each channel.
    void append(const float* left, const float* right, Frames frames);
    /// The next `frameCount` frames into the caller's arrays of at least `frameCount` each,
    /// zero-padded where the backlog runs short: no allocation per tick.
    void consumeInto(Frames frameCount, float* outLeft, float* outRight);
    /// Empties both channels.
    void clear();

    /// Frames appended and not yet consumed.
    Frames availableFrames() const { return heldFrames() - readIndex_; }
    /// Frames kept in memory: those available, and those consumed but not yet dropped.
    Frames heldFrames() const { return Frames{static_cast<std::int64_t>(left_.size())}; }

  private:
    void compactIfNeeded();

    std::vector<float> left_;
    std::vector<float> right_;
    Frames readIndex_;
};
