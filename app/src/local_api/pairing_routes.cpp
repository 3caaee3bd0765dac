/*
 * Lets a web page obtain a helper token. `pair_request` checks the body, the allowed origins and
 * the Origin header, then either returns the token of a matching trusted session or registers a
 * request through `AppState`. The page asks `pair_request_status` about that request, which
 * searches the trusted sessions again and hands over the token once one matches. Both search
 * through `trusted_session_for_browser_session`, which takes the `trusted_sessions` mutex itself
 * and releases it before returning.
 */
#include "local_api/pairing_routes.h"

#include <algorithm>
#include <mutex>

#include "http/extractors.h"
#include "http/json_reply.h"
#include "http/text_codec.h"
#include "local_api/allowed_origins.h"
#include "local_api/authorization.h"
#include "os/uuid.h"
#include "text.h"

const http::RecordSchema<PairRequestPayload> kPairRequestPayload{
    "PairRequestPayload",
    {http::field("origin", &PairRequestPayload::origin),
     http::field("sessionId", &PairRequestPayload::session_id)},
};

const http::RecordSchema<PairRequestStatusQuery> kPairRequestStatusQuery{
    "PairRequestStatusQuery",
    {http::field("sessionId", &PairRequestStatusQuery::session_id)},
};

namespace {

constexpr std::string_view kOriginNotAllowed = "origin not allowed";
constexpr std::string_view kInvalidRequestId = "invalid request id";
constexpr std::string_view kRequestNotFound = "pairing request not found";
constexpr std::string_view kRequestNotAllowed = "pairing request not allowed";
constexpr std::string_view kSessionIdTooLong = "session id too long";

http::Response forbidden(std::string_view text) {
    return http::Response::text(403, std::string(text));
}

// Builds the reply for a session that is already trusted, so the status and the flag are fixed and
// not taken from a stored request.
http::Response paired_reply(std::string request_id, std::string token) {
    return http::Response::json(
        PairRequestResponse{std::move(request_id),
                            std::string(pairing_request_status_text(PairingRequestStatus::Paired)),
                            std::move(token), true}
            .to_json());
}

/// 32 hexadecimal digits, with hyphens only where `hyphenated` puts them (8-4-4-4-12).
std::optional<boost::uuids::uuid> parse_uuid_digits(std::string_view text, bool hyphenated) {
    // Positions in the 36-character form: 8 digits, then a hyphen at 8, 13, 18 and 23.
    static constexpr std::size_t kHyphens[] = {8, 13, 18, 23};
    boost::uuids::uuid id{};
    std::size_t nibble = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hyphenated &&
            std::find(std::begin(kHyphens), std::end(kHyphens), i) != std::end(kHyphens)) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        const auto digit = http::hex_digit_value(text[i]);
        // The bound on `nibble` also protects `id.data`, which has 16 bytes, from a write past its
        // end when the text holds more than 32 digits.
        if (!digit || nibble >= 32) return std::nullopt;
        // Two digits fill one byte, high half first: for "a7", 'a' stores 0xa0 and '7' then makes
        // it 0xa7.
        id.data[nibble / 2] =
            static_cast<std::uint8_t>(nibble % 2 == 0 ? *digit << 4 : id.data[nibble / 2] | *digit);
        ++nibble;
    }
    if (nibble != 32) return std::nullopt;
    return id;
}

// An absent id matches a token without one, and so does an id that is blank after trimming.
// Otherwise the trimmed id must equal the token's own, so " abc " matches "abc", while a token
// bound to a session is not found without an id.
bool session_matches(const PairingToken& token, const std::optional<std::string>& session_id) {
    if (!session_id) return !token.session_id;
    const std::string trimmed = trim_unicode(*session_id);
    if (!token.session_id) return trimmed.empty();
    return !trimmed.empty() && trimmed == *token.session_id;
}

}  // namespace

std::string PairRequestResponse::to_json() const {
    return http::JsonObjectWriter()
        .field("requestId", request_id)
        .field("status", status)
        .field("token", token)
        .field("paired", paired)
        .finish();
}

std::optional<boost::uuids::uuid> parse_request_id(std::string_view text) {
    static constexpr std::string_view kUrnPrefix = "urn:uuid:";
    // The length picks the form: 32 bare digits, 36 with hyphens, 38 with braces around those 36,
    // or 45 with the 9-character "urn:uuid:" prefix, which must be in lower case. Other lengths
    // are refused.
    if (text.size() == 32) return parse_uuid_digits(text, false);
    if (text.size() == 36) return parse_uuid_digits(text, true);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return parse_uuid_digits(text.substr(1, 36), true);
    }
    if (text.size() == kUrnPrefix.size() + 36 && text.starts_with(kUrnPrefix)) {
        return parse_uuid_digits(text.substr(kUrnPrefix.size()), true);
    }
    return std::nullopt;
}

std::optional<PairingToken> trusted_session_for_browser_session(
    const AppState& state, std::string_view origin, const std::optional<std::string>& session_id) {
    std::lock_guard lock(state.trusted_sessions->mutex);
    for (const auto& token : state.trusted_sessions->value) {
        // Returns a copy made while the lock is held, so the caller may use it after the list
        // changes. The first match in list order wins.
        if (token.origin == origin && session_matches(token, session_id)) return token;
    }
    return std::nullopt;
}

PairRequestResponse pair_request_response(const PairingRequest& request) {
    return {uuid_text(request.request_id), std::string(pairing_request_status_text(request.status)),
            request.token, request.status == PairingRequestStatus::Paired};
}

boost::asio::awaitable<http::Response> pair_request(const AppState& state,
                                                    const http::Request& request) {
    auto payload = http::json_body(request, kPairRequestPayload);
    if (!payload) co_return std::move(payload.error());

    // The trimmed origin is used for all that follows: the allowed list, the comparison with the
    // Origin header and the stored request. A missing header compares unequal and gives 403.
    std::string origin = trim_unicode(payload->origin);
    auto session_id = normalize_session_id(std::move(payload->session_id));
    if (!is_allowed_origin(origin)) co_return forbidden(kOriginNotAllowed);
    // Counts bytes, not characters, after normalising; an id of exactly `kMaxSessionIdBytes` still
    // passes.
    if (session_id && session_id->size() > kMaxSessionIdBytes) {
        co_return http::Response::text(400, std::string(kSessionIdTooLong));
    }
    // The body names the origin; the sender must be that origin too, or a page rebound to the
    // loopback address could file requests under a trusted origin and read back the token.
    if (origin_header(request) != origin) co_return forbidden(kOriginNotAllowed);

    // A browser session that is already trusted skips registration. The reply needs a request id
    // all the same, so a new one is generated for it.
    if (auto token = trusted_session_for_browser_session(state, origin, session_id)) {
        co_return paired_reply(uuid_text(new_uuid_v4()), std::move(token->token));
    }
    // `session_id` may be moved from here because the lookup above was its last other use.
    const PairingRequest pairing = state.register_pair_request(origin, std::move(session_id));
    co_return http::Response::json(pair_request_response(pairing).to_json());
}

boost::asio::awaitable<http::Response> pair_request_status(const AppState& state,
                                                           const http::Request& request) {
    auto raw_id = http::path_param(request, "request_id");
    if (!raw_id) co_return std::move(raw_id.error());
    auto query = http::query(request, kPairRequestStatusQuery);
    if (!query) co_return std::move(query.error());

    const auto origin = origin_header(request);
    if (!origin || !is_allowed_origin(*origin)) co_return forbidden(kOriginNotAllowed);
    // The path text is trimmed first, since `parse_request_id` goes by exact length and one stray
    // space would make it fail.
    const auto request_id = parse_request_id(trim_unicode(*raw_id));
    if (!request_id) co_return http::Response::text(400, std::string(kInvalidRequestId));
    const auto pairing = state.find_pair_request(*request_id);
    if (!pairing) co_return http::Response::text(404, std::string(kRequestNotFound));
    // Must come before the token lookup below: that lookup uses the stored request's origin and
    // session, so this check is what ties the caller to them.
    if (!pairing->matches_session(*origin, query->session_id)) {
        co_return forbidden(kRequestNotAllowed);
    }
    // A matching trusted session decides the answer even if the stored request's own status says
    // otherwise. Without one, the stored status is reported and the page can ask again.
    if (auto token =
            trusted_session_for_browser_session(state, pairing->origin, pairing->session_id)) {
        co_return paired_reply(uuid_text(pairing->request_id), std::move(token->token));
    }
    co_return http::Response::json(pair_request_response(*pairing).to_json());
}
