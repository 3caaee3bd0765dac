/*
 * Keeps the list of finished recordings and moves each entry from claim to upload to removal. An
 * operation looks its entry up and applies a state rule under the list's mutex, changes the entry
 * there, then releases the mutex and saves the whole list. Removal takes the mutex twice, with the
 * file deletion between, and the set of leaving ids shields the entry in the gap. Saves are
 * refused until the stored rows have been loaded, and a failed save does not undo the change in
 * memory.
 */
#include "inbox/inbox.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "text.h"

namespace {

using Known = RecordingState::Known;

constexpr std::string_view kRecordingNotFound = "recording not found";
constexpr std::string_view kDeleteAudioFailed = "failed to delete local audio: ";

constexpr std::string_view kAlreadyClaimed = "recording already claimed";
constexpr std::string_view kAlreadyUploaded = "recording already uploaded";
constexpr std::string_view kAlreadyProcessed = "recording already processed";
constexpr std::string_view kAlreadyDiscarded = "recording already discarded";
constexpr std::string_view kMustBeClaimed = "recording must be claimed before import";
// The texts ending in "from " get the entry's state appended, so the trailing blank matters:
// "recording cannot be claimed from processed".
constexpr std::string_view kCannotClaimFrom = "recording cannot be claimed from ";
constexpr std::string_view kCannotImportFrom = "recording cannot be imported from ";
constexpr std::string_view kCannotMarkUploadedFrom = "recording cannot be marked uploaded from ";
constexpr std::string_view kCannotMarkProcessedFrom = "recording cannot be marked processed from ";
constexpr std::string_view kCannotDiscardFrom = "recording cannot be discarded from ";

StateRuleResult refuse(std::string_view text) {
    return std::unexpected(InboxError::Refused{std::string(text)});
}

// Names the state by its stored text, so a state this program does not know is shown exactly as
// the database holds it.
StateRuleResult refuse_from(std::string_view text, const StoredRecording& recording) {
    std::string message(text);
    message += recording.state.text();
    return std::unexpected(InboxError::Refused{std::move(message)});
}

bool in_state(const StoredRecording& recording, Known state) { return recording.state == state; }

bool is_finished(const StoredRecording& recording) {
    return in_state(recording, Known::Processed) || in_state(recording, Known::Discarded);
}

/// The first entry with the id. Call with the list's lock held.
template <class Recordings>
auto find_in(Recordings& recordings, std::string_view id) {
    // Ids are not checked for uniqueness when entries are added; with duplicates, lookups and
    // changes reach only the earliest one.
    return std::find_if(recordings.begin(), recordings.end(),
                        [id](const StoredRecording& recording) { return recording.id == id; });
}

}  // namespace

std::string InboxError::text() const {
    struct Text {
        std::string operator()(const NotFound&) const { return std::string(kRecordingNotFound); }
        std::string operator()(const Refused& e) const { return e.text; }
        std::string operator()(const NotSaved& e) const { return e.error.text(); }
        std::string operator()(const AudioNotDeleted& e) const {
            return std::string(kDeleteAudioFailed) + os_error_text(e.error);
        }
    };
    // The visitor needs an overload for each case: a new alternative in the variant does not
    // compile until it has a text here.
    return std::visit(Text{}, case_);
}

// Claiming is not repeatable: a second claim of the same entry is refused, so one caller at most
// gets it. Finished and unknown states fall through to the refusal that names the state.
StateRuleResult ensure_recording_can_claim(const StoredRecording& recording) {
    if (in_state(recording, Known::PendingClaim)) return {};
    if (in_state(recording, Known::ClaimedReview)) return refuse(kAlreadyClaimed);
    if (in_state(recording, Known::Uploaded)) return refuse(kAlreadyUploaded);
    return refuse_from(kCannotClaimFrom, recording);
}

// Accepts "uploaded" as well as "claimed_review", so the audio can be fetched again after the
// upload. The flag is needed too: "claimed_review" without it is refused as "recording cannot be
// imported from claimed_review".
StateRuleResult ensure_recording_is_claimed(const StoredRecording& recording) {
    if (in_state(recording, Known::Uploaded) && recording.claimed) return {};
    if (in_state(recording, Known::ClaimedReview) && recording.claimed) return {};
    if (in_state(recording, Known::PendingClaim)) return refuse(kMustBeClaimed);
    return refuse_from(kCannotImportFrom, recording);
}

StateRuleResult ensure_recording_can_mark_uploaded(const StoredRecording& recording) {
    if (in_state(recording, Known::PendingClaim)) return refuse(kMustBeClaimed);
    if (in_state(recording, Known::ClaimedReview) && recording.claimed) return {};
    if (in_state(recording, Known::Uploaded)) return refuse(kAlreadyUploaded);
    return refuse_from(kCannotMarkUploadedFrom, recording);
}

// Finished states are tested first to get their own text. An entry still in "claimed_review" is
// refused, so its audio is not deleted by this route before it was marked uploaded.
StateRuleResult ensure_recording_can_mark_processed(const StoredRecording& recording) {
    if (is_finished(recording)) return refuse(kAlreadyProcessed);
    if (in_state(recording, Known::Uploaded) && recording.claimed) return {};
    return refuse_from(kCannotMarkProcessedFrom, recording);
}

// An "uploaded" entry cannot be discarded; it leaves the list through being marked processed.
StateRuleResult ensure_recording_can_discard(const StoredRecording& recording) {
    if (is_finished(recording)) return refuse(kAlreadyDiscarded);
    if (in_state(recording, Known::ClaimedReview) || in_state(recording, Known::PendingClaim))
        return {};
    return refuse_from(kCannotDiscardFrom, recording);
}

bool is_waiting(const StoredRecording& recording) {
    return in_state(recording, Known::PendingClaim) || in_state(recording, Known::ClaimedReview);
}

bool shows_claimed(const StoredRecording& recording) {
    return recording.claimed || in_state(recording, Known::ClaimedReview);
}

// Reported 90 with held 60 keeps 60; reported 0 with held 60 also keeps 60; reported 90 with
// nothing held keeps 90. With neither, 12.7 s since the start become 12. A held length of 0 counts
// as known, so the clock is not asked and the minimum of 1 applies.
std::uint64_t kept_duration_seconds(std::uint64_t reported, std::optional<std::uint64_t> held,
                                    std::chrono::steady_clock::time_point started) {
    std::uint64_t duration = reported;
    if (held) duration = reported != 0 ? std::min(reported, *held) : *held;
    if (duration == 0 && !held) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - started);
        // A start later than now gives a negative count, which would turn into a huge number when
        // cast to unsigned.
        duration = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
    }
    return std::max<std::uint64_t>(duration, 1);
}

StoredRecording inbox_entry(const FinishedRecording& recording) {
    StoredRecording entry;
    entry.id = recording.id;
    entry.state = Known::PendingClaim;
    entry.title = recording.title;
    entry.audio_path = to_valid_utf8(recording.audio_path.native());
    entry.created_at = recording.created_at.text();
    entry.duration_seconds = kept_duration_seconds(recording.reported_seconds,
                                                   recording.held_seconds, recording.started);
    entry.size_bytes = recording.size_bytes;
    entry.claimed = false;
    entry.stored_audio_mime_type = std::string(kRecordingMediaType);
    return entry;
}

std::expected<void, std::error_code> delete_audio_if_present(const std::string& audio_path) {
    if (is_blank(audio_path)) return {};
    // A file already gone counts as deleted, so a removal can be repeated when an earlier one got
    // no further than the file.
    if (::unlink(audio_path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(std::error_code(errno, std::system_category()));
}

Inbox::Inbox(std::vector<StoredRecording> recordings, std::shared_ptr<const HelperStore> store,
             std::shared_ptr<const StoreLoad> load)
    : store_(std::move(store)), load_(std::move(load)) {
    list_.value = std::move(recordings);
}

std::vector<StoredRecording> Inbox::entries() const {
    std::lock_guard lock(list_.mutex);
    return list_.value;
}

std::size_t Inbox::size() const {
    std::lock_guard lock(list_.mutex);
    return list_.value.size();
}

std::optional<StoredRecording> Inbox::find(std::string_view id) const {
    std::lock_guard lock(list_.mutex);
    const auto found = find_in(list_.value, id);
    if (found == list_.value.end()) return std::nullopt;
    return *found;
}

// The inner block releases the list's mutex before saving, which locks it again to copy the list;
// that mutex is not recursive.
std::expected<void, HelperStoreError> Inbox::add(StoredRecording recording) {
    {
        std::lock_guard lock(list_.mutex);
        list_.value.push_back(std::move(recording));
    }
    return save();
}

void Inbox::append(std::vector<StoredRecording> recordings) {
    std::lock_guard lock(list_.mutex);
    list_.value.insert(list_.value.end(), std::make_move_iterator(recordings.begin()),
                       std::make_move_iterator(recordings.end()));
}

bool Inbox::put_stored_first(std::vector<StoredRecording> stored) {
    std::lock_guard lock(list_.mutex);
    // Must be read before the insert, after which stored rows would make the list look filled.
    // When true, the caller has to save, as these entries were added without reaching the table.
    const bool added_meanwhile = !list_.value.empty();
    list_.value.insert(list_.value.begin(), std::make_move_iterator(stored.begin()),
                       std::make_move_iterator(stored.end()));
    return added_meanwhile;
}

// The rule is applied before the leaving check, so a refusal by state wins over "not found". The
// pointer leads into the vector and holds only while the caller keeps the mutex: an insert or
// erase by another thread may move the entries.
std::expected<StoredRecording*, InboxError> Inbox::allowed(std::string_view id, Rule rule,
                                                           Use use) const {
    const auto found = find_in(list_.value, id);
    if (found == list_.value.end()) return std::unexpected(InboxError::NotFound{});
    if (auto allowed = rule(*found); !allowed) return std::unexpected(std::move(allowed.error()));
    // An entry on its way out is as good as gone for a change, whose rule found nothing against
    // it; it may still be read until it goes.
    if (use == Use::Change && leaving_.contains(id)) {
        return std::unexpected(InboxError::NotFound{});
    }
    return &*found;
}

// Runs the rule and the change under one lock, so two callers cannot both pass the rule on the
// same old state. If saving then fails the change stays, and repeating a claim is answered
// "recording already claimed" rather than saved again.
template <class Change>
std::expected<void, InboxError> Inbox::change(std::string_view id, Rule rule, Change change) {
    {
        std::lock_guard lock(list_.mutex);
        auto found = allowed(id, rule, Use::Change);
        if (!found) return std::unexpected(std::move(found.error()));
        change(**found);
    }
    if (auto saved = save(); !saved) return std::unexpected(InboxError::NotSaved{saved.error()});
    return {};
}

std::expected<StoredRecording, InboxError> Inbox::claim(std::string_view id) {
    StoredRecording claimed;
    auto changed = change(id, ensure_recording_can_claim, [&claimed](StoredRecording& recording) {
        recording.state = Known::ClaimedReview;
        recording.claimed = true;
        // Copied while the mutex is still held, so the answer shows the entry as this claim left
        // it, whatever other threads do during the save.
        claimed = recording;
    });
    if (!changed) return std::unexpected(std::move(changed.error()));
    return claimed;
}

std::expected<StoredRecording, InboxError> Inbox::claimed(std::string_view id) const {
    std::lock_guard lock(list_.mutex);
    // Reading ignores the leaving set, so an entry whose file is being deleted can still be
    // returned; the caller must expect its audio to be missing.
    auto found = allowed(id, ensure_recording_is_claimed, Use::Read);
    if (!found) return std::unexpected(std::move(found.error()));
    return **found;
}

std::expected<void, InboxError> Inbox::mark_uploaded(std::string_view id) {
    return change(id, ensure_recording_can_mark_uploaded, [](StoredRecording& recording) {
        recording.state = Known::Uploaded;
        recording.claimed = true;
    });
}

std::expected<void, InboxError> Inbox::mark_processed(std::string_view id) {
    return remove(id, ensure_recording_can_mark_processed);
}

std::expected<void, InboxError> Inbox::discard(std::string_view id) {
    return remove(id, ensure_recording_can_discard);
}

std::expected<void, InboxError> Inbox::remove(std::string_view id, Rule rule) {
    // The rule allows the removal under the lock and holds the entry for it: no other operation
    // changes it while its file is deleted, which happens before the entry goes, as a failure
    // to delete leaves the entry as it was.
    std::string audio_path;
    {
        std::lock_guard lock(list_.mutex);
        auto found = allowed(id, rule, Use::Change);
        if (!found) return std::unexpected(std::move(found.error()));
        // From here until the id is erased below, a second removal or any other change of this
        // entry ends in "not found", even though the entry is still listed.
        leaving_.emplace(id);
        // Copied because the pointer must not be used once the mutex is released.
        audio_path = (*found)->audio_path;
    }
    auto deleted = delete_audio_if_present(audio_path);
    {
        std::lock_guard lock(list_.mutex);
        // Erased on failure as well as on success; otherwise an entry whose file could not be
        // deleted would refuse every later change.
        leaving_.erase(leaving_.find(id));
        if (!deleted) return std::unexpected(InboxError::AudioNotDeleted{deleted.error()});
        // Searched anew because the list may have grown or moved while the mutex was free. The
        // entry is still there: only this function erases entries, and the leaving id kept other
        // removals of it out.
        list_.value.erase(find_in(list_.value, id));
    }
    if (auto saved = save(); !saved) return std::unexpected(InboxError::NotSaved{saved.error()});
    return {};
}

std::expected<void, HelperStoreError> Inbox::save() {
    if (!store_) return {};
    return save_with(*store_);
}

std::expected<void, HelperStoreError> Inbox::save_unless_busy() {
    if (!store_) return {};
    // Works on a copy because the store is shared and const; the zero timeout applies to this one
    // save and leaves others waiting as before.
    HelperStore at_once = *store_;
    at_once.busy_timeout = std::chrono::milliseconds(0);
    return save_with(at_once);
}

std::expected<void, HelperStoreError> Inbox::save_with(const HelperStore& store) {
    // Saving before the stored rows are read would write over them.
    if (load_ && !load_->loaded()) return std::unexpected(HelperStoreError::busy_database());
    // Saves the whole list, not one entry, so a later successful save also writes changes whose
    // own save failed. If a newer copy is already in the table, this one is dropped and reported
    // as saved.
    return save_newest(list_, [&store](std::span<const StoredRecording> recordings) {
        return store.save_pending_recordings(recordings);
    });
}
