#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "app_state.h"
#include "inbox/store.h"
#include "pairing/pairing.h"

/// Approves the newest pending request: issues its token, replaces the origin and session's
/// earlier tokens and persists the trusted sessions. No token when nothing was pending; the error
/// of a failed persist, in which case the approval still stands in memory.
std::expected<std::optional<PairingToken>, HelperStoreError> approve_latest_pairing_request(
    const AppState& state);

/// Removes every token of the same origin and session as `token`, keeping the others' order.
void remove_replaced_pairing_tokens(std::vector<PairingToken>& sessions, const PairingToken& token);
