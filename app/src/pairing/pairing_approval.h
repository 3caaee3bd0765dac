#pragma once

#include <optional>
#include <vector>

#include "inbox/saved_list.h"
#include "pairing/pairing.h"

/// Approves the newest pending request of `pending`: marks it paired with a new token, which takes
/// the place of the origin and session's earlier tokens in `trusted`. No token when nothing was
/// pending. The lists are locked one at a time, `pending` first; saving `trusted` is the caller's.
std::optional<PairingToken> approve_latest_request(Locked<std::vector<PairingRequest>>& pending,
                                                   Locked<std::vector<PairingToken>>& trusted);

/// Removes every token of the same origin and session as `token`, keeping the others' order.
void remove_replaced_pairing_tokens(std::vector<PairingToken>& sessions, const PairingToken& token);
