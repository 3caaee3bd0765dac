/*
 * Runs recordings from start to stop, mostly through HTTP requests and sometimes by direct calls,
 * and checks that the replies, the in-memory inbox, the SQLite table and the files on disk agree.
 * The fixture builds its state in a temporary directory, adds one trusted session and serves that
 * same state, so a test can send a request and then read its effect from state_. Tests choose what
 * the fake child does through environment variables, set before the start that launches it. The
 * race tests hold the children back with a release file, or hold a view of the recorder's work, to
 * force the overlap they examine.
 */
#include "local_api/recording_routes.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "api_test_server.h"
#include "fake_capture.h"
#include "scoped_env.h"
#include "shell_fixture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The origin and token go both into the trusted session made by SetUp and into the request
// headers, so an authorized request matches that session.
constexpr const char* kOrigin = "http://127.0.0.1:5177";
constexpr const char* kToken = "token-1";
const char* const kBusy = "recording already active";

struct Reply {
    unsigned status = 0;
    std::string body;
    // Parsing throws on a body that is not JSON. The refusals checked here are plain text, so
    // those tests compare body directly.
    json value() const { return json::parse(body); }
};

/// The local API over a real store in a temporary directory, served on an ephemeral port, with
/// the fake capture child as the capture program.
class RecordingApi : public testing::Test {
  protected:
    // The session is added in memory before the server starts and is not saved here. It reaches
    // the database only when a test persists the sessions, which is why the approvals test counts
    // one more than it adds.
    void SetUp() override {
        auto store = HelperStore::open_at(dir_ / "data" / "helper.db");
        ASSERT_TRUE(store);
        auto state = AppState::from_store(std::move(*store));
        ASSERT_TRUE(state);
        state_ = std::move(*state);
        state_.trusted_sessions->value.push_back({kToken, kOrigin, std::nullopt});
        server_.emplace(state_);
    }

    // Each request carries the origin, while the token and the content type are optional. Leaving
    // out only the token lets a test tell a refusal for missing pairing from one for a bad body.
    Reply send(std::string_view method, std::string_view target, std::optional<std::string> body,
               bool authorized = true) {
        HeaderList headers{{"origin", kOrigin}};
        if (authorized) headers.emplace_back("x-nuvelta-helper-token", kToken);
        if (body) headers.emplace_back("content-type", "application/json");
        const auto reply = server_->send(method, target, headers, body.value_or(""));
        return {reply.status, reply.body};
    }
    Reply start(std::string body = R"({"mode":"mixed","source":"web"})", bool authorized = true) {
        return send("POST", "/recordings/start", std::move(body), authorized);
    }
    Reply stop(bool authorized = true) {
        return send("POST", "/recordings/stop", std::nullopt, authorized);
    }
    Reply current(bool authorized = true) {
        return send("GET", "/recordings/current", std::nullopt, authorized);
    }
    // Selects the fake child's behaviour by name. Call it before start(), since a child receives
    // its environment when it is launched.
    void script(const std::string& name) { script_.emplace("NUVELTA_FAKE_CAPTURE", name); }
    // Lists the children launched so far in this test, including those that have exited, so its
    // size shows whether a request launched another one.
    std::vector<pid_t> children() { return fake_capture_pids(children_dir_.path()); }
    fs::path recordings_dir() const { return dir_ / "data" / "recordings"; }
    std::size_t pending_count() { return state_.inbox->size(); }

    // Members are destroyed in reverse order: the server goes first, then the state, then the
    // environment settings, and the directories last. record_ also reads children_dir_ in its
    // initializer, so it has to be declared after it.
    TempDir dir_;
    TempDir children_dir_;
    ScopedEnv program_{"NUVELTA_HELPER_AUDIO_BIN", fake_capture_program().string()};
    ScopedEnv record_{"NUVELTA_FAKE_CAPTURE_DIR", children_dir_.path().string()};
    std::optional<ScopedEnv> script_;
    // A placeholder that gives the member a value until SetUp replaces it with the state built
    // over the database.
    AppState state_ = AppState::memory_only(dir_.path());
    // Optional because the server can be built only once SetUp has put the final state in place.
    std::optional<ApiTestServer> server_;
};

TEST_F(RecordingApi, WholeRecordingEndsAsAPendingInboxEntry) {
    script("ready");
    // The raw string passes \t and \n as JSON escapes, so the title really has whitespace at both
    // ends. The replies below must show it trimmed to "Weekly sync".
    const Reply started = start(R"({"mode":"mixed","source":"web","title":" \tWeekly sync\n"})");
    ASSERT_EQ(started.status, 200u) << started.body;
    const json start_value = started.value();
    const std::string id = start_value["recordingId"];
    const std::string started_at = start_value["startedAt"];
    // Comparing the raw text also fixes the order of the keys and the fact that startedAt is a
    // string. Comparing parsed objects would miss a change in key order.
    EXPECT_EQ(started.body, R"({"status":"recording","recordingId":")" + id +
                                R"(","title":"Weekly sync","startedAt":")" + started_at + R"("})");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(started_at.find_first_not_of("0123456789"), std::string::npos);

    const Reply now = current();
    EXPECT_EQ(now.body, R"({"recording":true,"recordingId":")" + id +
                            R"(","title":"Weekly sync","source":"web","startedAt":")" + started_at +
                            R"("})");

    const auto output = dir_ / "data" / "recordings" / (id + ".wav");
    const Reply stopped = stop();
    ASSERT_EQ(stopped.status, 200u) << stopped.body;
    // The start time comes back as createdAt, so the inbox entry is dated from the start of the
    // recording and not from its stop.
    EXPECT_EQ(
        stopped.body,
        R"({"status":"pending_claim","item":{"id":")" + id +
            R"(","title":"Weekly sync","state":"pending_claim","createdAt":")" + started_at +
            R"(","durationSeconds":3,"sizeBytes":44,"audioMimeType":"audio/wav","claimed":false}})");
    EXPECT_TRUE(fs::exists(output));
    EXPECT_EQ(
        current().body,
        R"({"recording":false,"recordingId":null,"title":null,"source":null,"startedAt":null})");

    // Reading the table separately from the reply shows that the stop saved the entry as well as
    // listing it.
    const auto stored = state_.store->load_pending_recordings();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->back().id, id);
    EXPECT_EQ(stored->back().audio_path, output.string());
    EXPECT_EQ(stored->back().created_at, started_at);
    EXPECT_EQ(stored->back().state.text(), "pending_claim");
    EXPECT_TRUE(process_gone(children().at(0)));
}

TEST_F(RecordingApi, ZeroDurationFallsBackToTheElapsedWholeSeconds) {
    script("ready");
    // The child reports 0.3 s and a size of 44 bytes, which is a header with no samples. Neither
    // gives a whole second, so the duration has to come from the clock.
    ScopedEnv result("NUVELTA_FAKE_CAPTURE_RESULT", R"({"durationSeconds":0.3,"sizeBytes":44})");
    ASSERT_EQ(start().status, 200u);
    // Sleeping 2.1 s puts the elapsed time past two whole seconds. The check below is a lower
    // bound because a slow machine can only make it longer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    const Reply stopped = stop();
    ASSERT_EQ(stopped.status, 200u) << stopped.body;
    EXPECT_GE(stopped.value()["item"]["durationSeconds"].get<int>(), 2);

    ASSERT_EQ(start().status, 200u);
    EXPECT_EQ(stop().value()["item"]["durationSeconds"], 1);  // at least 1 s
}

TEST_F(RecordingApi, RefusedStarts) {
    script("ready");
    struct Case {
        std::string body;
        bool authorized;
        unsigned status;
        std::string text;
    };
    // The rows also fix the order of the checks. A bad body without a token answers 422 and not
    // 401, so the body is parsed before pairing is checked. "stereo" with "tray" reports the mode,
    // so the mode is checked before the source. "Mixed" and "Web" show that both values are
    // case-sensitive.
    const std::vector<Case> cases = {
        {R"({"mode":"mixed","source":"web"})", false, 401, "helper pairing required"},
        {R"({"source":"web"})", false, 422, "Failed to deserialize the JSON body"},
        {R"({"mode":"Mixed","source":"web"})", true, 400, "mixed mode is required"},
        {R"({"mode":"stereo","source":"tray"})", true, 400, "mixed mode is required"},
        {R"({"mode":"mixed","source":"Web"})", true, 400, "recording source is invalid"},
    };
    for (const auto& c : cases) {
        const Reply reply = start(c.body, c.authorized);
        EXPECT_EQ(reply.status, c.status) << c.body;
        EXPECT_TRUE(reply.body.starts_with(c.text)) << reply.body;
    }
    // Every refusal above must come before a child is launched.
    EXPECT_TRUE(children().empty());
    EXPECT_EQ(stop(false).status, 401u);
    EXPECT_EQ(current(false).status, 401u);
}

TEST_F(RecordingApi, StartWhileRecordingIsRefusedWithoutANewChild) {
    script("ready");
    ASSERT_EQ(start().status, 200u);
    const Reply second = start();
    EXPECT_EQ(second.status, 409u);
    EXPECT_EQ(second.body, kBusy);
    // The count shows that the second start was refused before launching anything. When two starts
    // overlap, by contrast, both children are launched and one is then killed.
    EXPECT_EQ(children().size(), 1u);
    EXPECT_EQ(stop().status, 200u);
}

TEST_F(RecordingApi, StopWhenIdleIsAConflict) {
    const Reply reply = stop();
    EXPECT_EQ(reply.status, 409u);
    EXPECT_EQ(reply.body, "no active recording");
}

TEST_F(RecordingApi, NoCaptureProgramAnswers503AndSaysSoOnStandardError) {
    // Overrides the program path set by the fixture. It is local to the test, so it is destroyed
    // before the fixture's own setting.
    ScopedEnv none("NUVELTA_HELPER_AUDIO_BIN", (dir_ / "missing").string());
    // The server runs in this process, so its messages land in the captured stream. The capture is
    // ended before the checks so that their own output is not swallowed.
    testing::internal::CaptureStderr();
    const Reply reply = start();
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body, "No encontre el sidecar de audio de macOS.");
    EXPECT_NE(printed.find("failed to start macOS audio sidecar: No encontre el sidecar de audio "
                           "de macOS.\n"),
              std::string::npos);
    EXPECT_EQ(current().value()["recording"], false);
}

TEST_F(RecordingApi, FailedStopDropsTheRecording) {
    script("stop_fails");
    // The child's message ends in a newline, and the reply expected below does not, so the text is
    // trimmed before it is added to the error.
    ScopedEnv errors("NUVELTA_FAKE_CAPTURE_STDERR", "disk full\n");
    const Reply started = start();
    ASSERT_EQ(started.status, 200u);
    const auto output =
        recordings_dir() / (started.value()["recordingId"].get<std::string>() + ".wav");
    // Shows that the file existed while recording, so its absence at the end means that the failed
    // stop removed it.
    EXPECT_TRUE(fs::exists(output));
    const Reply reply = stop();
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, "El sidecar de audio termino antes de iniciar: disk full");
    EXPECT_EQ(current().value()["recording"], false);
    // A failed stop still frees the slot. A second stop finds nothing to end instead of repeating
    // the first error.
    EXPECT_EQ(stop().body, "no active recording");
    EXPECT_EQ(pending_count(), 0u);
    // It held no samples: nothing refers to it, and it is gone.
    EXPECT_FALSE(fs::exists(output));
}

/// The stored header's two size fields.
std::pair<std::uint32_t, std::uint32_t> header_sizes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[44] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    const auto at = [&](int offset) {
        return std::uint32_t(header[offset]) | std::uint32_t(header[offset + 1]) << 8 |
               std::uint32_t(header[offset + 2]) << 16 | std::uint32_t(header[offset + 3]) << 24;
    };
    return {at(4), at(40)};
}

TEST_F(RecordingApi, ACaptureChildThatDiedLeavesItsRecordingInTheInbox) {
    script("ready");
    ScopedEnv samples("NUVELTA_FAKE_CAPTURE_SAMPLES", "96000");  // two seconds
    const Reply started = start();
    ASSERT_EQ(started.status, 200u);
    const std::string id = started.value()["recordingId"];
    ASSERT_EQ(children().size(), 1u);
    // SIGKILL cannot be caught, so the child gets no chance to finish its file or to report a
    // result. What the inbox shows must then be worked out from the file itself.
    ASSERT_EQ(::kill(children().front(), SIGKILL), 0);
    const Reply reply = stop();
    // The stop still answers with an error although the audio was kept. The end of the message
    // tells the user where to find it.
    EXPECT_EQ(reply.status, 500u);
    EXPECT_TRUE(reply.body.ends_with(". El audio grabado quedo en el inbox local.")) << reply.body;

    const Reply pending = send("GET", "/recordings/pending", std::nullopt);
    ASSERT_EQ(pending.status, 200u);
    const json items = pending.value()["items"];
    ASSERT_EQ(items.size(), 1u) << pending.body;
    EXPECT_EQ(items[0]["id"], id);
    EXPECT_EQ(items[0]["state"], "pending_claim");
    // 96000 samples of 4 bytes are 384000 bytes, and the 44-byte header makes 384044. At 48000
    // samples a second that is 2 s.
    EXPECT_EQ(items[0]["sizeBytes"], 384044);
    EXPECT_EQ(items[0]["durationSeconds"], 2);
    // The header the child never finalised now declares its samples.
    const auto output = recordings_dir() / (id + ".wav");
    // The RIFF size leaves out the first 8 bytes of the file, 384044 - 8 = 384036. The data size
    // leaves out the whole header, 384044 - 44 = 384000.
    EXPECT_EQ(header_sizes(output), std::make_pair(384036u, 384000u));
    const auto stored = state_.store->load_pending_recordings();
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->front().audio_path, output.string());
}

TEST_F(RecordingApi, AStopResultWithAnErrorKeepsThePartialRecording) {
    script("stop_keeps_partial");
    ScopedEnv samples("NUVELTA_FAKE_CAPTURE_SAMPLES", "48000");
    ScopedEnv errors("NUVELTA_FAKE_CAPTURE_STDERR", "No space left on device");
    ASSERT_EQ(start().status, 200u);
    const Reply reply = stop();
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body,
              "El sidecar de audio termino antes de iniciar: No space left on device. El audio "
              "grabado quedo en el inbox local.");
    const json items = send("GET", "/recordings/pending", std::nullopt).value()["items"];
    ASSERT_EQ(items.size(), 1u);
    // 48000 samples of 4 bytes plus the 44-byte header.
    EXPECT_EQ(items[0]["sizeBytes"], 192044);
    // The child reported 4.4 s, but its file holds one second.
    EXPECT_EQ(items[0]["durationSeconds"], 1);
}

TEST_F(RecordingApi, AFailedStartLeavesNoFile) {
    script("starting");
    EXPECT_EQ(start().status, 503u);
    ASSERT_EQ(children().size(), 1u);
    EXPECT_TRUE(process_gone(children().front()));
    // The directory itself has to exist, since is_empty throws on a missing path. The failed start
    // must leave neither audio nor a record in it.
    EXPECT_TRUE(fs::is_empty(recordings_dir()));
}

TEST_F(RecordingApi, AOneMegabyteTitleStartsAtOnce) {
    script("ready");
    ScopedEnv trace("NUVELTA_FAKE_CAPTURE_TRACE_TITLE", "1");
    // 1 << 20 is 1048576 characters, so the whole JSON request is a little over one megabyte.
    const std::string title(1 << 20, 'T');
    const Reply started =
        start(json{{"mode", "mixed"}, {"source", "web"}, {"title", title}}.dump());
    // The failure text is cut to 300 characters so that a reply repeating the title does not flood
    // the test log.
    ASSERT_EQ(started.status, 200u) << started.body.substr(0, 300);
    EXPECT_EQ(stop().status, 200u);
}

TEST_F(RecordingApi, FailedPersistKeepsTheEntryInMemory) {
    script("ready");
    ASSERT_EQ(start().status, 200u);
    // The database's directory becomes a file: the store can no longer open it.
    fs::rename(dir_ / "data", dir_ / "moved");
    // With a plain file where the directory was, no path below it can be opened, so the save has
    // to fail. The recording was started before the move because a start needs that directory.
    std::ofstream(dir_ / "data") << "";
    const Reply reply = stop();
    EXPECT_EQ(reply.status, 500u);
    EXPECT_TRUE(reply.body.starts_with("sqlite error: ")) << reply.body;
    EXPECT_TRUE(reply.body.ends_with(". El audio grabado quedo en el inbox local.")) << reply.body;
    // The entry stays in memory even though its save failed, so the recording can still be listed
    // while the program runs.
    EXPECT_EQ(pending_count(), 1u);
}

/// While it lives, the calling thread is held to file modes as any user is: root's override of
/// them is dropped from the thread's effective capabilities (a no-op for other users).
class FileModesHeld {
  public:
    FileModesHeld() {
        // If the capabilities cannot be read, nothing is changed and applied_ stays false, so the
        // destructor has nothing to restore.
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct held[2] = {saved_[0], saved_[1]};
        // CAP_DAC_OVERRIDE is below 32, so its bit is in the first of the two words. Only the
        // effective set is changed. The permitted set keeps the capability, and that is what lets
        // the destructor raise it again.
        held[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
        applied_ = ::syscall(SYS_capset, &header_, held) == 0;
    }
    ~FileModesHeld() {
        // Capabilities belong to a thread, so the object has to be destroyed on the thread that
        // created it. Otherwise the saved sets would go to another thread.
        if (applied_) (void)::syscall(SYS_capset, &header_, saved_);
    }
    // A copy would restore the saved sets a second time, possibly while the original is still
    // meant to be in force.
    FileModesHeld(const FileModesHeld&) = delete;
    FileModesHeld& operator=(const FileModesHeld&) = delete;

  private:
    // Version 3 of the interface describes each set with two 32-bit words, hence the arrays of
    // two. Pid 0 means the calling thread.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool applied_ = false;
};

TEST_F(RecordingApi, AStopWhoseEntryCannotBeSavedKeepsTheAudioAndSaysSo) {
    script("ready");
    ScopedEnv samples("NUVELTA_FAKE_CAPTURE_SAMPLES", "96000");  // two seconds
    ScopedEnv result("NUVELTA_FAKE_CAPTURE_RESULT", R"({"durationSeconds":2,"sizeBytes":384044})");
    const Reply started = start();
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string id = started.value()["recordingId"];
    const auto database = dir_ / "data" / "helper.db";
    ASSERT_TRUE(fs::exists(database));
    // Makes the database read-only for everyone. Root would pass this check, which is why
    // FileModesHeld is needed below.
    fs::permissions(database,
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // Optional so that the result can be declared outside the block and outlive the guard, which
    // has to end as soon as the stop returns.
    std::optional<std::expected<StoredRecording, RecordingError>> stopped;
    {
        const FileModesHeld held;  // the stop runs on this thread
        // Calls the recorder directly instead of the route, because the dropped capability affects
        // only this thread and a request may be handled on another one.
        stopped = state_.recorder->stop(*state_.inbox);
    }
    fs::permissions(database, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(*stopped);
    EXPECT_NE(stopped->error().get_if<RecordingError::NotSavedAudioKept>(), nullptr);
    EXPECT_EQ(stopped->error().text(),
              "sqlite error: attempt to write a readonly database. El audio grabado quedo en el "
              "inbox local.");
    // The audio stays where the next start finds it, and the entry is listed meanwhile.
    const auto output = recordings_dir() / (id + ".wav");
    ASSERT_TRUE(fs::exists(output));
    EXPECT_EQ(fs::file_size(output), 384044u);
    const json items = send("GET", "/recordings/pending", std::nullopt).value()["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["id"], id);
    const auto saved = state_.store->load_pending_recordings();
    ASSERT_TRUE(saved);
    // The database is still empty while the route above lists the entry, so that listing came from
    // memory.
    EXPECT_TRUE(saved->empty());
}

TEST_F(RecordingApi, TheKeptDurationNeverExceedsWhatTheFileHolds) {
    script("ready");
    struct Case {
        std::string result;
        int duration;
    };
    // The samples take 192000 bytes a second after a 44-byte header. The first row holds (1079084
    // - 44) / 192000 = 5.62 s, so the reported 24.2 is cut to 6. The second holds 5 s, but the
    // smaller reported 3 is kept. The third reports 0, so the 5 s from the size are used. The last
    // holds 48000 / 192000 = 0.25 s and is raised to the minimum of 1.
    const Case cases[] = {
        // A child that went on counting after its sound stopped: 24 s for 5.62 s of samples.
        {R"({"durationSeconds":24.2,"sizeBytes":1079084})", 6},
        {R"({"durationSeconds":3,"sizeBytes":960044})", 3},  // shorter than its 5 s of samples
        {R"({"durationSeconds":0,"sizeBytes":960044})", 5},
        {R"({"durationSeconds":9,"sizeBytes":48044})", 1},  // a quarter second: at least 1 s
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result);
        ScopedEnv result("NUVELTA_FAKE_CAPTURE_RESULT", c.result);
        ASSERT_EQ(start().status, 200u);
        const Reply stopped = stop();
        ASSERT_EQ(stopped.status, 200u) << stopped.body;
        EXPECT_EQ(stopped.value()["item"]["durationSeconds"], c.duration);
    }
}

/// The inbox as a comparable list: id, state and claimed flag of each entry, in order.
std::vector<std::tuple<std::string, std::string, bool>> inbox_rows(
    const std::vector<StoredRecording>& recordings) {
    std::vector<std::tuple<std::string, std::string, bool>> rows;
    for (const auto& r : recordings) rows.emplace_back(r.id, r.state.text(), r.claimed);
    // Sorting makes the comparison ignore the order in which memory and table list their entries.
    // Ids compare as text, so "r0-10" comes before "r0-2", which is harmless because both lists
    // are sorted the same way.
    std::sort(rows.begin(), rows.end());
    return rows;
}

TEST_F(RecordingApi, ConcurrentSavesLeaveTheTableAsTheNewestState) {
    script("ready");
    constexpr int kMarks = 16;
    // A wrong order of saves depends on timing, so the race is repeated. The round number is part
    // of each id, as in "r3-7", which keeps ids unique across rounds in the same inbox.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> ids;
        std::vector<StoredRecording> marked;
        for (int i = 0; i < kMarks; ++i) {
            StoredRecording claimed;
            claimed.id = "r" + std::to_string(round) + "-" + std::to_string(i);
            claimed.state = RecordingState::Known::ClaimedReview;
            claimed.title = "t";
            claimed.audio_path = (dir_ / (claimed.id + ".wav")).string();
            claimed.created_at = std::to_string(i);
            claimed.claimed = true;
            // The id is copied before the entry is moved from on the next line.
            ids.push_back(claimed.id);
            marked.push_back(std::move(claimed));
        }
        state_.inbox->append(std::move(marked));
        // Saved before the race so that the requests start from a table that already matches
        // memory.
        ASSERT_TRUE(state_.inbox->save());
        ASSERT_EQ(start().status, 200u);

        // A stop and sixteen mark-uploaded on connections of their own, all at once.
        std::vector<std::future<Reply>> replies;
        replies.push_back(std::async(std::launch::async, [&] { return stop(); }));
        for (const auto& id : ids) {
            replies.push_back(std::async(std::launch::async, [&, id] {
                return send("POST", "/recordings/" + id + "/mark-uploaded", std::nullopt);
            }));
        }
        for (auto& reply : replies) {
            const Reply got = reply.get();
            ASSERT_EQ(got.status, 200u) << got.body;
        }
        const std::vector<StoredRecording> memory = state_.inbox->entries();
        // After a restart the inbox is what memory held.
        auto restarted = AppState::from_store(HelperStore(state_.store->path));
        ASSERT_TRUE(restarted);
        ASSERT_EQ(inbox_rows(restarted->inbox->entries()), inbox_rows(memory));
    }
}

TEST_F(RecordingApi, ConcurrentApprovalsLeaveEveryTrustedSessionStored) {
    // Approvals racing on the trusted sessions: each adds its token and saves the whole list.
    std::vector<std::future<bool>> saves;
    for (int i = 0; i < 16; ++i) {
        saves.push_back(std::async(std::launch::async, [&, i] {
            {
                // The lock covers only the push and is released before the save, so the saves of
                // different threads can overlap. That overlap is what the test is after.
                std::lock_guard lock(state_.trusted_sessions->mutex);
                state_.trusted_sessions->value.push_back(
                    {"approved-" + std::to_string(i), kOrigin, std::nullopt});
            }
            auto saved = state_.persist_sessions();
            // The ASSERT macros need a function returning void, so the lambda records the failure
            // this way and returns a bool for the main thread to assert.
            if (!saved) ADD_FAILURE() << saved.error().text();
            return saved.has_value();
        }));
    }
    for (auto& saved : saves) ASSERT_TRUE(saved.get());
    const auto stored = state_.store->load_trusted_sessions();
    ASSERT_TRUE(stored);
    // Sixteen approvals plus the session added by SetUp. A smaller number would mean that a save
    // with a shorter list was written last.
    EXPECT_EQ(stored->size(), 17u);
}

TEST_F(RecordingApi, TwoStartsAtOnceOneWinsAndTheLosersChildIsKilled) {
    script("ready_on_release");
    auto first = std::async(std::launch::async, [&] { return start(); });
    auto second = std::async(std::launch::async, [&] { return start(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Releasing before both children exist could let one start finish before the other begins, and
    // the race would not happen. The 20 s deadline keeps a failed launch from hanging the loop.
    while (children().size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(children().size(), 2u);
    // Both starts wait for their children; the API keeps answering meanwhile.
    EXPECT_EQ(current().value()["recording"], false);
    EXPECT_EQ(stop().body, "no active recording");
    // The waiting children watch for this file, so creating it lets both report ready at about the
    // same time.
    std::ofstream(children_dir_ / "release") << "";

    const Reply a = first.get(), b = second.get();
    // Either start may win, so the checks use the smaller and the larger status instead of tying a
    // result to first or second.
    EXPECT_EQ(std::min(a.status, b.status), 200u);
    EXPECT_EQ(std::max(a.status, b.status), 409u);
    EXPECT_EQ((a.status == 409 ? a : b).body, kBusy);
    // The loser's child was killed and reaped before its start answered; the winner's runs on.
    std::vector<pid_t> running;
    for (pid_t pid : children()) {
        // Signal 0 delivers nothing and only tests whether the pid exists. A killed child that was
        // not yet reaped would still count, so finding exactly one also shows that the loser was
        // reaped.
        if (::kill(pid, 0) == 0) running.push_back(pid);
    }
    ASSERT_EQ(running.size(), 1u);
    const pid_t winner = running.front();
    for (pid_t pid : children()) {
        if (pid != winner) {
            EXPECT_TRUE(process_gone(pid));
        }
    }
    // The losing child's file and record went with it; the recording under way keeps both.
    const std::string kept = (a.status == 200 ? a : b).value()["recordingId"];
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(recordings_dir()))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    // The list is sorted because directory order is unspecified, and ".json" sorts before ".wav".
    EXPECT_EQ(files, (std::vector<fs::path>{recordings_dir() / (kept + ".json"),
                                            recordings_dir() / (kept + ".wav")}));
    EXPECT_EQ(stop().status, 200u);
    EXPECT_TRUE(process_gone(winner));
}

// Quitting finds the recording either in its slot or counted as a stop under way, never neither:
// otherwise it would exit while that stop has yet to save the recording.
TEST_F(RecordingApi, AStopIsCountedBeforeItsRecordingLeavesTheSlot) {
    script("ready");
    ASSERT_EQ(start().status, 200u);
    // Declared outside the block because a std::async future waits for its task when destroyed.
    // Inside the block, that wait could happen while the view still holds the stop back.
    std::future<Reply> stopped;
    {
        // The stop cannot be counted yet.
        const auto held = state_.recorder->work().view();
        stopped = std::async(std::launch::async, [&] { return stop(); });
        // Running out the 500 ms is the expected outcome: the recording stays in its slot as long
        // as the stop cannot be counted. Only an empty slot together with a count of zero is a
        // failure.
        const bool taken = wait_until([&] { return !state_.recorder->current().has_value(); },
                                      std::chrono::milliseconds(500));
        EXPECT_FALSE(taken && held.stops() == 0)
            << "the recording left its slot while no stop was counted";
    }
    // Collected after the block, once the view is gone and the stop can go on.
    EXPECT_EQ(stopped.get().status, 200u);
    EXPECT_EQ(pending_count(), 1u);
}

TEST_F(RecordingApi, QuittingWaitsForAStartUnderWayAndSavesWhatItInstalled) {
    script("ready_on_release");
    auto started = std::async(std::launch::async, [&] { return start(); });
    // Quitting must begin while this start is still waiting for its child, so the test first waits
    // until the child exists.
    ASSERT_TRUE(wait_until([&] { return children().size() == 1; }));
    auto quitting = std::async(std::launch::async, [&] {
        state_.recorder->stop_before_exit(*state_.inbox, std::chrono::seconds(20));
    });
    // Waits until closing is visible to others. A start sent earlier could still be accepted, and
    // the refusal below would depend on timing.
    ASSERT_TRUE(wait_until([&] { return state_.recorder->work().view().closing(); }));
    // On the way out no new start begins.
    const Reply refused = start();
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "El helper se esta cerrando.");
    EXPECT_EQ(children().size(), 1u);

    // The first start was accepted before closing began, so it may still finish. Its recording
    // must then be stopped and put in the inbox by the quitting thread.
    std::ofstream(children_dir_ / "release") << "";
    const Reply first = started.get();
    ASSERT_EQ(first.status, 200u) << first.body;
    quitting.get();
    const std::vector<StoredRecording> entries = state_.inbox->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].id, first.value()["recordingId"].get<std::string>());
}

TEST_F(RecordingApi, ReadyTimeoutAfterTheFull45Seconds) {
    script("trace_no_answer");
    // The reply must name the 45 s limit and the last step reached. The test checks this text and
    // not the time spent, and by then the child must be gone.
    const Reply reply = start();
    EXPECT_EQ(reply.status, 503u);
    EXPECT_EQ(reply.body,
              "El sidecar de audio no confirmo que la captura estaba lista dentro de 45s. Ultimo "
              "paso: Requesting microphone access. Revisa permisos de microfono y audio del "
              "sistema en macOS.");
    EXPECT_TRUE(process_gone(children().at(0)));
}

// ---- the operations behind the routes --------------------------------------------------------

TEST_F(RecordingApi, ShellStartAndStop) {
    script("ready");
    Recorder& recorder = *state_.recorder;
    const RecordingPlace place = state_.recording_place();
    auto started = start_recording_from_shell(recorder, place, "hotkey", std::nullopt);
    ASSERT_TRUE(started) << started.error().text();
    // With no title given, the start supplies this default, and the stop below returns the same
    // one.
    EXPECT_EQ(started->title, "Reunion sin titulo");
    EXPECT_EQ(current().value()["source"], "hotkey");
    const auto busy = start_recording_from_shell(recorder, place, "hotkey", "x");
    EXPECT_EQ(busy.error().text(), kBusy);
    EXPECT_NE(busy.error().get_if<RecordingError::AlreadyActive>(), nullptr);

    auto stopped = stop_recording_from_shell(recorder, *state_.inbox);
    ASSERT_TRUE(stopped) << stopped.error().text();
    EXPECT_EQ(stopped->recording_id, started->recording_id);
    EXPECT_EQ(stopped->title, "Reunion sin titulo");
    EXPECT_EQ(stopped->status, "pending_claim");
    const auto idle = stop_recording_from_shell(recorder, *state_.inbox);
    EXPECT_EQ(idle.error().text(), "no active recording");
    EXPECT_NE(idle.error().get_if<RecordingError::NoActiveRecording>(), nullptr);
    // Checked after the stop, when no recording is active, so the refusal can only concern the
    // source.
    EXPECT_EQ(start_recording_from_shell(recorder, place, "tray", std::nullopt).error().text(),
              "recording source is invalid");
}

TEST_F(RecordingApi, TheStartLabelIsTheDecimalMillisecondsSinceTheEpoch) {
    script("ready");
    // Taken before the request and cut to whole milliseconds, so a label made later on the same
    // clock cannot be smaller unless the system clock is set back.
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const Reply started = start();
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string label = started.value()["startedAt"];
    EXPECT_EQ(label.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(std::stoll(label), before);
    EXPECT_EQ(stop().status, 200u);
}

}  // namespace
