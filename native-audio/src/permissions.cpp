/*
 * Turns the platform's microphone authorization status into success or one specific error. An
 * undecided status leads to a request whose callback answer is awaited here, so the caller's
 * thread blocks until it comes.
 */
#include "permissions.h"

#include <memory>
#include <semaphore>

#include "platform/audio_platform.h"

namespace Permissions {

namespace {

bool requestAccess(AudioPlatform& platform) {
    struct Answer {
        std::counting_semaphore<> semaphore{0};
        bool granted = false;
    };
    // Shared with the callback, so the answer outlives whichever side finishes first.
    auto answer = std::make_shared<Answer>();
    platform.requestMicrophoneAccess([answer](bool granted) {
        answer->granted = granted;
        // Released after `granted` is written, so the waiting thread reads the finished answer; a
        // callback that runs before `acquire` leaves a count, and the wait ends at once.
        answer->semaphore.release();
    });
    answer->semaphore.acquire();
    return answer->granted;
}

}  // namespace

std::expected<void, PermissionError> ensureMicrophoneAccess(AudioPlatform& platform) {
    switch (platform.microphoneAuthorizationStatus()) {
        case kAudioAuthorizationAuthorized:
            return {};
        case kAudioAuthorizationNotDetermined:
            if (!requestAccess(platform)) return std::unexpected(PermissionError::microphoneDenied);
            // The capture device is looked for only after a fresh grant.
            if (!platform.hasDefaultAudioCaptureDevice())
                return std::unexpected(PermissionError::microphoneUnavailable);
            return {};
        case kAudioAuthorizationRestricted:
            return std::unexpected(PermissionError::microphoneRestricted);
        default:
            return std::unexpected(PermissionError::microphoneDenied);
    }
}

}  // namespace Permissions
