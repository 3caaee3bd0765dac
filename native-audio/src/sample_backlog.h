#pragma once

#include <cstddef>
#include <utility>
#include <vector>

class PcmBuffer;

/// Converted stereo samples of one source that wait to be mixed. Reads only advance `readIndex`;
/// the consumed prefix is dropped in one step once it is large enough.
class SampleBacklog {
  public:
    static constexpr std::ptrdiff_t kCompactionThreshold = 4096;

    /// Adds the buffer's float samples (a mono buffer feeds both channels); a buffer without
    /// float channel data is ignored.
    void append(const PcmBuffer& buffer);
    /// The next `frameCount` frames, zero-padded where the backlog runs short.
    std::pair<std::vector<float>, std::vector<float>> consume(std::ptrdiff_t frameCount);
    /// `consume` into the caller's arrays of at least `frameCount` each: no allocation per tick.
    void consumeInto(std::ptrdiff_t frameCount, float* outLeft, float* outRight);
    /// Drops consumed samples once more than 4096 are consumed or at least half of all.
    void compactIfNeeded();
    /// Empties both channels.
    void clear();

    std::ptrdiff_t availableFrames() const {
        return static_cast<std::ptrdiff_t>(left.size()) - readIndex;
    }

    std::vector<float> left;
    std::vector<float> right;
    std::ptrdiff_t readIndex = 0;
};
