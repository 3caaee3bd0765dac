#pragma once

// Frames and bytes of the recording, as types of their own: a count of one never passes for the
// other, and the WAV file's bytes per frame are applied in one place.

#include <compare>
#include <cstdint>
#include <type_traits>

#include "wave_header.h"

/// A count of one unit (`Tag`); built explicitly, read with `count()`.
template <typename Tag>
class UnitCount {
  public:
    constexpr UnitCount() = default;
    constexpr explicit UnitCount(std::int64_t count) : count_(count) {}

    constexpr std::int64_t count() const { return count_; }

    constexpr auto operator<=>(const UnitCount&) const = default;
    constexpr UnitCount operator+(UnitCount other) const {
        return UnitCount{count_ + other.count_};
    }
    constexpr UnitCount operator-(UnitCount other) const {
        return UnitCount{count_ - other.count_};
    }
    constexpr UnitCount& operator+=(UnitCount other) { return *this = *this + other; }
    constexpr UnitCount& operator-=(UnitCount other) { return *this = *this - other; }

  private:
    std::int64_t count_ = 0;
};

/// Frames: one sample of every channel.
using Frames = UnitCount<struct FramesTag>;
/// Bytes of sample data in the WAV file.
using Bytes = UnitCount<struct BytesTag>;

/// The bytes that `frames` take in the WAV file.
constexpr Bytes toBytes(Frames frames) { return Bytes{frames.count() * kWaveBytesPerFrame}; }
/// The whole frames that `bytes` of the WAV file hold.
constexpr Frames framesIn(Bytes bytes) { return Frames{bytes.count() / kWaveBytesPerFrame}; }

static_assert(!std::is_convertible_v<Frames, Bytes> && !std::is_convertible_v<Bytes, Frames>);
static_assert(!std::is_convertible_v<std::int64_t, Frames> &&
              !std::is_convertible_v<Frames, std::int64_t>);
static_assert(toBytes(Frames{3}) == Bytes{12} && framesIn(Bytes{13}) == Frames{3});
