#pragma once

#include <pulse/sample.h>

#include "platform/audio_format.h"

/// The sample format to record a source in: its own when the capture formats hold its samples (16-
/// and 32-bit integers and 32-bit floats in native byte order), else 32-bit floats at its rate and
/// channel count, which the server then converts to.
pa_sample_spec captureSampleSpec(const pa_sample_spec& native);

/// The interleaved format of a spec that `captureSampleSpec` returned.
AudioFormat captureFormat(const pa_sample_spec& spec);
