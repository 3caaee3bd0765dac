#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include "audio_units.h"
#include "capture_errors.h"
#include "clock_follower.h"
#include "sample_backlog.h"
#include "wave_writer.h"

class PcmBuffer;

/// The two sources of a recording, mixed by position into the WAV writer: each source's
/// converted samples wait in a backlog of its own, and every mixer tick adds up what both
/// delivered (limited to [-1, 1]) and writes it.
///
/// A tick writes only what both backlogs hold, so a source that delivers late is waited for and
/// its sound has no hole; the source with more keeps the rest for later ticks. A source that has
/// delivered nothing for longer than `kStallLimit` counts as stalled: then the other is written
/// alone, the stalled one padded with zeros, so that a source that stopped never stops the
/// recording. The final drain writes everything that is left.
///
/// Each source passes through a `ClockFollower` on its way in, which measures its device's clock
/// against the steady clock. The system audio passes unchanged and sets the pace; the
/// microphone is resampled by its clock's ratio to the system audio's: so two sources on clocks
/// that differ stay where they were against each other, and neither backlog grows. A source
/// that stalled, and both after a gap, are measured anew (keeping the ratio learnt).
///
/// Used on one thread only (the session's mix queue).
class SourceMixer {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Source { system, microphone };

    /// 20 ms at 48000 Hz: at most this many frames per tick.
    static constexpr Frames kFramesPerTick{960};
    /// Longer than any buffer a sound server hands over; short enough that a source that stopped
    /// does not hold the file back noticeably.
    static constexpr std::chrono::milliseconds kStallLimit{300};
    /// Ticks do not catch up on a late tick at once, but what stays waiting beyond two ticks'
    /// worth for this long is written: each tick missed, and each tick that found a source a
    /// buffer short, would otherwise leave the file that much further behind for good.
    static constexpr std::chrono::seconds kCatchUpAfter{1};

    /// Adds a converted buffer of `source` (see `SampleBacklog::append`) that arrived at `now`,
    /// resampled by its source's clock (see `ClockFollower`).
    void append(Source source, const PcmBuffer& buffer, Clock::time_point now = Clock::now());
    /// One tick at `now`: mixes and writes up to `kFramesPerTick` frames (all but that many, when
    /// more has waited for `kCatchUpAfter`). The first tick starts both sources' stall clocks.
    /// The writer's error ends it.
    std::expected<void, CaptureError> tick(WaveWriter& writer, Clock::time_point now);
    /// Mixes and writes everything that is left, the shorter source padded with zeros.
    std::expected<void, CaptureError> drain(WaveWriter& writer);
    /// Drops everything pending.
    void clear();

    /// The clock follower of `source`, for what it measured.
    const ClockFollower& follower(Source source) const {
        return source == Source::system ? system_.follower : microphone_.follower;
    }

    /// Both sources stopped delivering at `at` and will be set up anew (the sound server went
    /// away): a gap of the recording opens. Ticks meanwhile write what is left. A call while a
    /// gap is open keeps that gap and its start (a failed set-up, delivered or not, is part of
    /// it); once both sources closed it, a call opens a new one.
    void interrupt(Clock::time_point at);
    /// Right before the sources are set up anew: writes everything pending. Each source's first
    /// buffer after this is then placed at the time its first sample was captured (its arrival
    /// less its length), measured on the clock from the gap's start: the first source's gap is
    /// written as silence at once, the other's remainder waits as silence in its backlog. So
    /// what comes after the gap is written at its true time. The gap closes once both came.
    std::expected<void, CaptureError> reopen(WaveWriter& writer);

  private:
    struct Feed {
        SampleBacklog backlog;
        ClockFollower follower;
        /// Something was appended since the last tick.
        bool delivered = false;
        /// The tick that last saw something delivered (or the first tick).
        Clock::time_point heardAt;
        /// Its first buffer after a reopened gap has not come yet.
        bool awaitingFirst = false;
    };

    Feed& feed(Source source) { return source == Source::system ? system_ : microphone_; }
    /// Mixes the next `frames` frames of both backlogs (zero-padded) and writes them.
    std::expected<void, CaptureError> write(Frames frames, WaveWriter& writer);

    Feed system_;
    Feed microphone_;
    bool ticking_ = false;
    /// Since when the sources have held more than two ticks' worth, if they do.
    std::optional<Clock::time_point> behindSince_;
    /// When the open gap began, if one is open.
    std::optional<Clock::time_point> interruptedAt_;
    /// The gap was reopened: frames written since then are counted in `writtenInGap_`.
    bool reopened_ = false;
    Frames writtenInGap_{0};
    /// The first source's gap, written before anything else.
    Frames silenceOwed_{0};
    /// Places the first buffer of `into` after a gap (see `reopen`).
    void closeGap(Feed& into, const PcmBuffer& buffer, Clock::time_point now);
    std::expected<void, CaptureError> writeZeros(Frames frames, WaveWriter& writer);
    /// Writes `silenceOwed_`.
    std::expected<void, CaptureError> writeSilenceOwed(WaveWriter& writer);
    // Kept from tick to tick: a tick allocates nothing once these have grown.
    std::vector<float> systemLeft_, systemRight_, microphoneLeft_, microphoneRight_, left_, right_;
};
