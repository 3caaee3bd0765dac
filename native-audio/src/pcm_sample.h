#pragma once

#include <cmath>
#include <cstdint>

/// The sample rule of the recordings: a 32-bit float sample as signed 16-bit PCM. Clamped to
/// [-1, 1]; 1 gives 32767, -1 gives -32768, anything between the product with 32767 rounded half
/// away from zero. Not-a-number gives 0. Inline: the writer converts every sample with it.
inline std::int16_t pcmSample(float value) {
    if (std::isnan(value)) return 0;
    if (value > 1.0f) value = 1.0f;
    if (value <= -1.0f) value = -1.0f;
    if (value >= 1.0f) return 32767;
    if (value <= -1.0f) return -32768;
    // Rounds half away from zero as lroundf does, without its call per sample: a float's
    // fractional part is exact, and |scaled| < 32767 fits the int.
    const float scaled = value * 32767.0f;
    const auto whole = static_cast<std::int32_t>(scaled);
    const float fraction = scaled - static_cast<float>(whole);
    return static_cast<std::int16_t>(whole + (fraction >= 0.5f) - (fraction <= -0.5f));
}
