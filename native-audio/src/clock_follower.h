#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "audio_units.h"

class PcmBuffer;
class SampleBacklog;

/// Resamples a stream of the writer's rate by a ratio that changes smoothly: a windowed-sinc
/// interpolator (16 taps, 256 phases with linear interpolation between them, unity gain at every
/// phase). At ratio 1 from the start it passes samples through unchanged and adds no delay; once
/// the ratio has moved, it holds back `kLookahead` frames for the filter's right half.
class VariableResampler {
  public:
    static constexpr int kTaps = 16;
    static constexpr int kLookahead = kTaps / 2;

    VariableResampler();
    /// Output frames per input frame, from the next output frame on.
    void setRatio(double ratio) { ratio_ = ratio; }
    double ratio() const { return ratio_; }
    /// Resamples `frames` frames and appends the output to `into`.
    void process(const float* left, const float* right, std::int64_t frames, SampleBacklog& into);
    /// Frames taken in and not yet given out (the filter's right half).
    std::int64_t heldFrames() const;

  private:
    static constexpr int kPhases = 256;
    /// kTaps weights per phase, kPhases + 1 phases (the last one equals the first, shifted).
    static const std::vector<float>& table();

    double ratio_ = 1.0;
    bool engaged_ = false;
    /// Input not yet consumed: `history_` frames before the next output's position are kept for
    /// the filter's left half.
    std::array<std::vector<float>, 2> input_;
    /// Position of the next output frame in `input_`, in input frames.
    double position_ = 0;
    std::array<std::vector<float>, 2> output_;
};

/// Measures one source's clock against the steady clock, and resamples the source by the ratio of
/// that clock to a reference source's: a source followed by the reference's own ratio passes
/// unchanged, any other comes out at the reference's pace, however fast its own device runs.
///
/// What it measures: the ratio that would bring the source to 48000 frames per second of the
/// steady clock. At each buffer's arrival it takes how far the source, at that ratio, stands
/// ahead of the clock since the measurement began (frames × ratio / 48000 − seconds elapsed).
/// Buffers are handed over late by varying amounts and never early, so the earliest-looking arrival
/// of the last few `kWindow`s is the closest to the truth: a controller (proportional and integral,
/// its loop about a minute long) steers the ratio so that this stays where it stood over the first
/// `kSettling` (its first `kStartUp` left out). The integral term is the device's clock ratio,
/// learnt and kept; the proportional term closes what the drift opened before the ratio was learnt.
/// So the source's latency stays what it was at the start, within a few milliseconds, and the ratio
/// changes by a few parts per million a second: no audible pitch change beyond the clock ratio
/// itself.
///
/// A source whose delivery jumps (it stalled and was padded, its sound server came back, it
/// dropped or repeated a large piece) starts a new measurement and keeps its ratio: the jump is
/// not pulled back by bending the pitch.
class ClockFollower {
  public:
    using Clock = std::chrono::steady_clock;

    /// The measurement's step: the earliest arrival in each one counts.
    static constexpr std::chrono::seconds kWindow{1};
    /// The start of a measurement that gives its reference.
    static constexpr std::chrono::seconds kSettling{2};
    /// The start of a measurement that is not measured: a stream's first buffers come sooner
    /// than its pace, the more so on a busy machine.
    static constexpr std::chrono::milliseconds kStartUp{500};
    /// A deviation larger than this is a jump, not drift.
    static constexpr double kJumpSeconds = 0.1;
    /// The largest correction: far more than crystals are apart.
    static constexpr double kMaxCorrection = 0.02;

    /// Resamples a converted buffer (the writer's rate; a mono buffer feeds both channels) that
    /// arrived at `arrivedAt` into `into`, by this source's ratio over `reference` (the
    /// reference source's `ratio`; 1 follows the steady clock itself).
    void append(const PcmBuffer& buffer, Clock::time_point arrivedAt, SampleBacklog& into,
                double reference = 1.0);
    /// The next buffer starts a new measurement (the ratio learnt stays).
    void restart() { anchor_.reset(); }

    /// What brings the source to the steady clock's pace now: its frames are worth this many.
    double ratio() const { return ratio_; }
    /// The ratio learnt: the device's clock against the steady clock, inverted.
    double learntRatio() const { return 1 + learnt_; }
    /// Where the resampled stream stood against its reference in the last window, in seconds
    /// (positive: ahead of the clock); none while a measurement settles.
    std::optional<double> deviation() const { return deviation_; }

  private:
    void measure(Clock::time_point arrivedAt);
    void steer(double deviation);

    VariableResampler resampler_;
    std::vector<float> mono_;
    /// Where the measurement began, and the frames taken in since, each worth the ratio then.
    std::optional<Clock::time_point> anchor_;
    double givenOut_ = 0;
    double ratio_ = 1.0;
    /// The end of the current window (seconds since the anchor) and its largest lead.
    double windowEnd_ = 0;
    std::optional<double> windowLead_;
    /// The leads of the last `kSpan` windows, newest last: their largest is the measurement.
    static constexpr std::size_t kSpan = 3;
    std::vector<double> recentLeads_;
    std::optional<double> reference_;
    std::optional<double> deviation_;
    /// The deviation smoothed for the proportional term.
    double smoothed_ = 0;
    /// The learnt correction (the integral term).
    double learnt_ = 0;
};
