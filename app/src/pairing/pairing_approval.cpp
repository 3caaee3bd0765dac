/*
 * Turns the latest pending pairing request into a trusted token. The request is marked under the
 * lock of the pending list, then the token replaces its predecessors under the lock of the trusted
 * list.
 */
#include "pairing/pairing_approval.h"

#include <algorithm>
#include <mutex>
#include <utility>

void remove_replaced_pairing_tokens(std::vector<PairingToken>& sessions,
                                    const PairingToken& token) {
    // Two absent session ids compare equal, so a token without a session replaces only those of
    // its origin that have none either.
    std::erase_if(sessions, [&](const PairingToken& existing) {
        return existing.origin == token.origin && existing.session_id == token.session_id;
    });
}

std::optional<PairingToken> approve_latest_request(Locked<std::vector<PairingRequest>>& pending,
                                                   Locked<std::vector<PairingToken>>& trusted) {
    std::optional<PairingToken> token;
    {
        std::lock_guard lock(pending.mutex);
        auto& requests = pending.value;
        // Searching from the back finds the request added last, passing over those already paired
        // or rejected.
        const auto newest = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) {
            return r.status == PairingRequestStatus::Pending;
        });
        if (newest == requests.rend()) return std::nullopt;
        token = PairingToken::with_session(newest->origin, newest->session_id);
        newest->status = PairingRequestStatus::Paired;
        newest->token = token->token;
    }
    std::lock_guard lock(trusted.mutex);
    remove_replaced_pairing_tokens(trusted.value, *token);
    trusted.value.push_back(*token);
    return token;
}
