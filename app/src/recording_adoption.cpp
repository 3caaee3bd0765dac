/*
 * Keeps a small JSON record beside a recording's audio file and uses it to rebuild inbox entries
 * for files that no pending entry names. The record is written when a recording starts, read back
 * during adoption and deleted once the entry is stored. Adoption lists the recordings directory,
 * matches files against the pending list by device and inode, and turns each unmatched file with
 * readable audio into an entry. It then clears stale records and saves. The pending list is locked
 * twice, briefly, and never while a file is waited for or read.
 */
#include "recording_adoption.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "audio_sidecar.h"
#include "diagnostics.h"
#include "local_api/inbox_records.h"
#include "private_files.h"
#include "text.h"
#include "unique_fd.h"
#include "uuid.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAudioExtension = ".wav";
constexpr std::string_view kRecordExtension = ".json";
constexpr std::string_view kAudioWav = "audio/wav";
/// How long a file that another process still has open is waited for.
constexpr auto kWriterWait = std::chrono::seconds(5);
constexpr auto kWriterPoll = std::chrono::milliseconds(50);

/// Identifies a file whatever path names it.
using FileId = std::pair<dev_t, ino_t>;

// None when stat fails: a pending entry whose file is missing then claims nothing, and a record
// without its audio counts as stale.
std::optional<FileId> file_id(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

/// Waits, up to a limit, until no other process has the file open: a write lease is only
/// granted then. Where leases are not to be had the file is taken as it is.
void wait_for_other_writers(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from hanging on a FIFO or on another process's lease.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return;
    const auto deadline = std::chrono::steady_clock::now() + kWriterWait;
    for (;;) {
        // The lease is only a probe and is given back at once, so that later opens do not have to
        // break it.
        if (::fcntl(file.get(), F_SETLEASE, F_WRLCK) == 0) {
            (void)::fcntl(file.get(), F_SETLEASE, F_UNLCK);
            return;
        }
        // EAGAIN means the file is still open elsewhere. Another error, such as a file system
        // without leases, ends the wait at once, and so does the deadline; the caller goes on with
        // the file either way.
        if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(kWriterPoll);
    }
}

/// Milliseconds since the epoch when the file's samples began: its last change less what it
/// holds.
std::string start_time_of(const fs::path& path, std::uint64_t duration_seconds) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return "0";
    const std::int64_t changed_ms =
        std::int64_t(info.st_mtim.tv_sec) * 1000 + std::int64_t(info.st_mtim.tv_nsec) / 1000000;
    // A file last changed at 1700000010500 ms that holds 10 seconds began at 1700000000500 ms. The
    // clamp below keeps the text free of a minus sign.
    const std::int64_t started_ms = changed_ms - std::int64_t(duration_seconds) * 1000;
    return std::to_string(std::max<std::int64_t>(started_ms, 0));
}

void remove_file(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool is_regular_file(const fs::directory_entry& entry) {
    std::error_code error;
    // symlink_status looks at the link itself, so a link to a ".wav" file is not regular and is
    // skipped.
    return entry.symlink_status(error).type() == fs::file_type::regular;
}

}  // namespace

fs::path recording_record_path(const fs::path& audio_path) {
    fs::path record = audio_path;
    record.replace_extension(kRecordExtension);
    return record;
}

void keep_recording_record(const fs::path& audio_path, const ActiveRecording& recording) {
    const nlohmann::ordered_json record{{"id", recording.id},
                                        {"title", recording.title},
                                        {"source", recording.source},
                                        {"createdAt", recording.started_at}};
    const fs::path path = recording_record_path(audio_path);
    remove_file(path);  // one a failed start left behind
    // The replace handler turns invalid UTF-8 in a title into a replacement character, where the
    // default handler would throw.
    auto written = append_to_private_file(
        path, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (!written)
        print_diagnostic("failed to keep the recording's record: " + written.error().text());
}

std::optional<RecordingRecord> read_recording_record(const fs::path& audio_path) {
    const std::string text = read_whole_file(recording_record_path(audio_path));
    // Parsing without exceptions gives a discarded value for bad text. A missing file reads as
    // empty text and ends the same way, as no record.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    // A field that is absent or not a string becomes empty, which adoption takes as a cue to use
    // its own fallback.
    const auto field = [&json](const char* name) {
        const auto found = json.find(name);
        return found != json.end() && found->is_string() ? found->get<std::string>()
                                                         : std::string();
    };
    return RecordingRecord{field("id"), field("title"), field("source"), field("createdAt")};
}

void forget_recording_records(std::span<const StoredRecording> stored) {
    for (const StoredRecording& recording : stored) {
        // Without this test an empty path would become ".json" in the working directory.
        if (recording.audio_path.ends_with(kAudioExtension))
            (void)::unlink(recording_record_path(recording.audio_path).c_str());
    }
}

Adoption adopt_left_recordings(const AppState& state) {
    Adoption adoption;
    if (!state.store) return adoption;
    const auto dir = state.store->ensure_recordings_dir();
    if (!dir) return adoption;

    // Both sets describe the list before adoption: `named` tells which files already have an
    // entry, `ids` which ids are taken.
    std::set<FileId> named;
    std::set<std::string> ids;
    {
        std::lock_guard lock(state.pending_recordings->mutex);
        for (const StoredRecording& recording : state.pending_recordings->value) {
            if (auto id = file_id(recording.audio_path)) named.insert(*id);
            ids.insert(recording.id);
        }
    }

    std::vector<fs::path> left;
    std::vector<fs::path> records;
    std::error_code error;
    // A failed open or step ends the listing without an exception, and what was found until then
    // is still handled.
    for (auto it = fs::directory_iterator(*dir, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        if (!is_regular_file(*it)) continue;
        const fs::path& path = it->path();
        if (path.extension() == kRecordExtension) {
            records.push_back(path);
        } else if (path.extension() == kAudioExtension) {
            const auto id = file_id(path);
            if (!id || !named.contains(*id)) left.push_back(path);
        }
    }
    // Directory order is unspecified, so sorting makes the order of handling repeatable.
    std::sort(left.begin(), left.end());

    std::vector<StoredRecording> adopted;
    for (const fs::path& path : left) {
        // Waiting comes before reading, so that the size and duration are those of a finished file
        // whenever the writer ends in time.
        wait_for_other_writers(path);
        const auto kept = read_kept_audio(path);
        if (!kept) {
            print_diagnostic("removed a recording left behind without audio: " + path.string());
            remove_file(path);
            ++adoption.removed;
            continue;
        }
        const auto record = read_recording_record(path);
        StoredRecording stored;
        // The id comes from the file name, not from the record: "abc.wav" gives "abc". If an entry
        // that names another file already has that id, a new UUID keeps ids unique.
        stored.id = path.stem().string();
        if (ids.contains(stored.id)) stored.id = uuid_text(new_uuid_v4());
        ids.insert(stored.id);
        stored.state = std::string(kStatePendingClaim);
        stored.title = record && !record->title.empty()
                           ? record->title
                           : StartRecordingRequest{}.normalized_title();
        stored.audio_path = to_valid_utf8(path.native());
        stored.created_at = record && !record->created_at.empty()
                                ? record->created_at
                                : start_time_of(path, kept->duration_seconds);
        stored.duration_seconds = kept->duration_seconds;
        stored.size_bytes = kept->size_bytes;
        stored.stored_audio_mime_type = std::string(kAudioWav);
        print_diagnostic("recording left behind is back in the inbox: " + stored.id);
        adopted.push_back(std::move(stored));
    }
    std::sort(adopted.begin(), adopted.end(), [](const auto& a, const auto& b) {
        // Start times are compared as text, which is their numeric order while they have equally
        // many digits; the id settles ties.
        return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
    });
    adoption.adopted = adopted.size();

    // Records of entries already stored, and of files that are gone.
    for (const fs::path& record : records) {
        fs::path audio = record;
        audio.replace_extension(kAudioExtension);
        const auto id = file_id(audio);
        // A file removed above no longer has an id, so its record goes too. A file adopted just
        // now is not in `named`, so its record stays in case the save below fails.
        if (!id || named.contains(*id)) remove_file(record);
    }

    if (!adopted.empty()) {
        {
            // The lock was released during the file work, so the entries are appended to whatever
            // the list holds by now.
            std::lock_guard lock(state.pending_recordings->mutex);
            auto& list = state.pending_recordings->value;
            list.insert(list.end(), std::make_move_iterator(adopted.begin()),
                        std::make_move_iterator(adopted.end()));
        }
        // A store that cannot be written was said at start-up; the files come back next time.
        (void)state.persist_recordings();
    }
    return adoption;
}
