/*
 * Drives the inbox routes over HTTP against a server running on a real store, and checks status,
 * body, in-memory entry, database row and audio file after each kind of request. The InboxRoutes
 * fixture opens the store, builds the AppState and starts the server; tests then put entries in
 * through add, send requests, and look at the results through entry (memory) and stored
 * (database). The state table holds the rules for which operation is allowed when, and the later
 * tests cover effects and failures. One test skips HTTP and calls the handlers directly, so that
 * it can fix the order in which two of them run. The last one lowers the process's descriptor
 * limit before its server starts.
 */
#include "local_api/inbox_routes.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_test_server.h"
#include "app_state.h"
#include "http/request.h"
#include "http/response.h"
#include "http_client.h"
#include "inbox/store.h"
#include "temp_dir.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

constexpr const char* kToken = "0b8d5f6e-1c2a-4e3b-9f70-6a5d4c3b2a19";
constexpr const char* kOrigin = "http://localhost:5177";

// Must match the PairingToken that the tests push into trusted_sessions; otherwise paired requests
// would get 401 too.
const HeaderList kPaired = {{"x-nuvelta-helper-token", kToken}, {"origin", kOrigin}};

/// One request on its own connection; `paired` adds the trusted token and origin.
HttpReply send(std::uint16_t port, std::string_view method, const std::string& target,
               bool paired = true) {
    return http_request(port, method, target, paired ? kPaired : HeaderList{});
}
HttpReply get(std::uint16_t port, const std::string& target, bool paired = true) {
    return send(port, "GET", target, paired);
}
HttpReply post(std::uint16_t port, const std::string& target, bool paired = true) {
    return send(port, "POST", target, paired);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << bytes;
}

/// A WAV-sized byte pattern in which every offset is distinguishable.
std::string audio_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    // The i / 251 term breaks the 256-byte period of i * 131. Offset 0 gives 0 and offset 256
    // would give 0 again, but 256 / 251 adds 1. A block that is lost, repeated or moved by a power
    // of two such as 1 MiB therefore changes the bytes seen.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

}  // namespace

namespace {

/// The real router over a real store in a fresh directory, served on an ephemeral port.
class InboxRoutes : public ::testing::Test {
  protected:
    // The token goes in before the server starts, so the first request already finds it. A failed
    // ASSERT here keeps the test body from running.
    void SetUp() override {
        auto store = HelperStore::open_at(dir / "helper.db");
        ASSERT_TRUE(store) << store.error().text();
        auto loaded = AppState::from_store(std::move(*store));
        ASSERT_TRUE(loaded) << loaded.error().text();
        state = std::move(*loaded);
        state.trusted_sessions->value.push_back(PairingToken{kToken, kOrigin, std::nullopt});
        server.emplace(state);
        port = server->port();
    }

    /// A recording in the inbox whose audio file holds `bytes`; saved to the database too.
    /// `change` changes the entry before it joins the inbox, not its file.
    template <class Change = void (*)(StoredRecording&)>
    StoredRecording add(
        const std::string& id, const std::string& recording_state, bool claimed,
        const std::string& bytes = "RIFF....WAVE", Change change = [](StoredRecording&) {}) {
        StoredRecording recording;
        recording.id = id;
        recording.state = RecordingState::from_text(recording_state);
        recording.title = "Reunion " + id;
        recording.audio_path = (dir / (id + ".wav")).string();
        // Grows with the number of entries held: the first gets 1718000000000, the second
        // 1718000000001.
        recording.created_at = std::to_string(1718000000000 + state.inbox->size());
        recording.duration_seconds = 3;
        recording.size_bytes = bytes.size();
        recording.claimed = claimed;
        recording.stored_audio_mime_type = "audio/wav";
        write_file(recording.audio_path, bytes);
        // Runs after the file is written, so an entry whose audio_path is changed here leaves its
        // file behind at the first path.
        change(recording);
        EXPECT_TRUE(state.inbox->add(recording));
        return recording;
    }

    // Reads the inbox in memory, which the running server shares. Empty once the entry has been
    // removed.
    std::optional<StoredRecording> entry(const std::string& id) { return state.inbox->find(id); }

    // Loads the rows afresh from the database, so a test can tell a saved change from one made in
    // memory alone. A failed load marks the test as failed and gives an empty list.
    std::vector<StoredRecording> stored() {
        auto loaded = state.store->load_pending_recordings();
        EXPECT_TRUE(loaded) << loaded.error().text();
        return loaded ? *loaded : std::vector<StoredRecording>{};
    }

    // Members are destroyed in reverse order: the server goes first, then the state it works on,
    // and the directory with the database and audio files last. dir must also come before state,
    // whose initialiser uses it.
    TempDir dir;
    // Holds a memory-only state just until SetUp replaces it with the one loaded from the store.
    AppState state = AppState::memory_only(dir.path());
    std::uint16_t port = 0;
    std::optional<ApiTestServer> server;
};

std::string audio(const std::string& id) { return "/recordings/" + id + "/audio"; }
// The id goes into the target unescaped, which lets a test pass a percent escape such as %FF
// through to the server.
std::string action(const std::string& id, const std::string& what) {
    return "/recordings/" + id + "/" + what;
}

// Marks a table cell whose operation goes through; other cells hold the exact 409 body. It must
// stay above kStateTable, which copies it while being initialised, since objects in one file are
// initialised from top to bottom.
const std::string kAllowed = "";

// The rows below fill these fields by position, so their order here and in the table must agree.
struct StateRow {
    std::string state;
    bool claimed;
    // One answer per operation: kAllowed or the 409 text.
    std::string claim, audio, mark_uploaded, mark_processed, discard;
};

// Audio needs claimed_review or uploaded together with the flag, mark-uploaded needs
// claimed_review with the flag, and mark-processed needs uploaded with the flag. Claim and discard
// go by the state alone: claim wants pending_claim, discard takes pending_claim or claimed_review.
// State names are matched by case, so Pending_Claim is a state of its own that permits nothing,
// and its text is repeated in the refusals as it stands.
const std::vector<StateRow> kStateTable = {
    {"pending_claim", false, kAllowed, "recording must be claimed before import",
     "recording must be claimed before import",
     "recording cannot be marked processed from pending_claim", kAllowed},
    {"pending_claim", true, kAllowed, "recording must be claimed before import",
     "recording must be claimed before import",
     "recording cannot be marked processed from pending_claim", kAllowed},
    {"claimed_review", true, "recording already claimed", kAllowed, kAllowed,
     "recording cannot be marked processed from claimed_review", kAllowed},
    {"claimed_review", false, "recording already claimed",
     "recording cannot be imported from claimed_review",
     "recording cannot be marked uploaded from claimed_review",
     "recording cannot be marked processed from claimed_review", kAllowed},
    {"uploaded", true, "recording already uploaded", kAllowed, "recording already uploaded",
     kAllowed, "recording cannot be discarded from uploaded"},
    {"uploaded", false, "recording already uploaded", "recording cannot be imported from uploaded",
     "recording already uploaded", "recording cannot be marked processed from uploaded",
     "recording cannot be discarded from uploaded"},
    // Only a database written by something else holds these.
    {"processed", true, "recording cannot be claimed from processed",
     "recording cannot be imported from processed",
     "recording cannot be marked uploaded from processed", "recording already processed",
     "recording already discarded"},
    {"discarded", false, "recording cannot be claimed from discarded",
     "recording cannot be imported from discarded",
     "recording cannot be marked uploaded from discarded", "recording already processed",
     "recording already discarded"},
    {"Pending_Claim", false, "recording cannot be claimed from Pending_Claim",
     "recording cannot be imported from Pending_Claim",
     "recording cannot be marked uploaded from Pending_Claim",
     "recording cannot be marked processed from Pending_Claim",
     "recording cannot be discarded from Pending_Claim"},
};

TEST_F(InboxRoutes, EveryOperationInEveryStateAnswersByTheStateRules) {
    struct Operation {
        std::string name;
        std::string_view method;
        // Pointer to the StateRow field that holds this operation's expected answer, so one loop
        // can walk all the columns.
        std::string StateRow::* expected;
        std::string success_body;
    };
    // An empty success_body means the body is not compared: claim answers with the entry itself,
    // which ClaimChangesEntryAndDatabaseAndShowsInListing checks.
    const std::vector<Operation> operations = {
        {"claim", "POST", &StateRow::claim, ""},
        {"audio", "GET", &StateRow::audio, "RIFF....WAVE"},
        {"mark-uploaded", "POST", &StateRow::mark_uploaded, R"({"status":"uploaded"})"},
        {"mark-processed", "POST", &StateRow::mark_processed, R"({"status":"discarded"})"},
        {"discard", "POST", &StateRow::discard, R"({"status":"discarded"})"},
    };
    int n = 0;
    for (const auto& row : kStateTable) {
        for (const auto& operation : operations) {
            // Each pair of row and operation gets its own entry, because an allowed operation may
            // change or remove it. Nine rows by five operations give rec-0 to rec-44.
            const std::string id = "rec-" + std::to_string(n++);
            SCOPED_TRACE(row.state + (row.claimed ? " (claimed) " : " (not claimed) ") +
                         operation.name);
            const StoredRecording before = add(id, row.state, row.claimed);
            const HttpReply answer = send(port, operation.method, action(id, operation.name));
            // Member access binds tighter than .*, so this reads the field of row that
            // operation.expected points to.
            const std::string& expected = row.*operation.expected;
            if (expected != kAllowed) {
                EXPECT_EQ(answer.status, 409u);
                EXPECT_EQ(answer.body, expected);
                EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
                // A refusal must leave no trace: same state, same flag, file still there. The
                // ASSERT guards the dereferences that follow.
                ASSERT_TRUE(entry(id));
                EXPECT_EQ(entry(id)->state, before.state);
                EXPECT_EQ(entry(id)->claimed, before.claimed);
                EXPECT_TRUE(std::filesystem::exists(before.audio_path));
                continue;
            }
            EXPECT_EQ(answer.status, 200u) << answer.body;
            if (!operation.success_body.empty()) {
                EXPECT_EQ(answer.body, operation.success_body);
            }
        }
    }
}

TEST_F(InboxRoutes, ListingShowsWaitingRecordingsInOrderAndLeavesOutUploaded) {
    EXPECT_EQ(get(port, "/recordings/pending").body, R"({"items":[]})");
    add("a", "pending_claim", false);
    add("b", "uploaded", true);
    // Stored with the flag off, yet listed as claimed below, because the claimed_review state
    // counts as claimed.
    add("c", "claimed_review", false);

    const HttpReply answer = get(port, "/recordings/pending");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header("content-type"), "application/json");
    const auto listing = nlohmann::ordered_json::parse(answer.body);
    ASSERT_EQ(listing.at("items").size(), 2u);
    EXPECT_EQ(listing["items"][0], nlohmann::ordered_json(pending_recording_response(*entry("a"))));
    EXPECT_EQ(listing["items"][1]["id"], "c");
    EXPECT_EQ(listing["items"][1]["claimed"], true);
}

TEST_F(InboxRoutes, ClaimChangesEntryAndDatabaseAndShowsInListing) {
    add("a", "pending_claim", false);

    const HttpReply claim = post(port, action("a", "claim"));
    EXPECT_EQ(claim.status, 200u);
    EXPECT_EQ(claim.header("content-type"), "application/json");
    // Read after the claim, so the reply is compared with the entry as changed and not as it was
    // added.
    StoredRecording expected = *entry("a");
    EXPECT_EQ(expected.state.text(), "claimed_review");
    EXPECT_TRUE(expected.claimed);
    EXPECT_EQ(claim.body,
              nlohmann::ordered_json(ClaimRecordingResponse{pending_recording_response(expected)})
                  .dump());

    const auto listing = nlohmann::ordered_json::parse(get(port, "/recordings/pending").body);
    EXPECT_EQ(listing["items"][0]["state"], "claimed_review");
    EXPECT_EQ(listing["items"][0]["claimed"], true);
    // The database must hold the claim by the time the reply is out, or a restart would bring back
    // a recording that is still waiting.
    ASSERT_EQ(stored().size(), 1u);
    EXPECT_EQ(stored()[0].state.text(), "claimed_review");
    EXPECT_TRUE(stored()[0].claimed);

    // The first claim moved the entry to claimed_review, from which a claim is refused.
    EXPECT_EQ(post(port, action("a", "claim")).body, "recording already claimed");
}

TEST_F(InboxRoutes, AudioIsServedOnlyAfterClaimWithExactBytesAndType) {
    const std::string bytes = audio_bytes(3 * 1024 * 1024 + 17);  // several chunks and a tail
    add("a", "pending_claim", false, bytes);
    const HttpReply early = get(port, audio("a"));
    EXPECT_EQ(early.status, 409u);
    EXPECT_EQ(early.body, "recording must be claimed before import");

    ASSERT_EQ(post(port, action("a", "claim")).status, 200u);
    // Fetched twice because serving the audio must neither use up the entry nor move its state; a
    // client may need to try again.
    for (int fetch = 0; fetch < 2; ++fetch) {
        const HttpReply answer = get(port, audio("a"));
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header("content-type"), "audio/wav");
        EXPECT_EQ(answer.header("content-length"), std::to_string(bytes.size()));
        // Compared with == inside EXPECT_TRUE, since EXPECT_EQ would print both bodies of about 3
        // MB on a mismatch.
        EXPECT_TRUE(answer.body == bytes) << "body differs, " << answer.body.size() << " bytes";
    }
    EXPECT_EQ(entry("a")->state.text(), "claimed_review");
}

TEST_F(InboxRoutes, AudioHeadAnswersTheSameHeadersWithoutBody) {
    const std::string bytes = audio_bytes(100000);
    add("a", "claimed_review", true, bytes);
    const HttpReply head = send(port, "HEAD", audio("a"));
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), "audio/wav");
    EXPECT_EQ(head.header("content-length"), std::to_string(bytes.size()));
    EXPECT_TRUE(head.body.empty());

    // HEAD has to look at the file as well: with the entry intact and the file gone it answers
    // 404, not the headers of a body that GET could not deliver.
    std::filesystem::remove(entry("a")->audio_path);
    EXPECT_EQ(send(port, "HEAD", audio("a")).status, 404u);
}

TEST_F(InboxRoutes, AudioOfMissingOrUnreadableFileAnswers404AndKeepsEntry) {
    const auto gone = add("gone", "claimed_review", true);
    std::filesystem::remove(gone.audio_path);
    const auto folder = add("folder", "uploaded", true);
    std::filesystem::remove(folder.audio_path);
    // A directory passes an existence check and on POSIX can even be opened for reading, so the
    // route must tell it from a file before it sends a 200.
    std::filesystem::create_directory(folder.audio_path);

    for (const std::string id : {"gone", "folder"}) {
        SCOPED_TRACE(id);
        const HttpReply answer = get(port, audio(id));
        EXPECT_EQ(answer.status, 404u);
        EXPECT_EQ(answer.body, "audio file not found");
        EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
        ASSERT_TRUE(entry(id));
    }
    EXPECT_EQ(entry("gone")->state.text(), "claimed_review");
}

TEST_F(InboxRoutes, AudioWithMediaTypeThatIsNoHeaderValueAnswers500) {
    add("a", "claimed_review", true, "RIFF....WAVE",
        [](StoredRecording& r) { r.stored_audio_mime_type = "audio/\x01wav"; });
    const HttpReply answer = get(port, audio("a"));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "failed to build audio response");
}

TEST_F(InboxRoutes, ReadFailureAfterHeadersClosesTheConnection) {
    // Larger than the socket buffers, so the server is still reading the file when it shrinks.
    const std::uint64_t size = 64ull * 1024 * 1024;
    const auto recording = add("a", "claimed_review", true);
    // Grows the file with zero bytes without writing them here. The entry's size_bytes stays at
    // 12, the length of the default content.
    std::filesystem::resize_file(recording.audio_path, size);

    // The client is written out by hand so that the test can act between the headers and the body.
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(tcp::endpoint{asio::ip::make_address("127.0.0.1"), port});
    bhttp::request<bhttp::empty_body> request(bhttp::verb::get, audio("a"), 11);
    request.set(bhttp::field::host, "127.0.0.1");
    request.set("x-nuvelta-helper-token", kToken);
    request.set(bhttp::field::origin, kOrigin);
    bhttp::write(stream, request);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's default limit for a response body is 8 MB, which would end the read with a different
    // error.
    parser.body_limit(size);
    bhttp::read_header(stream, buffer, parser);
    EXPECT_EQ(parser.get().result_int(), 200u);
    // The promised length is the file's size at the time of the request, not the entry's
    // size_bytes.
    EXPECT_EQ(parser.get()[bhttp::field::content_length], std::to_string(size));

    // The 64 MiB are promised but can no longer be read. The status line is already out, so
    // closing the connection early is the one way left to tell the client that the body is
    // incomplete.
    std::filesystem::resize_file(recording.audio_path, 0);
    beast::error_code error;
    // A server that kept the connection open would leave the read waiting: bound it.
    stream.expires_after(std::chrono::seconds(60));
    // The read is asynchronous because a tcp_stream timeout does not apply to blocking calls. If
    // the timer ran out, error would hold a timeout and the check below would fail.
    bhttp::async_read(stream, buffer, parser,
                      [&](beast::error_code ec, std::size_t) { error = ec; });
    io.run();
    // Beast reports this when the connection ends before Content-Length bytes have arrived.
    EXPECT_EQ(error, bhttp::error::partial_message);
    EXPECT_LT(parser.get().body().size(), size);
}

TEST_F(InboxRoutes, MarkUploadedThenMarkProcessedDeletesFileAndEntry) {
    const auto recording = add("a", "claimed_review", true);
    EXPECT_EQ(post(port, action("a", "mark-uploaded")).body, R"({"status":"uploaded"})");
    EXPECT_EQ(entry("a")->state.text(), "uploaded");
    // Each step is checked in the database as well as in memory. at(0) throws on an empty list,
    // which fails the test.
    EXPECT_EQ(stored().at(0).state.text(), "uploaded");

    const HttpReply processed = post(port, action("a", "mark-processed"));
    EXPECT_EQ(processed.status, 200u);
    // The reply says discarded, since processing ends in removal: entry, row and file are all gone
    // afterwards.
    EXPECT_EQ(processed.body, R"({"status":"discarded"})");
    EXPECT_FALSE(entry("a"));
    EXPECT_TRUE(stored().empty());
    EXPECT_FALSE(std::filesystem::exists(recording.audio_path));

    // A repeat finds no entry, so it gets 404 and not the 409 text for a recording that is already
    // processed.
    const HttpReply again = post(port, action("a", "mark-processed"));
    EXPECT_EQ(again.status, 404u);
    EXPECT_EQ(again.body, "recording not found");
}

TEST_F(InboxRoutes, DiscardSucceedsWhenFileIsGoneOrPathIsEmpty) {
    // A file that is already missing counts as deleted, so the entry can still be cleared away.
    const auto gone = add("gone", "pending_claim", false);
    std::filesystem::remove(gone.audio_path);
    // The path at which add writes the file for the id "empty". The entry is then given a blank
    // path, so discard has nothing to delete and this file must survive.
    const std::filesystem::path kept = dir / "empty.wav";
    add("empty", "claimed_review", true, "RIFF....WAVE",
        [](StoredRecording& r) { r.audio_path = "  "; });

    for (const std::string id : {"gone", "empty"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(post(port, action(id, "discard")).body, R"({"status":"discarded"})");
        EXPECT_FALSE(entry(id));
    }
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_TRUE(stored().empty());
}

TEST_F(InboxRoutes, FileThatCannotBeDeletedAnswers500AndKeepsEntry) {
    const auto recording = add("a", "pending_claim", false);
    std::filesystem::remove(recording.audio_path);
    // A directory with something in it takes the place of the audio file, so the deletion fails
    // where a missing file would have passed.
    std::filesystem::create_directories(std::filesystem::path(recording.audio_path) / "inside");

    const HttpReply answer = post(port, action("a", "discard"));
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "failed to delete local audio: Is a directory (os error 21)");
    // With the audio still on disk, the entry must stay in memory and in the database, or nothing
    // would refer to that audio any more.
    ASSERT_TRUE(entry("a"));
    EXPECT_EQ(stored().size(), 1u);
    // The entry is as it was: a claim goes through.
    EXPECT_EQ(post(port, action("a", "claim")).status, 200u);
}

TEST_F(InboxRoutes, UnpairedRequestsAnswer401BeforeAnyLookup) {
    add("a", "claimed_review", true);
    // Known and unknown ids are mixed on purpose: both must answer 401, so a caller without
    // pairing cannot learn which recordings exist.
    const std::vector<std::pair<std::string_view, std::string>> requests = {
        {"GET", "/recordings/pending"},
        {"POST", action("a", "claim")},
        {"POST", action("unknown", "claim")},
        {"GET", audio("unknown")},
        {"HEAD", audio("a")},
        {"POST", action("unknown", "mark-uploaded")},
        {"POST", action("a", "mark-processed")},
        {"POST", action("a", "discard")},
    };
    for (const auto& [method, target] : requests) {
        SCOPED_TRACE(target);
        const HttpReply answer = send(port, method, target, false);
        EXPECT_EQ(answer.status, 401u);
        // A reply to HEAD carries no body, so there is no text to compare.
        if (method != "HEAD") {
            EXPECT_EQ(answer.body, "helper pairing required");
        }
    }
    EXPECT_EQ(entry("a")->state.text(), "claimed_review");

    // The path parameter is read before the pairing check.
    const HttpReply unreadable = post(port, action("%FF", "claim"), false);
    EXPECT_EQ(unreadable.status, 400u);
    EXPECT_EQ(unreadable.body, "Invalid URL: Invalid UTF-8 in `recording_id`");
}

TEST_F(InboxRoutes, UnknownIdAnswers404ComparingBytes) {
    add("abc", "pending_claim", false);
    for (const std::string what : {"claim", "mark-uploaded", "mark-processed", "discard"}) {
        // Differs from the stored id in letter case alone, so a lookup that ignored case would
        // find the entry.
        const HttpReply answer = post(port, action("ABC", what));
        EXPECT_EQ(answer.status, 404u) << what;
        EXPECT_EQ(answer.body, "recording not found") << what;
    }
    EXPECT_EQ(get(port, audio("ABC")).body, "recording not found");
}

TEST_F(InboxRoutes, PersistFailureAnswers500AndKeepsChangeInMemory) {
    add("a", "pending_claim", false);
    add("b", "pending_claim", false);
    // The router shares the store handle: make its database file a directory, which SQLite
    // cannot open.
    for (const char* name : {"helper.db", "helper.db-wal", "helper.db-shm"}) {
        // remove reports a missing file by returning false and does not throw, so it does not
        // matter whether the -wal and -shm files exist. helper.db itself has to go before a
        // directory can take its name.
        std::filesystem::remove(dir / name);
    }
    std::filesystem::create_directory(dir / "helper.db");

    const HttpReply claim = post(port, action("a", "claim"));
    EXPECT_EQ(claim.status, 500u);
    EXPECT_TRUE(claim.body.starts_with("sqlite error: ")) << claim.body;
    // The 500 does not mean that nothing happened: the claim stands in memory. By the state rules
    // a second claim would then get 409, not another try at saving.
    const auto listing = nlohmann::ordered_json::parse(get(port, "/recordings/pending").body);
    EXPECT_EQ(listing["items"][0]["state"], "claimed_review");
    EXPECT_EQ(listing["items"][0]["claimed"], true);

    const HttpReply discard = post(port, action("b", "discard"));
    EXPECT_EQ(discard.status, 500u);
    EXPECT_TRUE(discard.body.starts_with("sqlite error: ")) << discard.body;
    // The removal is likewise not undone when the database cannot be written.
    EXPECT_FALSE(entry("b"));
}

/// Runs two route handlers on one thread, with a blocking pool of one thread that is held busy
/// until both have run as far as they can: what each did before its blocking work is done, in
/// the order they were started, before any of that work runs.
struct HeldPool {
    asio::io_context io;
    asio::thread_pool pool{1};
    std::promise<void> release;

    // Takes up the pool's single thread until release is set, so blocking work that the handlers
    // post queues up behind it.
    HeldPool() {
        asio::post(pool, [future = release.get_future()]() mutable { future.wait(); });
    }
    // Waits for the queued work while the other members are still alive. release must be set
    // before this runs, or the held job would never end and neither would the join.
    ~HeldPool() { pool.join(); }

    // Builds a paired POST that bypasses the router, so the path parameter is filled in by hand.
    // The request points to this object's pool and must not be used after the HeldPool is gone.
    http::Request request(const std::string& recording_id) {
        http::Request request;
        request.method = http::Method::Post;
        request.headers = {{"x-nuvelta-helper-token", kToken}, {"origin", kOrigin}};
        ids.push_back(recording_id);
        request.path_params = {{"recording_id", ids.back()}};
        request.blocking_pool = &pool;
        return request;
    }
    // A deque because push_back leaves references to its elements valid: the id handed to an
    // earlier request stays where it is when a second one is added, while a vector could move it.
    std::deque<std::string> ids;
};

using Handler = asio::awaitable<http::Response> (*)(const AppState&, const http::Request&);

/// Runs the handler on the held pool's thread of requests; its answer lands in `answer`.
void spawn_handler(HeldPool& held, const AppState& state, Handler handler,
                   const http::Request& request, std::optional<http::Response>& answer) {
    // state, request and answer are captured by reference, so they must outlive the coroutine,
    // which ends when answer is set.
    asio::co_spawn(
        held.io,
        [&state, handler, &request, &answer]() -> asio::awaitable<void> {
            answer = co_await handler(state, request);
        },
        asio::detached);
    // Runs whatever is ready and returns without waiting. The handler thus gets as far as its
    // first wait on the held pool before the caller starts the next one.
    held.io.poll();
}

// A removal checks its rule and takes the entry under the one lock: a change that comes while
// the removal is under way finds the entry gone, rather than the removal taking away an entry
// whose state changed after it was checked.
TEST_F(InboxRoutes, ARemovalRacingAChangeRemovesOnlyWhatItsRuleAllowed) {
    struct Race {
        std::string name;
        std::string state;
        Handler removal;
        Handler change;
        unsigned change_status;
        std::string change_body;
    };
    // In the first race, discard finds claimed_review, which its rule allows. If it left the entry
    // in place during the file deletion, mark-uploaded could turn it into uploaded, a state that
    // discard refuses, and it would be removed all the same.
    const std::vector<Race> races = {
        {"discard, mark-uploaded", "claimed_review", discard_recording, mark_uploaded, 404,
         "recording not found"},
        {"discard, claim", "pending_claim", discard_recording, claim_recording, 404,
         "recording not found"},
    };
    int n = 0;
    for (const Race& race : races) {
        SCOPED_TRACE(race.name);
        const std::string id = "race-" + std::to_string(n++);
        // The flag is set for claimed_review, so mark-uploaded would succeed on its own and its
        // 404 can come only from the removal.
        const auto recording = add(id, race.state, race.state != "pending_claim");
        HeldPool held;
        const http::Request removal_request = held.request(id);
        const http::Request change_request = held.request(id);
        std::optional<http::Response> removed;
        std::optional<http::Response> changed;
        // The order matters: the removal must have taken the entry before the change looks for it.
        // Both then wait until the pool is released.
        spawn_handler(held, state, race.removal, removal_request, removed);
        spawn_handler(held, state, race.change, change_request, changed);
        held.release.set_value();
        // Without the guard the context would stop whenever it ran out of work, and run_one_for
        // would return at once. With it, each call waits up to a second for the pool's results to
        // come back.
        auto guard = asio::make_work_guard(held.io);
        while (!removed || !changed) held.io.run_one_for(std::chrono::seconds(1));

        // The removal was asked first: it removes the entry its rule allowed, and the change
        // finds none.
        EXPECT_EQ(removed->status, 200u) << removed->body;
        EXPECT_EQ(changed->status, race.change_status) << changed->body;
        EXPECT_EQ(changed->body, race.change_body);
        EXPECT_FALSE(entry(id));
        // Holds in the second race too, because the first one left no rows behind.
        EXPECT_TRUE(stored().empty());
        EXPECT_FALSE(std::filesystem::exists(recording.audio_path));
    }
}

}  // namespace

namespace {

/// Sets the soft descriptor limit for one test and puts the old one back.
class SoftDescriptorLimit {
  public:
    explicit SoftDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        // setrlimit refuses a soft limit above the hard one, hence the min. The hard limit keeps
        // its value, so the soft one can be raised again later without privileges.
        lowered.rlim_cur = std::min(soft, saved_.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    // Also undoes a raise that the server made in the meantime, since the limit belongs to the
    // whole process.
    ~SoftDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    rlim_t hard() const { return saved_.rlim_max; }

  private:
    rlimit saved_{};
};

}  // namespace

// Idle connections never starve the helper: at the usual soft limit of 1,024 descriptors the
// server raises its limit as it starts, and 2,000 silent sockets leave health and the store
// working at once.
TEST(InboxRoutesUnderLoad, TwoThousandIdleSocketsLeaveHealthAndClaimsAnswering) {
    // Set before the server exists, because the server raises the limit as it starts. The
    // InboxRoutes fixture would already have started one in SetUp, so this test builds its own
    // state.
    SoftDescriptorLimit limit(1024);
    // Client and server share this process, so 2,000 connections take about 4,000 descriptors.
    // With a hard limit under 8,192 there may not be room for them, and the test is skipped.
    if (limit.hard() < 8192) GTEST_SKIP() << "hard descriptor limit " << limit.hard();
    TempDir dir;
    auto store = HelperStore::open_at(dir / "helper.db");
    ASSERT_TRUE(store) << store.error().text();
    auto loaded = AppState::from_store(std::move(*store));
    ASSERT_TRUE(loaded) << loaded.error().text();
    AppState state = std::move(*loaded);
    state.trusted_sessions->value.push_back(PairingToken{kToken, kOrigin, std::nullopt});
    StoredRecording recording;
    recording.id = "a";
    recording.state = RecordingState::Known::PendingClaim;
    recording.audio_path = (dir / "a.wav").string();
    recording.created_at = "1718000000000";
    write_file(recording.audio_path, "RIFF....WAVE");
    ASSERT_TRUE(state.inbox->add(recording));
    ApiTestServer server(state);

    asio::io_context context;
    std::vector<tcp::socket> idle;
    idle.reserve(2000);
    for (int i = 0; i < 2000; ++i) {
        // connect throws on failure, so the test goes on only with all 2,000 connections made.
        // They send nothing and stay open until the end of the test.
        idle.emplace_back(context).connect({asio::ip::address_v4::loopback(), server.port()});
    }
    EXPECT_EQ(get(server.port(), "/health", false).status, 200u);
    // A claim has to save to the database, so it needs descriptors for the store on top of the one
    // for its own connection.
    const HttpReply claim = post(server.port(), "/recordings/a/claim");
    EXPECT_EQ(claim.status, 200u) << claim.body;
}
