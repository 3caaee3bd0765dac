#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

/// When a recording started: milliseconds since the Unix epoch (0 for a clock before it), which
/// the API shows and the store keeps as decimal text, as it was first written.
class StartTime {
  public:
    /// The epoch itself.
    StartTime() : text_("0") {}
    /// The wall clock now.
    static StartTime now();
    /// `ms` since the epoch; 0 for a time before it.
    static StartTime from_epoch_ms(std::int64_t ms);
    /// The time a decimal text names, kept as written; none for any other text.
    static std::optional<StartTime> from_text(std::string text);

    const std::string& text() const { return text_; }
    bool operator==(const StartTime&) const = default;

  private:
    explicit StartTime(std::string text) : text_(std::move(text)) {}
    std::string text_;
};
