/*
 * Stores a token with its origin in the helper's database and builds request headers carrying the
 * same pair, so both sides agree.
 */
#include "paired_session.h"

#include <optional>
#include <stdexcept>

#include "inbox/store.h"

void PairedSession::trust_in(const std::filesystem::path& data_dir) const {
    auto store = HelperStore::open_at(data_dir / kDatabaseFileName);
    // Failing to open or to save throws with the store's own text, which stops a test before it
    // sends requests.
    if (!store) throw std::runtime_error(store.error().text());
    const std::vector<PairingToken> trusted{{token, origin, std::nullopt}};
    if (auto saved = store->save_trusted_sessions(trusted); !saved) {
        throw std::runtime_error(saved.error().text());
    }
}

std::vector<std::pair<std::string, std::string>> PairedSession::headers() const {
    return {{"Origin", origin},
            {"x-nuvelta-helper-token", token},
            {"Content-Type", "application/json"}};
}
