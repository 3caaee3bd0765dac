/*
 * Turns a known state into its stored text, the only thing a state keeps, so comparing two states
 * compares these texts.
 */
#include "inbox/recording_state.h"

namespace {

std::string_view text_of(RecordingState::Known known) {
    switch (known) {
        case RecordingState::Known::PendingClaim:
            return "pending_claim";
        case RecordingState::Known::ClaimedReview:
            return "claimed_review";
        case RecordingState::Known::Uploaded:
            return "uploaded";
        case RecordingState::Known::Processed:
            return "processed";
        case RecordingState::Known::Discarded:
            return "discarded";
    }
    // Reached only by a value outside the enumerators; the state's text is then empty.
    return {};
}

}  // namespace

RecordingState::RecordingState(Known known) : text_(text_of(known)) {}
