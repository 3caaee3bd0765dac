#include "sample_backlog.h"

#include <algorithm>

#include "platform/pcm_buffer.h"

void SampleBacklog::append(const PcmBuffer& buffer) {
    const float* first = buffer.floatChannelData(0);
    if (first == nullptr) return;
    const std::size_t n = buffer.frameLength();
    const float* second = buffer.format().channelCount() > 1 ? buffer.floatChannelData(1) : first;
    left.insert(left.end(), first, first + n);
    right.insert(right.end(), second, second + n);
    compactIfNeeded();
}

std::pair<std::vector<float>, std::vector<float>> SampleBacklog::consume(
    std::ptrdiff_t frameCount) {
    if (frameCount < 1) return {};
    std::pair<std::vector<float>, std::vector<float>> out{
        std::vector<float>(static_cast<std::size_t>(frameCount)),
        std::vector<float>(static_cast<std::size_t>(frameCount))};
    consumeInto(frameCount, out.first.data(), out.second.data());
    return out;
}

void SampleBacklog::consumeInto(std::ptrdiff_t frameCount, float* outLeft, float* outRight) {
    if (frameCount < 1) return;
    const std::ptrdiff_t k = std::clamp(availableFrames(), std::ptrdiff_t{0}, frameCount);
    std::copy_n(left.begin() + readIndex, k, outLeft);
    std::copy_n(right.begin() + readIndex, k, outRight);
    std::fill(outLeft + k, outLeft + frameCount, 0.0f);
    std::fill(outRight + k, outRight + frameCount, 0.0f);
    if (k < 1) return;
    readIndex += k;
    compactIfNeeded();
}

void SampleBacklog::compactIfNeeded() {
    const std::ptrdiff_t r = readIndex;
    if (r < 1) return;
    if (r <= kCompactionThreshold && static_cast<std::ptrdiff_t>(left.size()) > 2 * r) return;
    left.erase(left.begin(), left.begin() + r);
    right.erase(right.begin(), right.begin() + r);
    readIndex = 0;
}

void SampleBacklog::clear() {
    left.clear();
    right.clear();
    readIndex = 0;
}
