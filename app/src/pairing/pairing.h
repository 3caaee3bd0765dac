#pragma once

#include <boost/uuid/uuid.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

enum class PairingRequestStatus : std::uint8_t { Pending = 0, Paired = 1, Rejected = 2 };

/// The longest browser session id a pairing request may name, in bytes once trimmed.
inline constexpr std::size_t kMaxSessionIdBytes = 256;
/// How many unapproved pairing requests are kept; a new one beyond it drops the oldest.
inline constexpr std::size_t kMaxPendingPairingRequests = 32;

/// "pending", "paired" or "rejected", as the pairing routes show it.
std::string_view pairing_request_status_text(PairingRequestStatus status);

/// A browser session's request to pair; lives in memory only.
struct PairingRequest {
    std::string origin;
    std::optional<std::string> session_id;  // trimmed, never blank
    std::optional<std::string> token;       // set once approved
    boost::uuids::uuid request_id{};
    PairingRequestStatus status = PairingRequestStatus::Pending;

    /// A pending request with a fresh random request id.
    static PairingRequest create(std::string origin, std::optional<std::string> session_id);

    /// Origin equal byte for byte; the session rule: a request without session matches an absent
    /// or blank argument, one with a session matches only the same session once trimmed.
    bool matches_session(std::string_view origin,
                         const std::optional<std::string>& session_id) const;
};

/// A trusted browser session: the token the web application sends back on every request.
struct PairingToken {
    std::string token;
    std::string origin;
    std::optional<std::string> session_id;  // trimmed, never blank

    /// A fresh random token for the origin and session.
    static PairingToken with_session(std::string origin, std::optional<std::string> session_id);
};

/// Trims a session id; a blank one becomes absent.
std::optional<std::string> normalize_session_id(std::optional<std::string> session_id);
