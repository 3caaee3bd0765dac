// Recordings that no stop put into the inbox, through the real programs: the helper under a
// virtual X display and a D-Bus session of its own, the shipped capture program recording a tone
// from a private PulseAudio daemon. The helper is killed while it records (alone, or together
// with its capture child, as a power cut or an OOM kill of the session does), its store is made
// read-only or damaged, and the next start finds every recording in the inbox with its audio.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <thread>

#include "child_processes.h"
#include "http_client.h"
#include "inbox/store.h"
#include "pulse_daemon_suite.h"
#include "pulse_sound.h"
#include "shell_fixture.h"
#include "support/private_network.h"
#include "temp_dir.h"
#include "wav_audio.h"
#include "wave_header.h"

namespace {

// SetUp stores this token, origin and session as trusted, and call() sends the same three with
// each request. If they differ, the helper answers 401.
constexpr const char* kToken = "left-recordings-token";
constexpr const char* kOrigin = "http://localhost:5177";
constexpr const char* kSession = "tab-1";
constexpr std::uint16_t kApiPort = 5201;
// The helpers these tests start bind the fixed port: nothing else on the machine may answer there.
const bool kPrivateNetwork = isolate_tests_in_private_network();
constexpr double kWavRate = 48000;

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened gives an empty string and no error, so a caller that needs the file
// must check for its content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file is rewritten in place and closed by the end of the statement, so a program started next
// reads all of it.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// A file or folder that no one may change, root included: immutable where this process may set
/// that (root on a file system that has it), else without write permission.
class ReadOnly {
  public:
    // The immutable flag is tried first because permission bits do not stop root. The write bits
    // are taken away only if the flag could not be set, for lack of rights or because the file
    // system has no such flag.
    explicit ReadOnly(fs::path path) : path_(std::move(path)) {
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            // The flags are read first and one bit is added, so the others the file already has
            // are written back unchanged.
            flags |= FS_IMMUTABLE_FL;
            immutable_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0) ::close(fd);
        if (!immutable_) {
            // The old permissions are saved before the change; release() puts back exactly these.
            mode_ = fs::status(path_).permissions();
            fs::permissions(
                path_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                fs::perm_options::remove);
        }
    }
    // A test that ends early still lifts the protection here, before the fixture's temporary
    // folder has to be deleted.
    ~ReadOnly() { release(); }
    // Undoes the one method that took effect, told by immutable_. It may be called by hand and
    // again by the destructor; the second call does nothing.
    void release() {
        if (released_) return;
        released_ = true;
        if (!immutable_) {
            fs::permissions(path_, mode_);
            return;
        }
        // An immutable file can still be opened for reading, which is enough to change its flags.
        const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0) ::close(fd);
    }

  private:
    fs::path path_;
    bool immutable_ = false;
    bool released_ = false;
    fs::perms mode_{};
};

/// Pids of the running children of `parent`.
std::vector<pid_t> running_children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const ListedProcess& child : children_of(parent)) {
        // State Z is a process that has ended and waits to be collected by its parent. It no
        // longer records, so it does not count.
        if (child.state != 'Z') found.push_back(child.pid);
    }
    return found;
}

// Signal 0 sends nothing and only asks whether the pid exists, which is also true of an ended
// process not yet collected. The stat file tells the two apart: its state letter follows the
// bracket that closes the program's name.
bool running(pid_t pid) {
    return ::kill(pid, 0) == 0 &&
           read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") == std::string::npos;
}

class LeftRecordings : public PulseDaemonSuite {
  protected:
    // The order matters. The desktop's addresses must be known before start_helper passes them on,
    // the trusted session must be in the database before a helper reads it, and the tone must be
    // playing before a recording starts, or the start of the recording would be silent.
    void SetUp() override {
        PulseDaemonSuite::SetUp();
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "runtime");
        fs::permissions(dir_ / "runtime", fs::perms::owner_all);
        start_desktop();
        // A browser session paired earlier: its token is already in the store.
        auto store = HelperStore::open_at(database());
        ASSERT_TRUE(store) << store.error().text();
        const std::vector<PairingToken> trusted{{kToken, kOrigin, std::string(kSession)}};
        ASSERT_TRUE(store->save_trusted_sessions(trusted));

        // The same 440 Hz is looked for in the recovered file by expect_back_in_the_inbox.
        ASSERT_TRUE(makeTone(dir_ / "speakers.wav", 440, 30));
        auto speakers = playInto(PulseDaemon::kSpeakers, dir_ / "speakers.wav");
        ASSERT_TRUE(speakers);
        speakers_.emplace(std::move(*speakers));
        ASSERT_TRUE(daemon_->waitForPlayers(1)) << daemon_->log();
    }

    // Starts the two servers a helper needs and keeps the address that each prints about itself on
    // its standard output.
    void start_desktop() {
        TestProcess::Options options;
        options.pipeStdout = true;
        // With -displayfd Xvfb picks a free display number and writes it to descriptor 1 once it
        // is ready. Reading that line is therefore also the wait for the server, and no fixed
        // number can clash with another display.
        auto xvfb = TestProcess::start(
            {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "800x600x24"}, options);
        ASSERT_TRUE(xvfb);
        xvfb_.emplace(std::move(*xvfb));
        const auto display = xvfb_->readLine(20s);
        ASSERT_TRUE(display);
        display_ = ":" + *display;
        // --nofork keeps the bus in the process started here, so bus_ stands for the daemon itself
        // and not for a parent that has already exited.
        auto bus = TestProcess::start({"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                                      options);
        ASSERT_TRUE(bus);
        bus_.emplace(std::move(*bus));
        const auto address = bus_->readLine(20s);
        ASSERT_TRUE(address);
        bus_address_ = *address;
    }

    // The same folder is handed to the helper through its environment, so the paths below are the
    // files it really uses. Tests plant files there before a start and read them afterwards.
    fs::path data() const { return dir_ / "data"; }
    fs::path database() const { return data() / "helper.db"; }
    fs::path recordings() const { return data() / "recordings"; }
    fs::path log(const std::string& name) const { return dir_ / (name + ".log"); }

    // Returns once /health answers 200, so whatever the helper does before it serves is done by
    // then. Each run needs its own name: it names the log, which the tests read to judge that one
    // start.
    TestProcess start_helper(const std::string& name) {
        TestProcess::Options options;
        options.outputFile = log(name);
        // Home, configuration, runtime and temporary folders all lie inside dir_, so a helper
        // under test neither reads nor changes those of the user running the tests.
        options.environment = {
            {"DISPLAY", display_},
            {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
            {"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "home/.config").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"TMPDIR", (dir_ / "tmp").string()},
            {"NUVELTA_HELPER_MACOS_DATA_DIR", data().string()},
            {"NUVELTA_HELPER_AUDIO_BIN", NUVELTA_BIN_DIR "/nuvelta-helper-audio"},
            {"NO_AT_BRIDGE", "1"},
        };
        auto helper = TestProcess::start({NUVELTA_BIN_DIR "/nuvelta-helper-macos"}, options);
        EXPECT_TRUE(helper);
        const bool serving = wait_until(
            [&] {
                // Until the helper listens, the connection fails with an exception. That counts as
                // "not yet" and the wait goes on, for at most 20 s.
                try {
                    return HttpClient(kApiPort).send("GET", "/health").status == 200;
                } catch (const std::exception&) {
                    return false;
                }
            },
            20s);
        EXPECT_TRUE(serving) << read_file(log(name));
        return std::move(*helper);
    }

    // Each call makes a new client, so nothing is left over from a helper that was killed and
    // started again. The content type is sent only along with a body.
    HttpReply call(std::string_view method, const std::string& target, std::string body = {}) {
        HeaderList headers{{"origin", kOrigin},
                           {"x-nuvelta-helper-token", kToken},
                           {"x-nuvelta-helper-session", kSession}};
        if (!body.empty()) headers.emplace_back("content-type", "application/json");
        return HttpClient(kApiPort).send(method, target, headers, std::move(body));
    }

    // Returns the id that names the recording's files: id.wav for the audio and id.json for its
    // record. The title given here is the one expected back later.
    std::string start_recording() {
        const HttpReply started = call("POST", "/recordings/start",
                                       R"({"mode":"mixed","source":"web","title":"Standup"})");
        EXPECT_EQ(started.status, 200u) << started.body;
        return json::parse(started.body).value("recordingId", "");
    }

    // Throws if the reply has no "items", as an error reply would; the status check before it then
    // names the cause.
    json pending() {
        const HttpReply listed = call("GET", "/recordings/pending");
        EXPECT_EQ(listed.status, 200u) << listed.body;
        return json::parse(listed.body).at("items");
    }

    // An orderly stop, unlike the SIGKILL some tests use: the helper must exit with 0. Tests that
    // read the database or the whole log afterwards rely on the process being gone.
    void quit(TestProcess& helper) {
        helper.signal(SIGTERM);
        EXPECT_EQ(helper.waitFor(20s), 0);
    }

    /// The inbox holds exactly the recording `id`, titled as it started, with its whole file: a
    /// header that matches the file, at least `seconds` of audio, the tone in it.
    void expect_back_in_the_inbox(const std::string& id, double seconds, const std::string& logs) {
        // A capture child still finishing the file holds it: it joins the inbox once it is done.
        json items;
        // The assignment inside the condition keeps the last reply, so the checks below look at
        // the very list that ended the wait.
        EXPECT_TRUE(wait_until([&] { return !(items = pending()).empty(); }, 20s));
        ASSERT_EQ(items.size(), 1u) << items.dump() << "\n" << logs;
        const json& item = items.at(0);
        EXPECT_EQ(item.at("id"), id);
        EXPECT_EQ(item.at("title"), "Standup");
        EXPECT_EQ(item.at("state"), "pending_claim");
        const WavFile wav = parseWav(read_file(recordings() / (id + ".wav")));
        ASSERT_TRUE(wav.wellFormed);
        // The RIFF size counts what follows the first 8 bytes, the data size what follows the
        // 44-byte header. A file of 60044 bytes must say 60036 and 60000; a header left from an
        // earlier moment says less.
        EXPECT_EQ(wav.riffSize, wav.fileSize - 8);
        EXPECT_EQ(wav.dataSize, wav.fileSize - 44);
        EXPECT_EQ(item.at("sizeBytes"), wav.fileSize);
        // One channel's samples divided by the rate: 144000 samples are 3 s. The listed duration
        // is this figure rounded to the nearest second, so 2.6 s is shown as 3.
        const double held = double(wav.left.size()) / kWavRate;
        EXPECT_EQ(item.at("durationSeconds"), std::lround(held));
        EXPECT_GE(held, seconds);
        // Length alone would also pass for a file of silence, so the recorded tone itself must be
        // found in it.
        EXPECT_GT(toneLevel(slice(wav.left, kWavRate, 0.5, seconds - 0.5), kWavRate, 440), 0.05);
        EXPECT_FALSE(fs::exists(recordings() / (id + ".json"))) << "its record, once stored";
    }

    // Members are destroyed in reverse order, so the processes below go before the folder they
    // work in.
    TempDir dir_;
    std::optional<TestProcess> xvfb_;
    std::optional<TestProcess> bus_;
    std::optional<TestProcess> speakers_;
    std::string display_;
    std::string bus_address_;
};

TEST_F(LeftRecordings, AHelperKilledWhileRecordingFindsTheRecordingAtItsNextStart) {
    auto helper = start_helper("killed");
    const std::string id = start_recording();
    const auto started = Clock::now();
    std::this_thread::sleep_for(3s);
    // SIGKILL cannot be caught, so the helper neither stores an entry nor tells its capture child
    // to stop.
    helper.signal(SIGKILL);
    // Measured after the signal, so it is slightly more than the time recorded. The half second
    // taken off below covers that and the start of the capture: after 3.0 s at least 2.5 s must be
    // there.
    const double recorded = std::chrono::duration<double>(Clock::now() - started).count();
    // The old process must be gone before the next one starts, since both bind the same port.
    ASSERT_TRUE(helper.waitFor(10s));

    // Restarted at once: the capture child may still be finishing the file.
    auto again = start_helper("again");
    expect_back_in_the_inbox(id, recorded - 0.5, read_file(log("again")));
    quit(again);
}

TEST_F(LeftRecordings, BothProgramsKilledAtOnceLeaveTheRecordingForTheNextStart) {
    auto helper = start_helper("killed");
    const std::string id = start_recording();
    const auto started = Clock::now();
    std::this_thread::sleep_for(3s);
    // The child must be looked up while the helper lives; once its parent is dead it gets another
    // parent and is no longer in this list.
    const auto capture = running_children_of(helper.pid());
    ASSERT_EQ(capture.size(), 1u);
    // The capture program is killed first. In the other order it could notice the helper's death
    // and still finish its file properly, which is the case of the test before.
    ASSERT_EQ(::kill(capture[0], SIGKILL), 0);
    helper.signal(SIGKILL);
    const double recorded = std::chrono::duration<double>(Clock::now() - started).count();
    ASSERT_TRUE(helper.waitFor(10s));
    // This process is not the parent of the capture program and cannot wait for it, so it polls
    // until the pid is gone or merely uncollected.
    ASSERT_TRUE(wait_until([&] { return !running(capture[0]); }));

    auto again = start_helper("again");
    // The header lagged what the killed writer had written; what it wrote is all there.
    expect_back_in_the_inbox(id, recorded - 1.0, read_file(log("again")));
    quit(again);
}

TEST_F(LeftRecordings, AFileLeftWithoutAudioIsRemoved) {
    const std::string id = "4a3c1e52-8f9b-4d2a-9c1e-0d5b7a6f3e21";
    fs::create_directories(recordings());
    // A header alone as the capture program writes it, and its record; a file cut before its
    // header was whole.
    const WaveHeader written = make_wave_header(0, 48000, 2, 16);
    const std::string header(written.begin(), written.end());
    write_file(recordings() / (id + ".wav"), header);
    write_file(recordings() / (id + ".json"), R"({"id":")" + id + R"(","title":"Standup"})");
    write_file(recordings() / "cut.wav", "RIFF");

    auto helper = start_helper("helper");
    // Checked without waiting, so the files have to be gone by the time the helper first answers.
    EXPECT_TRUE(pending().empty());
    EXPECT_FALSE(fs::exists(recordings() / (id + ".wav")));
    EXPECT_FALSE(fs::exists(recordings() / (id + ".json")));
    EXPECT_FALSE(fs::exists(recordings() / "cut.wav"));
    quit(helper);
}

/// The header the capture program writes for `data_bytes` of samples.
std::string capture_header(std::uint64_t data_bytes) {
    const WaveHeader header = make_wave_header(data_bytes, 48000, 2, 16);
    return std::string(header.begin(), header.end());
}

/// A finished capture file of `seconds` of samples, every byte of them not zero.
std::string capture_file(double seconds) {
    // The cast drops a part of a frame before the multiplication by 4 bytes per frame, so the data
    // is a whole number of frames: 0.3125 s gives 15000 frames and 60000 bytes.
    const auto data = std::uint64_t(seconds * 48000) * 4;
    return capture_header(data) + std::string(data, '\x11');
}

// The inode tells a file changed in place from a new one put under the same name, which its bytes
// alone would not show. A file that cannot be read gives 0.
ino_t inode_of(const fs::path& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
    return found;
}

// Accepts only the random kind, version 4, in lower case: the third group starts with 4 and the
// fourth with 8, 9, a or b. The pattern is compiled once, at the first call.
bool is_uuid(const std::string& text) {
    static const std::regex uuid(
        "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(text, uuid);
}

/// A recording whose writer still has it, open and locked as the capture program keeps its file:
/// growing, or still only the header.
struct HeldCase {
    const char* name;
    bool grows;
};

class HeldRecording : public LeftRecordings, public testing::WithParamInterface<HeldCase> {};

TEST_P(HeldRecording, IsLeftAloneUntilItsWriterLetsGoAndThenListedWithAllItsAudio) {
    const std::string id = "6f1d2c3b-4a5e-4f60-8b7c-9d0e1f2a3b4c";
    fs::create_directories(recordings());
    const fs::path file = recordings() / (id + ".wav");
    // The same header without data that gets a file removed in AFileLeftWithoutAudioIsRemoved.
    // Here the writer's hold on the file is what must keep the helper off it.
    write_file(file, capture_header(0));
    write_file(
        recordings() / (id + ".json"),
        R"({"id":")" + id + R"(","title":"Standup","source":"web","createdAt":"1700000000000"})");
    auto writer = TestProcess::start({NUVELTA_TEST_BIN_DIR "/standin_recording_writer",
                                      file.string(), "locked", GetParam().grows ? "grow" : "still"},
                                     TestProcess::Options::piped());
    ASSERT_TRUE(writer);
    // The helper may start only once the writer reports its hold; before that the file would look
    // abandoned.
    ASSERT_EQ(writer->readLine(10s), "held");
    const ino_t inode = inode_of(file);

    const auto launched = Clock::now();
    auto helper = start_helper("helper");
    std::printf("API answered %.2f s after the launch, a recording held\n",
                std::chrono::duration<double>(Clock::now() - launched).count());
    // Run once the helper serves and, for a growing file, again later: same inode, a header that
    // still says 0 bytes and nothing in the inbox. A helper that repaired the header too early
    // would fail here although the samples were intact.
    const auto untouched = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(inode_of(file), inode);
        const std::string bytes = read_file(file);
        ASSERT_GE(bytes.size(), 44u);
        EXPECT_EQ(bytes.substr(0, 44), capture_header(0)) << "the header as its writer left it";
        if (!GetParam().grows) {
            EXPECT_EQ(bytes.size(), 44u);
        }
        EXPECT_TRUE(pending().empty()) << read_file(log("helper"));
    };
    untouched("once the helper serves");
    if (GetParam().grows) {
        // A second more of the writer's, while the helper runs.
        const auto size = fs::file_size(file);
        // 48000 frames of 4 bytes make 192000 bytes, one second of audio.
        ASSERT_TRUE(wait_until([&] { return fs::file_size(file) >= size + 192000; }, 20s));
        untouched("while the helper runs");
    }

    // Closing its input tells the writer to finish. The size is taken only after it has exited,
    // when the file can no longer grow.
    writer->closeStdin();
    ASSERT_EQ(writer->waitFor(20s), 0);
    const std::uint64_t written = fs::file_size(file) - 44;
    json items;
    ASSERT_TRUE(wait_until([&] { return !(items = pending()).empty(); }, 20s))
        << read_file(log("helper"));
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0].at("id"), id);
    EXPECT_EQ(items[0].at("title"), "Standup");
    EXPECT_EQ(items[0].at("createdAt"), "1700000000000");
    EXPECT_EQ(items[0].at("sizeBytes"), written + 44);
    EXPECT_EQ(items[0].at("durationSeconds"), std::lround(double(written) / 192000));
    // The inode is still the same, so the header was corrected inside the file and not in a copy
    // that replaced it.
    EXPECT_EQ(inode_of(file), inode);
    const std::string bytes = read_file(file);
    ASSERT_EQ(bytes.size(), written + 44);
    EXPECT_EQ(bytes.substr(0, 44), capture_header(written)) << "the header brought up to date";
    for (std::uint64_t i = 0; i < written; ++i) {
        // The writer's bytes count from 1 to 251 and start again: byte 250 is 251 and byte 251 is
        // 1. As 251 is no multiple of the 4-byte frame, samples moved by a frame or a block would
        // show, and a zero is never right.
        if (std::uint8_t(bytes[44 + i]) != 1 + i % 251) {
            ADD_FAILURE() << "sample byte " << i << " changed";
            // One report is enough; a shift would otherwise give a failure for nearly each byte.
            break;
        }
    }
    quit(helper);
}

INSTANTIATE_TEST_SUITE_P(Writers, HeldRecording,
                         testing::Values(HeldCase{"growing", true}, HeldCase{"header_only", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LeftRecordings, StrayFilesAreKeptUnlistedAndNoNameCostsTheStoreItsPairing) {
    fs::create_directories(recordings());
    fs::create_directories(dir_ / "elsewhere");
    // An entry whose audio lies outside the recordings folder, the user's notes beside it.
    const fs::path talk = dir_ / "elsewhere" / "talk.wav";
    write_file(talk, capture_file(1));
    write_file(dir_ / "elsewhere" / "talk.json", R"({"notes":"mine"})");
    StoredRecording entry;
    entry.id = "0c9d8e7f-6a5b-4c3d-9e2f-1a0b9c8d7e6f";
    entry.state = RecordingState::Known::PendingClaim;
    entry.title = "Talk";
    entry.audio_path = talk.string();
    entry.created_at = "1600000000000";
    entry.duration_seconds = 1;
    entry.size_bytes = fs::file_size(talk);
    entry.stored_audio_mime_type = "audio/wav";
    // The store is a temporary object that is gone after this statement, so the helper opens the
    // database with no other user on it.
    ASSERT_TRUE(HelperStore(database()).save_pending_recordings(std::vector{entry}));

    // A name that is not UTF-8, and a recording shorter than half a second: both audio.
    const std::string latin1 = "caf\xe9";
    write_file(recordings() / (latin1 + ".wav"), capture_file(1));
    write_file(recordings() / "short.wav", capture_file(0.3));
    // Not what the capture program writes: a header whose frame size is not its own, a text.
    std::string bad_align = capture_file(0.3125);
    ASSERT_EQ(bad_align.size(), 60044u);
    // Bytes 32 and 33 hold the frame size, which becomes 65535 instead of 4. The 60000 bytes of
    // data are less than one such frame, yet the file must not be taken for one without audio and
    // removed.
    bad_align[32] = bad_align[33] = '\xff';
    write_file(recordings() / "bad-align.wav", bad_align);
    // Longer than a header, unlike the four bytes of cut.wav in the test above, so it cannot be
    // mistaken for a recording cut short.
    const std::string notes = std::string(1100, 'n');
    write_file(recordings() / "notes.wav", notes);

    auto helper = start_helper("first");
    const std::string logs = read_file(log("first"));
    const json items = pending();
    // The stored talk, the file with the odd name and the short one. The two that are not captures
    // are absent from the list.
    ASSERT_EQ(items.size(), 3u) << items.dump() << "\n" << logs;
    EXPECT_EQ(items[0].at("id"), entry.id);
    for (const json& item : {items[1], items[2]}) {
        const std::string id = item.at("id");
        EXPECT_TRUE(is_uuid(id)) << id;
        EXPECT_EQ(item.at("durationSeconds"), 1) << "at least a second, as a stop gives";
        // The file is looked up under the new id, so this also proves that it was renamed to match
        // its entry.
        EXPECT_EQ(item.at("sizeBytes"), fs::file_size(recordings() / (id + ".wav")));
    }
    EXPECT_FALSE(fs::exists(recordings() / (latin1 + ".wav")));
    EXPECT_FALSE(fs::exists(recordings() / "short.wav"));
    EXPECT_EQ(read_file(recordings() / "bad-align.wav"), bad_align);
    EXPECT_EQ(read_file(recordings() / "notes.wav"), notes);
    // Exactly one mention in the log of this start: the file is reported, but not over and over.
    EXPECT_EQ(count_of(logs, "bad-align.wav"), 1u) << logs;
    EXPECT_EQ(count_of(logs, "notes.wav"), 1u) << logs;
    EXPECT_EQ(read_file(dir_ / "elsewhere" / "talk.json"), R"({"notes":"mine"})");
    quit(helper);

    // The second start reads the database that the first one wrote. An entry with unreadable text
    // in it would show only now, as a store that fails to load and a pairing that is lost.
    auto again = start_helper("again");
    const std::string later = read_file(log("again"));
    EXPECT_EQ(later.find("failed to initialize helper store"), std::string::npos) << later;
    // Asked through call() and not pending(), so that a refused request stops the test with the
    // helper's log in the message.
    const HttpReply listed = call("GET", "/recordings/pending");
    ASSERT_EQ(listed.status, 200u) << "the pairing kept: " << listed.body << "\n" << later;
    EXPECT_EQ(json::parse(listed.body).at("items").size(), 3u);
    EXPECT_EQ(read_file(recordings() / "bad-align.wav"), bad_align);
    EXPECT_EQ(read_file(recordings() / "notes.wav"), notes);
    quit(again);
}

/// How another process holds the database busy: a write transaction, or the whole file in
/// exclusive locking mode.
class BusyStore : public LeftRecordings, public testing::WithParamInterface<const char*> {};

TEST_P(BusyStore, IsWaitedForByNoStartAndNeverSaidToBeUnwritable) {
    const std::string id = "2b3c4d5e-6f70-4812-9a3b-4c5d6e7f8091";
    fs::create_directories(recordings());
    // No record lies beside the audio, so the helper has only the file itself to make the entry
    // from.
    write_file(recordings() / (id + ".wav"), capture_file(1));
    auto holder = TestProcess::start(
        {NUVELTA_TEST_BIN_DIR "/standin_store_holder", database().string(), GetParam(), "10"},
        TestProcess::Options::piped());
    ASSERT_TRUE(holder);
    // The helper must not start before the database is really held, or the test would show
    // nothing.
    ASSERT_EQ(holder->readLine(10s), "held") << holder->readStderr();

    const auto launched = Clock::now();
    auto helper = start_helper("busy");
    const double answered = std::chrono::duration<double>(Clock::now() - launched).count();
    std::printf("API answered %.2f s after the launch, the database held busy\n", answered);
    // A wait of 0 ms only looks: no result means the holder still runs. The helper thus answered
    // without waiting for the database to come free.
    EXPECT_FALSE(holder->waitFor(0ms)) << "still held when the API first answered";
    // The pairing and the recording left behind, both there at once.
    const json items = pending();
    // A reply other than 200 would mean the pairing could not be read while the database was busy.
    // The entry is listed before it can have been stored.
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0].at("id"), id);

    ASSERT_EQ(holder->waitFor(20s), 0);
    // Its entry reaches the store once the other process lets go.
    EXPECT_TRUE(wait_until(
        [&] {
            // Each try opens the database afresh, and a load that fails counts as "not yet", so a
            // short clash with the helper's own write does not fail the test.
            auto stored = HelperStore(database()).load_pending_recordings();
            return stored && stored->size() == 1;
        },
        20s));
    quit(helper);
    // Read after the helper has exited, so that messages from its later attempts to store the
    // entry are included.
    const std::string logs = read_file(log("busy"));
    EXPECT_EQ(logs.find("cannot be written"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("failed to initialize helper store"), std::string::npos) << logs;
}

INSTANTIATE_TEST_SUITE_P(Holds, BusyStore, testing::Values("transaction", "locking"),
                         [](const auto& info) { return std::string(info.param); });

/// The database file read-only, or the data folder that holds it (as a previous run left it:
/// the lock file there, no log beside the database).
class ReadOnlyStore : public LeftRecordings, public testing::WithParamInterface<bool> {};

TEST_P(ReadOnlyStore, IsToldAtStartAndItsRecordingComesBackAfterwards) {
    const bool whole_folder = GetParam();
    // In a read-only folder the helper could not create its lock file and would fail for that
    // reason instead. It has to be there before the protection is set.
    write_file(data() / "helper.lock", "");
    // Declared after the lock file is written and lifted by hand further down, before the second
    // start, which must be able to write again.
    ReadOnly locked(whole_folder ? data() : database());
    auto helper = start_helper("read-only");
    const std::string startup = read_file(log("read-only"));
    EXPECT_NE(startup.find("helper store cannot be written: sqlite error: attempt to write a "
                           "readonly database\n"),
              std::string::npos)
        << startup;

    const std::string id = start_recording();
    const auto started = Clock::now();
    std::this_thread::sleep_for(2500ms);
    const double recorded = std::chrono::duration<double>(Clock::now() - started).count();
    (void)call("POST", "/recordings/stop");  // its entry cannot be stored
    quit(helper);

    locked.release();
    auto again = start_helper("writable");
    // The stop could not store the entry, so the recording comes back from its files alone, with
    // title and full length.
    expect_back_in_the_inbox(id, recorded - 0.5, read_file(log("writable")));
    quit(again);
}

INSTANTIATE_TEST_SUITE_P(Places, ReadOnlyStore, testing::Bool(), [](const auto& info) {
    return std::string(info.param ? "data_folder" : "database_file");
});

/// Ways a database file is found damaged.
enum class Damage { RandomRootPage, CutToHalf, FirstPageZeroed };

/// The page where `table` begins.
int root_page(const fs::path& db, const char* table) {
    sqlite3* handle = nullptr;
    sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(handle, "SELECT rootpage FROM sqlite_schema WHERE name = ?1", -1, &stmt,
                       nullptr);
    sqlite3_bind_text(stmt, 1, table, -1, SQLITE_STATIC);
    const int page = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : 0;
    sqlite3_finalize(stmt);
    sqlite3_close(handle);
    return page;
}

void damage(const fs::path& db, Damage how) {
    std::string bytes = read_file(db);
    // SQLite's default page size. The offsets below hold only for a database made with it.
    constexpr std::size_t kPage = 4096;
    switch (how) {
        case Damage::RandomRootPage: {
            const int page = root_page(db, "pending_recordings");
            // Page 1 holds the file header and the schema. With a later page damaged the file
            // still looks like a database when opened, and the fault shows only once the table is
            // read.
            ASSERT_GT(page, 1);
            // A fixed seed gives the same bytes in each run, so a failure can be repeated.
            std::mt19937 random(7);
            // Page n starts at (n - 1) * 4096: page 5 covers bytes 16384 to 20479. The second
            // bound keeps the loop inside a shorter file.
            for (std::size_t i = (page - 1) * kPage; i < page * kPage && i < bytes.size(); ++i)
                bytes[i] = char(random());
            break;
        }
        case Damage::CutToHalf:
            bytes.resize(bytes.size() / 2);
            break;
        case Damage::FirstPageZeroed:
            // The minimum keeps the fill inside a file shorter than one page.
            std::fill(bytes.begin(), bytes.begin() + std::min(kPage, bytes.size()), '\0');
            break;
    }
    write_file(db, bytes);
}

class DamagedStore : public LeftRecordings, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedStore, IsKeptAsideAndReplacedAndItsRecordingsComeBack) {
    // One recording made and stored, as the inbox had it before the damage.
    auto first = start_helper("before");
    const std::string id = start_recording();
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(call("POST", "/recordings/stop").status, 200u);
    quit(first);
    // No write-ahead log may be left: it could hold newer copies of the damaged pages and hide the
    // damage. Without it the main file is all there is.
    ASSERT_FALSE(fs::exists(database().native() + "-wal"));
    damage(database(), GetParam());
    // Kept to prove later that the file put aside holds the same bytes, with no attempt at repair
    // made on it.
    const std::string damaged = read_file(database());

    auto helper = start_helper("damaged");
    const std::string logs = read_file(log("damaged"));
    EXPECT_NE(logs.find("helper store is damaged (sqlite error: "), std::string::npos) << logs;
    EXPECT_NE(logs.find("pairings must be approved again\n"), std::string::npos) << logs;
    EXPECT_EQ(logs.find("failed to initialize helper store"), std::string::npos) << logs;
    // The pairing went with the old database.
    EXPECT_EQ(call("GET", "/recordings/pending").status, 401u);
    quit(helper);

    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(data())) {
        const std::string name = entry.path().filename();
        // SQLite may keep a log and a shared-memory file beside a database. Those are passed over,
        // so exactly one database must have been put aside.
        if (name.starts_with("helper.db.damaged-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm"))
            aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), damaged) << "kept as it was";
    // A new store in the same place, holding the recording that came back.
    auto store = HelperStore(database());
    auto stored = store.load_pending_recordings();
    ASSERT_TRUE(stored) << stored.error().text();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ(stored->at(0).id, id);
    // Its title went with the old database; the file and its time did not.
    EXPECT_EQ(stored->at(0).title, "Reunion sin titulo");
    EXPECT_EQ(stored->at(0).size_bytes, fs::file_size(recordings() / (id + ".wav")));
    // About 2.5 s were recorded, so at least 2 whole seconds must be listed even if the capture
    // began a little late.
    EXPECT_GE(stored->at(0).duration_seconds, 2u);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamagedStore,
                         testing::Values(Damage::RandomRootPage, Damage::CutToHalf,
                                         Damage::FirstPageZeroed),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so each
                             // kind of damage is spelled out that way.
                             switch (info.param) {
                                 case Damage::RandomRootPage:
                                     return std::string("random_bytes_in_a_root_page");
                                 case Damage::CutToHalf:
                                     return std::string("cut_to_half");
                                 case Damage::FirstPageZeroed:
                                     return std::string("first_page_zeroed");
                             }
                             return std::string();
                         });

}  // namespace
