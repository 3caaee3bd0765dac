#pragma once

#include <expected>

#include "capture_errors.h"

class AudioPlatform;

namespace Permissions {

/// Succeeds when the program may record the microphone; asks the user (blocking the calling
/// thread until the answer) when nobody has decided yet.
std::expected<void, PermissionError> ensureMicrophoneAccess(AudioPlatform& platform);

}  // namespace Permissions
