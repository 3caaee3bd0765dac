/*
 * Builds a StartTime from the clock, a millisecond count or stored text, and each way ends in
 * decimal digits.
 */
#include "recording/start_time.h"

#include <algorithm>
#include <chrono>

StartTime StartTime::now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return from_epoch_ms(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

StartTime StartTime::from_epoch_ms(std::int64_t ms) {
    return StartTime(std::to_string(std::max<std::int64_t>(ms, 0)));
}

std::optional<StartTime> StartTime::from_text(std::string text) {
    // The empty test is needed because all_of is true for an empty range; "007" passes and stays
    // unequal to "7".
    const bool decimal = !text.empty() && std::all_of(text.begin(), text.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
    if (!decimal) return std::nullopt;
    return StartTime(std::move(text));
}
