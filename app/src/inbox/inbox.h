#pragma once

// The local inbox: every finished recording waits here until the web application has claimed,
// fetched, uploaded and marked it processed, or has discarded it. The inbox owns the list, its
// lock and its saving, the five state rules and the operations that follow them; each operation
// checks its rule and makes its change under the one lock.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "inbox/recording_state.h"
#include "inbox/saved_list.h"
#include "inbox/store.h"
#include "recording/start_time.h"

/// Why an inbox operation did not happen; `text()` is what the web application is answered.
class InboxError {
  public:
    /// No entry has the id (or the one that had it is on its way out).
    struct NotFound {};
    /// A state rule refused the operation: the rule's text.
    struct Refused {
        std::string text;
    };
    /// The change stands in memory, but the store could not save it.
    struct NotSaved {
        HelperStoreError error;
    };
    /// The entry's audio file exists but could not be removed: the entry stays as it was.
    struct AudioNotDeleted {
        std::error_code error;
    };

    using Case = std::variant<NotFound, Refused, NotSaved, AudioNotDeleted>;

    template <std::convertible_to<Case> Failure>
    InboxError(Failure failure) : case_(std::move(failure)) {}

    const Case& which() const { return case_; }
    std::string text() const;

  private:
    Case case_;
};

/// The state rules. Each is pure; a refusal is `InboxError::Refused` with the rule's text.
using StateRuleResult = std::expected<void, InboxError>;
StateRuleResult ensure_recording_can_claim(const StoredRecording& recording);
/// The audio download.
StateRuleResult ensure_recording_is_claimed(const StoredRecording& recording);
StateRuleResult ensure_recording_can_mark_uploaded(const StoredRecording& recording);
StateRuleResult ensure_recording_can_mark_processed(const StoredRecording& recording);
StateRuleResult ensure_recording_can_discard(const StoredRecording& recording);

/// Waiting for the web application: "pending_claim" or "claimed_review", the entries the inbox
/// lists.
bool is_waiting(const StoredRecording& recording);
/// Shown as claimed: the flag set, or the state "claimed_review".
bool shows_claimed(const StoredRecording& recording);

/// A recording that has ended, as the inbox takes it in.
struct FinishedRecording {
    std::string id;
    std::string title;
    StartTime created_at;
    std::filesystem::path audio_path;
    std::uint64_t size_bytes = 0;
    /// The whole seconds its capture child reported, 0 when none.
    std::uint64_t reported_seconds = 0;
    /// The whole seconds its file's samples hold, when it holds any.
    std::optional<std::uint64_t> held_seconds{};
    /// The start on the monotonic clock: the length when nothing else gives one.
    std::chrono::steady_clock::time_point started{};
};

/// The whole seconds kept for a recording, decided here alone. The samples win over a longer
/// report (a child that went on counting after its sound stopped coming); a length of 0 falls
/// back to the monotonic time since `started`, and every recording keeps at least 1 s.
std::uint64_t kept_duration_seconds(std::uint64_t reported, std::optional<std::uint64_t> held,
                                    std::chrono::steady_clock::time_point started);

/// The new inbox entry of a finished recording: "pending_claim", not claimed, of the media type
/// `kRecordingMediaType`.
StoredRecording inbox_entry(const FinishedRecording& recording);

/// Removes the file at the path as stored; a blank path and a missing file are fine.
std::expected<void, std::error_code> delete_audio_if_present(const std::string& audio_path);

/// The inbox. Shared by every copy of the application state; never hold its lock across file or
/// database work, which every operation below does after releasing it.
class Inbox {
  public:
    /// The entries as loaded, saved to `store` from now on; without a store they live in memory
    /// only and every save succeeds at once. While `load` says the store's lists are not in
    /// memory yet, every save fails as on a busy database.
    Inbox(std::vector<StoredRecording> recordings, std::shared_ptr<const HelperStore> store,
          std::shared_ptr<const StoreLoad> load = nullptr);
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    /// Copies of the entries, in list order: as loaded, then in the order they were added.
    std::vector<StoredRecording> entries() const;
    std::size_t size() const;
    /// A copy of the first entry with the id, byte for byte.
    std::optional<StoredRecording> find(std::string_view id) const;
    /// Whether the entries are saved to a store.
    bool saves_to_store() const { return store_ != nullptr; }

    /// Appends the entry and saves; an entry the store refuses stays in memory.
    std::expected<void, HelperStoreError> add(StoredRecording recording);
    /// Appends the entries without saving.
    void append(std::vector<StoredRecording> recordings);
    /// Puts the entries a late load read from the store ahead of those added meanwhile; whether
    /// there were any of those (they are still to be saved).
    bool put_stored_first(std::vector<StoredRecording> stored);

    /// "pending_claim" to "claimed_review", claimed; the entry after the claim.
    std::expected<StoredRecording, InboxError> claim(std::string_view id);
    /// The entry whose audio may be fetched: claimed, in "claimed_review" or "uploaded".
    std::expected<StoredRecording, InboxError> claimed(std::string_view id) const;
    /// "claimed_review" to "uploaded".
    std::expected<void, InboxError> mark_uploaded(std::string_view id);
    /// Deletes the audio of an "uploaded" entry, removes the entry and saves.
    std::expected<void, InboxError> mark_processed(std::string_view id);
    /// Deletes the audio of an entry not yet uploaded, removes the entry and saves.
    std::expected<void, InboxError> discard(std::string_view id);

    /// Rewrites the table with the entries; blocks on the store.
    std::expected<void, HelperStoreError> save();
    /// As `save`, but a database that another process holds busy is not waited for: the save
    /// then fails at once, `busy()`.
    std::expected<void, HelperStoreError> save_unless_busy();

  private:
    using Rule = StateRuleResult (*)(const StoredRecording&);
    enum class Use { Read, Change };
    /// The entry with the id when it is there, `rule` allows the operation and, for a change, it
    /// is not on its way out. Call with the list's lock held.
    std::expected<StoredRecording*, InboxError> allowed(std::string_view id, Rule rule,
                                                        Use use) const;
    template <class Change>
    std::expected<void, InboxError> change(std::string_view id, Rule rule, Change change);
    std::expected<void, InboxError> remove(std::string_view id, Rule rule);
    std::expected<void, HelperStoreError> save_with(const HelperStore& store);

    mutable SavedList<StoredRecording> list_;
    /// Ids of the entries whose removal is under way: their rule has allowed it, and no other
    /// operation touches them. Guarded by the list's mutex.
    std::set<std::string, std::less<>> leaving_;
    std::shared_ptr<const HelperStore> store_;
    std::shared_ptr<const StoreLoad> load_;
};
