/*
 * Builds pairing requests and tokens and decides whether a request belongs to a given origin and
 * session. Session ids pass through the Unicode trimming here both when they are stored and when
 * they are compared, so surrounding white space never tells two sessions apart. A blank id counts
 * as no session at all. Request ids and token texts both come from the random UUID generator.
 */
#include "pairing.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "utf8.h"

namespace {

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

/// The white-space character that `text` holds from `at` to `end` exactly, if it is one.
bool is_white_space_at(std::string_view text, std::size_t at, std::size_t end) {
    // The decoded length must fill the whole range, so a white-space character followed by stray
    // bytes does not count as one.
    const Utf8Sequence sequence = decode_utf8(text.substr(at, end - at));
    return sequence.length == end - at && is_unicode_white_space(sequence.code_point);
}

}  // namespace

std::string_view pairing_request_status_text(PairingRequestStatus status) {
    switch (status) {
        case PairingRequestStatus::Pending:
            return "pending";
        case PairingRequestStatus::Paired:
            return "paired";
        case PairingRequestStatus::Rejected:
            return "rejected";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "rejected";
}

std::string trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = decode_utf8(text.substr(begin)).length;
        // A length of zero has to end the loop, since begin would otherwise never advance.
        if (length == 0 || !is_white_space_at(text, begin, begin + length)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The last sequence starts at its lead byte, at most three continuation bytes back.
        std::size_t start = end - 1;
        // For "a" followed by U+3000 (E3 80 80), end is 4 and start steps from 3 to 1, where the
        // lead byte E3 stops it; the three bytes are then tested as one character and end becomes
        // 1.
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        // Bytes that do not decode as exactly one white-space character stay in the result, and
        // trimming ends there.
        if (!is_white_space_at(text, start, end)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

std::optional<std::string> normalize_session_id(std::optional<std::string> session_id) {
    if (!session_id) return std::nullopt;
    std::string trimmed = trim_unicode(*session_id);
    // An id of spaces alone becomes absent, so a stored id is never an empty string.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

boost::uuids::uuid new_uuid_v4() {
    // The generator is not safe to share between threads.
    thread_local boost::uuids::random_generator generator;
    return generator();
}

std::string uuid_text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

PairingRequest PairingRequest::create(std::string origin, std::optional<std::string> session_id) {
    PairingRequest request;
    request.request_id = new_uuid_v4();
    request.origin = std::move(origin);
    request.session_id = normalize_session_id(std::move(session_id));
    request.token = std::nullopt;
    request.status = PairingRequestStatus::Pending;
    return request;
}

bool PairingRequest::matches_session(std::string_view other_origin,
                                     const std::optional<std::string>& other_session_id) const {
    if (origin != other_origin) return false;
    // Only the argument is trimmed here, because create() has already normalized the stored id: a
    // stored "abc" matches " abc ".
    const std::optional<std::string> other =
        other_session_id ? normalize_session_id(*other_session_id) : std::nullopt;
    // Without a stored session only an absent or blank argument matches; a missing session is no
    // wildcard.
    if (!session_id) return !other.has_value();
    return other.has_value() && *other == *session_id;
}

PairingToken PairingToken::with_session(std::string origin, std::optional<std::string> session_id) {
    return PairingToken{uuid_text(new_uuid_v4()), std::move(origin),
                        normalize_session_id(std::move(session_id))};
}
