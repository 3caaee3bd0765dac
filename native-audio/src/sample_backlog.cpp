/*
 * Keeps two float vectors in step, one per channel, with a single read index for both. Appending
 * adds at the end, and consuming copies from the index and moves it on. Each change must treat
 * both channels alike, since the held count is taken from the left one only.
 */
#include "sample_backlog.h"

#include <algorithm>

#include "platform/pcm_buffer.h"

void SampleBacklog::append(const PcmBuffer& buffer) {
    const float* first = buffer.floatChannelData(0);
    if (first == nullptr) return;
    const Frames n{buffer.frameLength()};
    const float* second = buffer.format().channelCount() > 1 ? buffer.floatChannelData(1) : first;
    append(first, second, n);
}

void SampleBacklog::append(const float* left, const float* right, Frames frames) {
    left_.insert(left_.end(), left, left + frames.count());
    right_.insert(right_.end(), right, right + frames.count());
    compactIfNeeded();
}

void SampleBacklog::consumeInto(Frames frameCount, float* outLeft, float* outRight) {
    if (frameCount < Frames{1}) return;
    // With 500 frames available and 960 asked for, k is 500 and the last 460 are zeros. The index
    // moves by k, not 960, so it never passes the end.
    const std::int64_t k = std::clamp(availableFrames(), Frames{0}, frameCount).count();
    std::copy_n(left_.begin() + readIndex_.count(), k, outLeft);
    std::copy_n(right_.begin() + readIndex_.count(), k, outRight);
    std::fill(outLeft + k, outLeft + frameCount.count(), 0.0f);
    std::fill(outRight + k, outRight + frameCount.count(), 0.0f);
    if (k < 1) return;
    readIndex_ += Frames{k};
    compactIfNeeded();
}

void SampleBacklog::compactIfNeeded() {
    const Frames r = readIndex_;
    if (r < Frames{1}) return;
    // With 1000 of 2500 frames read, nothing moves, as 2500 > 2000. After 480 more, 2960 exceeds
    // 2500 and the prefix goes. Waiting like this keeps small reads from shifting the whole vector
    // each time.
    if (r <= kCompactionThreshold && heldFrames() > r + r) return;
    left_.erase(left_.begin(), left_.begin() + r.count());
    right_.erase(right_.begin(), right_.begin() + r.count());
    readIndex_ = Frames{0};
}

void SampleBacklog::clear() {
    left_.clear();
    right_.clear();
    readIndex_ = Frames{0};
}
