/*
 * Picks the spec to record a source in and describes it as a capture format, both through one
 * mapping, so that the two agree.
 */
#include "platform/pulse/pulse_sample_format.h"

namespace {

CommonFormat commonFormatOf(pa_sample_format_t format) {
    switch (format) {
        case PA_SAMPLE_S16NE:
            return CommonFormat::int16;
        case PA_SAMPLE_S32NE:
            return CommonFormat::int32;
        case PA_SAMPLE_FLOAT32NE:
            return CommonFormat::float32;
        default:
            return CommonFormat::other;
    }
}

}  // namespace

pa_sample_spec captureSampleSpec(const pa_sample_spec& native) {
    pa_sample_spec spec = native;
    // A source of packed 24-bit samples at 48000 Hz, for example, is recorded as floats at 48000
    // Hz.
    if (commonFormatOf(spec.format) == CommonFormat::other) spec.format = PA_SAMPLE_FLOAT32NE;
    return spec;
}

AudioFormat captureFormat(const pa_sample_spec& spec) {
    return AudioFormat(commonFormatOf(spec.format), spec.rate, spec.channels, true);
}
