#include "sample_backlog.h"

#include <algorithm>

#include "platform/pcm_buffer.h"

void SampleBacklog::append(const PcmBuffer& buffer) {
    const float* first = buffer.floatChannelData(0);
    if (first == nullptr) return;
    const Frames n{buffer.frameLength()};
    const float* second = buffer.format().channelCount() > 1 ? buffer.floatChannelData(1) : first;
    left.insert(left.end(), first, first + n.count());
    right.insert(right.end(), second, second + n.count());
    compactIfNeeded();
}

std::pair<std::vector<float>, std::vector<float>> SampleBacklog::consume(Frames frameCount) {
    if (frameCount < Frames{1}) return {};
    const auto size = static_cast<std::size_t>(frameCount.count());
    std::pair<std::vector<float>, std::vector<float>> out{std::vector<float>(size),
                                                          std::vector<float>(size)};
    consumeInto(frameCount, out.first.data(), out.second.data());
    return out;
}

void SampleBacklog::consumeInto(Frames frameCount, float* outLeft, float* outRight) {
    if (frameCount < Frames{1}) return;
    const std::int64_t k = std::clamp(availableFrames(), Frames{0}, frameCount).count();
    std::copy_n(left.begin() + readIndex.count(), k, outLeft);
    std::copy_n(right.begin() + readIndex.count(), k, outRight);
    std::fill(outLeft + k, outLeft + frameCount.count(), 0.0f);
    std::fill(outRight + k, outRight + frameCount.count(), 0.0f);
    if (k < 1) return;
    readIndex += Frames{k};
    compactIfNeeded();
}

void SampleBacklog::compactIfNeeded() {
    const Frames r = readIndex;
    if (r < Frames{1}) return;
    if (r <= kCompactionThreshold && heldFrames() > r + r) return;
    left.erase(left.begin(), left.begin() + r.count());
    right.erase(right.begin(), right.begin() + r.count());
    readIndex = Frames{0};
}

void SampleBacklog::clear() {
    left.clear();
    right.clear();
    readIndex = Frames{0};
}
