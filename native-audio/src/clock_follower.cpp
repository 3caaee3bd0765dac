#include "clock_follower.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/pcm_buffer.h"
#include "sample_backlog.h"

namespace {

/// Below the writer's Nyquist frequency: the filter passes speech and music unchanged and
/// leaves no image of its own.
constexpr double kCutoff = 0.95;
constexpr double kKaiserBeta = 6.0;

/// The controller: about a minute per loop, damped (ζ ≈ 0.7). Per second of deviation, the
/// ratio moves by `kProportional` at once and by `kIntegral` per second.
constexpr double kProportional = 0.14;
constexpr double kIntegral = 0.01;
/// Seconds over which the proportional term's deviation is smoothed: a late burst bends the
/// pitch by less.
constexpr double kSmoothing = 3;
/// A correction smaller than this leaves a source that runs on the clock untouched.
constexpr double kNegligible = 1e-7;

double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 30; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

}  // namespace

// The resampler.

const std::vector<float>& VariableResampler::table() {
    static const std::vector<float> weights = [] {
        std::vector<float> rows((kPhases + 1) * kTaps);
        const double half = kLookahead;
        for (int phase = 0; phase <= kPhases; ++phase) {
            const double fraction = static_cast<double>(phase) / kPhases;
            double row[kTaps];
            double sum = 0;
            for (int tap = 0; tap < kTaps; ++tap) {
                // Tap `tap` reads the input frame (tap - (half - 1)) frames after the output's.
                const double t = (tap - (half - 1)) - fraction;
                const double x = kCutoff * t;
                const double sinc =
                    x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
                const double edge = t / half;
                const double window = std::abs(edge) >= 1
                                          ? 0.0
                                          : besselI0(kKaiserBeta * std::sqrt(1 - edge * edge)) /
                                                besselI0(kKaiserBeta);
                row[tap] = sinc * window;
                sum += row[tap];
            }
            // Unity gain at every phase: a drifting phase modulates nothing.
            for (int tap = 0; tap < kTaps; ++tap)
                rows[phase * kTaps + tap] = static_cast<float>(row[tap] / sum);
        }
        return rows;
    }();
    return weights;
}

VariableResampler::VariableResampler() {
    for (auto& channel : input_) channel.assign(kLookahead - 1, 0.0f);
}

std::int64_t VariableResampler::heldFrames() const {
    if (!engaged_) return 0;
    return std::max<std::int64_t>(
        0, static_cast<std::int64_t>(input_[0].size()) - static_cast<std::int64_t>(position_));
}

void VariableResampler::process(const float* left, const float* right, std::int64_t frames,
                                SampleBacklog& into) {
    if (frames < 1) return;
    const float* source[2] = {left, right};
    constexpr std::size_t history = kLookahead - 1;
    if (!engaged_ && ratio_ == 1.0) {
        into.append(left, right, Frames{frames});
        // The last frames stay at hand as the filter's left half, should the ratio move.
        for (int c = 0; c < 2; ++c) {
            auto& kept = input_[c];
            kept.insert(kept.end(), source[c] + std::max<std::int64_t>(0, frames - history),
                        source[c] + frames);
            kept.erase(kept.begin(), kept.end() - history);
        }
        return;
    }
    if (!engaged_) {
        engaged_ = true;
        position_ = history;
    }
    for (int c = 0; c < 2; ++c) input_[c].insert(input_[c].end(), source[c], source[c] + frames);

    const std::vector<float>& weights = table();
    const auto size = static_cast<std::int64_t>(input_[0].size());
    const double step = 1.0 / ratio_;
    for (auto& channel : output_) channel.clear();
    float row[kTaps];
    for (;;) {
        const auto index = static_cast<std::int64_t>(position_);
        if (index + kLookahead >= size) break;
        const double phase = (position_ - static_cast<double>(index)) * kPhases;
        const auto lower = std::min(static_cast<int>(phase), kPhases - 1);
        const auto upper = static_cast<float>(phase - lower);
        const float* a = &weights[lower * kTaps];
        const float* b = a + kTaps;
        for (int tap = 0; tap < kTaps; ++tap) row[tap] = a[tap] + (b[tap] - a[tap]) * upper;
        const std::int64_t first = index - (kLookahead - 1);
        for (int c = 0; c < 2; ++c) {
            const float* in = input_[c].data() + first;
            float sum = 0;
            for (int tap = 0; tap < kTaps; ++tap) sum += in[tap] * row[tap];
            output_[c].push_back(sum);
        }
        position_ += step;
    }
    // Drops what no later output reads.
    const auto drop = static_cast<std::int64_t>(position_) - static_cast<std::int64_t>(history);
    if (drop > 0) {
        for (auto& channel : input_) channel.erase(channel.begin(), channel.begin() + drop);
        position_ -= static_cast<double>(drop);
    }
    if (!output_[0].empty())
        into.append(output_[0].data(), output_[1].data(),
                    Frames{static_cast<std::int64_t>(output_[0].size())});
}

// The follower.

void ClockFollower::append(const PcmBuffer& buffer, Clock::time_point arrivedAt,
                           SampleBacklog& into, double reference) {
    const float* left = buffer.floatChannelData(0);
    if (left == nullptr || buffer.frameLength() == 0) return;
    const float* right = buffer.format().channelCount() > 1 ? buffer.floatChannelData(1) : left;
    if (!anchor_) {
        anchor_ = arrivedAt;
        givenOut_ = 0;
        windowEnd_ = std::chrono::duration<double>(kSettling).count();
        windowLead_.reset();
        recentLeads_.clear();
        reference_.reset();
        deviation_.reset();
        smoothed_ = 0;
    }
    // The reference's own ratio over itself is exactly 1: it passes unchanged.
    if (const double applied = ratio_ / reference; applied != resampler_.ratio())
        resampler_.setRatio(applied);
    resampler_.process(left, right, buffer.frameLength(), into);
    givenOut_ += buffer.frameLength() * ratio_;
    measure(arrivedAt);
}

void ClockFollower::measure(Clock::time_point arrivedAt) {
    const double elapsed = std::chrono::duration<double>(arrivedAt - *anchor_).count();
    // The first buffers are left out: a stream's start is served sooner than its pace (at once,
    // while the set-up holds the loop), and would set the reference ahead of the truth.
    if (elapsed < std::chrono::duration<double>(kStartUp).count()) return;
    const double lead = givenOut_ / kWaveSampleRate - elapsed;
    if (elapsed >= windowEnd_ && windowLead_) {
        // The window closed: the earliest-looking arrival of the last few is the measurement.
        const double window = std::chrono::duration<double>(kWindow).count();
        recentLeads_.push_back(*windowLead_);
        if (recentLeads_.size() > kSpan) recentLeads_.erase(recentLeads_.begin());
        const double measured = *std::ranges::max_element(recentLeads_);
        if (!reference_) {
            reference_ = *windowLead_;
        } else {
            deviation_ = measured - *reference_;
            if (std::abs(*deviation_) > kJumpSeconds) {
                // A jump: measured anew from the next buffer, at the ratio learnt.
                restart();
                if (ratio_ != 1.0 || std::abs(learnt_) >= kNegligible) ratio_ = 1 + learnt_;
                return;
            }
            steer(*deviation_);
        }
        windowEnd_ = (std::floor(elapsed / window) + 1) * window;
        windowLead_.reset();
    }
    windowLead_ = std::max(windowLead_.value_or(lead), lead);
}

void ClockFollower::steer(double deviation) {
    const double window = std::chrono::duration<double>(kWindow).count();
    learnt_ = std::clamp(learnt_ - kIntegral * deviation * window, -kMaxCorrection, kMaxCorrection);
    smoothed_ += (deviation - smoothed_) * (window / kSmoothing);
    const double correction =
        std::clamp(learnt_ - kProportional * smoothed_, -kMaxCorrection, kMaxCorrection);
    if (ratio_ == 1.0 && std::abs(correction) < kNegligible) return;
    ratio_ = 1 + correction;
}
