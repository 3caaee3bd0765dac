#include "pairing/pairing_approval.h"

#include <algorithm>
#include <mutex>
#include <utility>

void remove_replaced_pairing_tokens(std::vector<PairingToken>& sessions,
                                    const PairingToken& token) {
    std::erase_if(sessions, [&](const PairingToken& existing) {
        return existing.origin == token.origin && existing.session_id == token.session_id;
    });
}

std::expected<std::optional<PairingToken>, HelperStoreError> approve_latest_pairing_request(
    const AppState& state) {
    std::optional<PairingToken> token;
    {
        std::lock_guard lock(state.pending_pairings->mutex);
        auto& requests = state.pending_pairings->value;
        const auto newest = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) {
            return r.status == PairingRequestStatus::Pending;
        });
        if (newest == requests.rend()) return std::optional<PairingToken>();
        token = PairingToken::with_session(newest->origin, newest->session_id);
        newest->status = PairingRequestStatus::Paired;
        newest->token = token->token;
    }
    {
        std::lock_guard lock(state.trusted_sessions->mutex);
        remove_replaced_pairing_tokens(state.trusted_sessions->value, *token);
        state.trusted_sessions->value.push_back(*token);
    }
    if (auto persisted = state.persist_sessions(); !persisted) {
        return std::unexpected(std::move(persisted.error()));
    }
    return token;
}
