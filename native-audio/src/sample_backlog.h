#pragma once

#include <utility>
#include <vector>

#include "audio_units.h"

class PcmBuffer;

/// Converted stereo samples of one source that wait to be mixed. Reads only advance `readIndex`;
/// the consumed prefix is dropped in one step once it is large enough.
class SampleBacklog {
  public:
    static constexpr Frames kCompactionThreshold{4096};

    /// Adds the buffer's float samples (a mono buffer feeds both channels); a buffer without
    /// float channel data is ignored.
    void append(const PcmBuffer& buffer);
    /// The next `frameCount` frames, zero-padded where the backlog runs short.
    std::pair<std::vector<float>, std::vector<float>> consume(Frames frameCount);
    /// `consume` into the caller's arrays of at least `frameCount` each: no allocation per tick.
    void consumeInto(Frames frameCount, float* outLeft, float* outRight);
    /// Drops consumed samples once more than 4096 are consumed or at least half of all.
    void compactIfNeeded();
    /// Empties both channels.
    void clear();

    Frames availableFrames() const { return heldFrames() - readIndex; }

    std::vector<float> left;
    std::vector<float> right;
    Frames readIndex;

  private:
    /// Frames appended and not yet dropped, consumed or not.
    Frames heldFrames() const { return Frames{static_cast<std::int64_t>(left.size())}; }
};
