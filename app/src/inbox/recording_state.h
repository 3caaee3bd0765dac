#pragma once

#include <string>
#include <string_view>
#include <utility>

/// Where an inbox entry stands. The text is kept as stored: one the helper does not know (only a
/// database written by something else holds one) survives loading and saving, and every rule
/// refuses it by name.
class RecordingState {
  public:
    enum class Known { PendingClaim, ClaimedReview, Uploaded, Processed, Discarded };

    RecordingState(Known known);
    /// The state a stored text names, compared byte for byte.
    static RecordingState from_text(std::string text) { return RecordingState(std::move(text)); }

    /// "pending_claim", "claimed_review", "uploaded", "processed", "discarded", or the text as
    /// stored.
    const std::string& text() const { return text_; }
    bool operator==(const RecordingState&) const = default;

  private:
    explicit RecordingState(std::string text) : text_(std::move(text)) {}
    std::string text_;
};
