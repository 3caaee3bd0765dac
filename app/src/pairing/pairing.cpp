/*
 * Creates pairing requests and tokens and matches requests to browser sessions. Both factories
 * normalize the session id before storing it, and matching relies on that by normalizing only the
 * id it is given. A new request starts pending without a token; a token gets its random text at
 * once.
 */
#include "pairing/pairing.h"

#include "os/uuid.h"
#include "text.h"

std::string_view pairing_request_status_text(PairingRequestStatus status) {
    switch (status) {
        case PairingRequestStatus::Pending:
            return "pending";
        case PairingRequestStatus::Paired:
            return "paired";
        case PairingRequestStatus::Rejected:
            return "rejected";
    }
    return "rejected";
}

std::optional<std::string> normalize_session_id(std::optional<std::string> session_id) {
    if (!session_id) return std::nullopt;
    std::string trimmed = trim_unicode(*session_id);
    // Blank and absent ids must end up the same, or matches_session() would tell them apart.
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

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
    const std::optional<std::string> other =
        other_session_id ? normalize_session_id(*other_session_id) : std::nullopt;
    // Two absent sessions match, but an absent one never matches a named one, whichever side it is
    // on.
    if (!session_id) return !other.has_value();
    return other.has_value() && *other == *session_id;
}

PairingToken PairingToken::with_session(std::string origin, std::optional<std::string> session_id) {
    // The token text is a new UUID on each call, even for the same origin and session.
    return PairingToken{uuid_text(new_uuid_v4()), std::move(origin),
                        normalize_session_id(std::move(session_id))};
}
