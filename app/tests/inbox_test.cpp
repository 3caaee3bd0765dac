/*
 * Runs an Inbox over a real HelperStore in a temporary directory and checks which state changes it
 * allows, the exact error texts and what is left on disk. The tests build entries with entry_in
 * and open the database with store_in, often more than once on the same file, so results can be
 * read back from the database and not just from the inbox's memory. One test races two threads;
 * the others run on a single thread. The last two cover the values an entry is made from, its
 * start time and its length in seconds, and need no database.
 */
#include "inbox/inbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

// Besides filling the record it writes the audio file, so a test can tell whether a removal also
// deleted the audio. The directory must already exist. The text written is 12 bytes long, which
// agrees with size_bytes.
StoredRecording entry_in(const std::filesystem::path& dir, const std::string& id,
                         const std::string& state, bool claimed) {
    StoredRecording recording;
    recording.id = id;
    recording.state = RecordingState::from_text(state);
    recording.title = "Reunion " + id;
    recording.audio_path = (dir / (id + ".wav")).string();
    recording.created_at = "1718000000000";
    recording.duration_seconds = 3;
    recording.size_bytes = 12;
    recording.claimed = claimed;
    recording.stored_audio_mime_type = "audio/wav";
    std::ofstream(recording.audio_path, std::ios::binary) << "RIFF....WAVE";
    return recording;
}

// Each call opens its own HelperStore on the same helper.db, so a second call sees what was really
// written by the first.
std::shared_ptr<const HelperStore> store_in(const std::filesystem::path& dir) {
    auto store = HelperStore::open_at(dir / "helper.db");
    EXPECT_TRUE(store) << store.error().text();
    return std::make_shared<const HelperStore>(std::move(*store));
}

// A removal and a change of the same entry on two threads at once: the removal's rule and its
// removal happen under one lock, so it never takes away an entry that the change made
// "uploaded", and a change never reports success on an entry that is then removed.
TEST(Inbox, ARemovalAndAChangeAtOnceNeverBothSucceed) {
    TempDir dir;
    Inbox inbox({}, store_in(dir.path()));
    // Which thread wins depends on scheduling, so the race is run fifty times, each round with its
    // own id and audio file.
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string id = "r" + std::to_string(round);
        const StoredRecording added = entry_in(dir.path(), id, "claimed_review", true);
        ASSERT_TRUE(inbox.add(added));
        std::atomic<int> ready{0};
        // Both results start out as success, the default of std::expected<void>. Each thread
        // writes only its own, and they are read after the joins, so they need no lock.
        std::expected<void, InboxError> discarded = {};
        std::expected<void, InboxError> uploaded = {};
        // A meeting point: each thread counts itself in and spins until the count is 2, so neither
        // call gets a head start from its thread being created first.
        const auto together = [&ready] {
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
        };
        std::thread discard([&] {
            together();
            discarded = inbox.discard(id);
        });
        std::thread upload([&] {
            together();
            uploaded = inbox.mark_uploaded(id);
        });
        discard.join();
        upload.join();

        // Exactly one call may succeed; both succeeding or both failing ends the test.
        ASSERT_NE(discarded.has_value(), uploaded.has_value());
        // The upload came first, so the discard met the state "uploaded" and was refused, leaving
        // entry and audio in place. mark_processed then removes both, so the checks after the
        // branches hold for either winner.
        if (uploaded) {
            EXPECT_EQ(discarded.error().text(), "recording cannot be discarded from uploaded");
            ASSERT_TRUE(inbox.find(id));
            EXPECT_EQ(inbox.find(id)->state.text(), "uploaded");
            EXPECT_TRUE(std::filesystem::exists(added.audio_path));
            ASSERT_TRUE(inbox.mark_processed(id));
        } else {
            // The discard came first, so the upload found no entry at all: NotFound, not a refusal
            // because of a state.
            EXPECT_EQ(uploaded.error().text(), "recording not found");
            EXPECT_TRUE(std::holds_alternative<InboxError::NotFound>(uploaded.error().which()));
        }
        EXPECT_FALSE(inbox.find(id));
        EXPECT_FALSE(std::filesystem::exists(added.audio_path));
    }
    EXPECT_EQ(inbox.size(), 0u);
    // A second store on the same file shows that the removals reached the database too.
    EXPECT_TRUE(store_in(dir.path())->load_pending_recordings().value().empty());
}

// Only a database written by something else holds a state the helper does not know: it comes
// back from the store as it was stored, and every rule refuses it by name.
TEST(Inbox, AStateTextItDoesNotKnowSurvivesTheStoreAndIsRefusedByName) {
    TempDir dir;
    const auto store = store_in(dir.path());
    {
        Inbox inbox({}, store);
        ASSERT_TRUE(inbox.add(entry_in(dir.path(), "a", "Pending_Claim", true)));
    }
    // The second inbox starts from the loaded rows and saves them again, so the text goes through
    // two writes before it is compared. Its capitals must survive: folding them would turn it into
    // the known state "pending_claim".
    Inbox inbox(store->load_pending_recordings().value(), store);
    ASSERT_TRUE(inbox.save());
    const auto back = store->load_pending_recordings().value();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].state.text(), "Pending_Claim");
    EXPECT_EQ(inbox.claim("a").error().text(), "recording cannot be claimed from Pending_Claim");
    EXPECT_EQ(inbox.claimed("a").error().text(), "recording cannot be imported from Pending_Claim");
    EXPECT_EQ(inbox.mark_uploaded("a").error().text(),
              "recording cannot be marked uploaded from Pending_Claim");
    EXPECT_EQ(inbox.mark_processed("a").error().text(),
              "recording cannot be marked processed from Pending_Claim");
    EXPECT_EQ(inbox.discard("a").error().text(),
              "recording cannot be discarded from Pending_Claim");
    // The entry exists, so the error kind is Refused and not NotFound, which a caller can tell
    // apart without reading the text.
    EXPECT_TRUE(std::holds_alternative<InboxError::Refused>(inbox.claim("a").error().which()));
    EXPECT_TRUE(is_waiting(entry_in(dir.path(), "b", "claimed_review", false)));
    EXPECT_FALSE(is_waiting(inbox.find("a").value()));
}

TEST(StartTime, IsTheDecimalMillisecondsAsWrittenAndZeroBeforeTheEpoch) {
    EXPECT_EQ(StartTime::from_epoch_ms(1718000000123).text(), "1718000000123");
    EXPECT_EQ(StartTime::from_epoch_ms(-5).text(), "0");
    EXPECT_EQ(StartTime().text(), "0");
    // The digits are kept as text, not turned into a number and back, so leading zeros stay.
    EXPECT_EQ(StartTime::from_text("0017").value().text(), "0017");
    // Only digits are accepted: empty text, a trailing letter, a sign, a leading space and a
    // fraction each give no value.
    for (const char* text : {"", "12a", "-1", " 1", "1.5"}) {
        EXPECT_FALSE(StartTime::from_text(text)) << text;
    }
}

TEST(Inbox, AFinishedRecordingEntersPendingWithItsLengthKeptByOneRule) {
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        std::uint64_t reported;
        // Zero and no value differ. Zero means the samples were counted and hold no whole second,
        // which gives 1 even 30 s after the start; no value means they are unknown, and only then
        // does the start time count.
        std::optional<std::uint64_t> held;
        std::chrono::steady_clock::time_point started;
        std::uint64_t kept;
    };
    const std::vector<Case> cases = {
        {3, 5, now, 3},                             // the report, when the samples hold it
        {9, 5, now, 5},                             // never more than the samples hold
        {0, 5, now, 5},                             // no report: the samples
        {0, 0, now - std::chrono::seconds(30), 1},  // samples of no whole second: 1 s
        {0, std::nullopt, now - std::chrono::seconds(7), 7},  // nothing: the time since the start
        {0, std::nullopt, now + std::chrono::seconds(7), 1},  // at least 1 s
    };
    for (const Case& c : cases) {
        // 99 marks a case without a sample length in the trace; no case uses it as a real value.
        SCOPED_TRACE(std::to_string(c.reported) + " " + std::to_string(c.held.value_or(99)));
        const StoredRecording entry =
            inbox_entry(FinishedRecording{"id", "T", StartTime::from_text("1718000000000").value(),
                                          "/r/id.wav", 44, c.reported, c.held, c.started});
        EXPECT_EQ(entry.duration_seconds, c.kept);
        EXPECT_EQ(entry.state.text(), "pending_claim");
        EXPECT_FALSE(entry.claimed);
        EXPECT_EQ(entry.stored_audio_mime_type, "audio/wav");
        EXPECT_EQ(entry.created_at, "1718000000000");
        EXPECT_EQ(entry.audio_path, "/r/id.wav");
        EXPECT_EQ(entry.size_bytes, 44u);
    }
}

}  // namespace
