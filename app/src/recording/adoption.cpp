#include "recording/adoption.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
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
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "os/uuid.h"
#include "private_files.h"
#include "recording/audio_sidecar.h"
#include "text.h"
#include "unique_fd.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAudioExtension = ".wav";
constexpr std::string_view kRecordExtension = ".json";
/// How often what an adoption had to leave is tried again.
constexpr auto kRetryPeriod = std::chrono::milliseconds(500);

/// Identifies a file whatever path names it.
using FileId = std::pair<dev_t, ino_t>;

std::optional<FileId> file_id(const fs::path& path) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

/// Milliseconds since the epoch when the file's samples began: its last change less what it
/// holds.
StartTime start_time_of(const fs::path& path, std::uint64_t duration_seconds) {
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) return StartTime::from_epoch_ms(0);
    const std::int64_t changed_ms =
        std::int64_t(info.st_mtim.tv_sec) * 1000 + std::int64_t(info.st_mtim.tv_nsec) / 1000000;
    const std::int64_t started_ms = changed_ms - std::int64_t(duration_seconds) * 1000;
    return StartTime::from_epoch_ms(started_ms);
}

void remove_file(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

bool rename_no_replace(const fs::path& from, const fs::path& to) {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool is_regular_file(const fs::directory_entry& entry) {
    std::error_code error;
    return entry.symlink_status(error).type() == fs::file_type::regular;
}

/// What became of a file the adoption tried to take.
enum class Taken { Adopted, Removed, Held, LeftAlone };

/// Opens the file and takes its lock without waiting. The capture program holds that lock for as
/// long as it writes the file, and the kernel lets go of it when its holder ends however it
/// ends: a file whose lock is held (or whose lock cannot be had at all) is someone's, and left
/// as it is. None when it is held, or no longer the file at `path`.
std::optional<UniqueFd> take_unheld(const fs::path& path, bool& held) {
    held = false;
    UniqueFd file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return std::nullopt;
    struct stat opened{};
    if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::nullopt;
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        held = true;
        return std::nullopt;
    }
    // The name may have gone to another file since it was opened.
    struct stat named{};
    if (::lstat(path.c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
        named.st_ino != opened.st_ino)
        return std::nullopt;
    return file;
}

/// The ids of the inbox and the files its entries and the recording in progress name.
struct Named {
    std::set<FileId> files;
    std::set<std::string> ids;
};

Named named_in(const Inbox& inbox, const Recorder& recorder, const fs::path& dir) {
    Named named;
    for (const StoredRecording& recording : inbox.entries()) {
        if (auto id = file_id(recording.audio_path)) named.files.insert(*id);
        named.ids.insert(recording.id);
    }
    // Never the helper's own recording, whatever becomes of its file.
    if (const auto current = recorder.current()) {
        if (auto id = file_id(dir / (current->id + std::string(kAudioExtension))))
            named.files.insert(*id);
        named.ids.insert(current->id);
    }
    return named;
}

/// Takes one file left behind: its entry into `adopted`, under the id its name gives when that
/// is one the store can read back and no entry has, else under a new one that its file (and
/// record) are renamed to.
Taken take_left_file(const fs::path& dir, const fs::path& path, Named& named,
                     std::vector<StoredRecording>& adopted) {
    bool held = false;
    auto file = take_unheld(path, held);
    if (!file) return held ? Taken::Held : Taken::LeftAlone;
    const auto kept = read_kept_audio_at(file->get());
    if (!kept) {
        if (kept.error() == KeptAudioFault::NoAudio) {
            // Removed while its lock is held: no writer can be at it.
            print_diagnostic("removed a recording left behind without audio: " + path.string());
            remove_file(path);
            return Taken::Removed;
        }
        print_diagnostic("left a file in the recordings folder as it is, not a recording: " +
                         path.string());
        return Taken::LeftAlone;
    }

    std::string id = path.stem().string();
    fs::path audio = path;
    if (!is_uuid_text(id) || named.ids.contains(id)) {
        id = uuid_text(new_uuid_v4());
        audio = dir / (id + std::string(kAudioExtension));
        if (!rename_no_replace(path, audio)) {
            const std::error_code error(errno, std::system_category());
            print_diagnostic("failed to rename a recording left behind: " + path.string() + ": " +
                             os_error_text(error));
            return Taken::LeftAlone;
        }
        (void)rename_no_replace(recording_record_path(path), recording_record_path(audio));
    }
    named.ids.insert(id);
    const auto record = read_recording_record(audio);
    FinishedRecording finished;
    finished.id = id;
    finished.title = record && !record->title.empty() ? record->title
                                                      : StartRecordingRequest{}.normalized_title();
    finished.audio_path = audio;
    finished.size_bytes = kept->size_bytes;
    finished.held_seconds = kept->duration_seconds;
    finished.started = std::chrono::steady_clock::now();
    std::optional<StartTime> kept_start;
    if (record) kept_start = StartTime::from_text(record->created_at);
    if (kept_start) finished.created_at = *kept_start;
    StoredRecording stored = inbox_entry(finished);
    // Without a record, the time its samples began, known once their length is.
    if (!kept_start) stored.created_at = start_time_of(audio, stored.duration_seconds).text();
    print_diagnostic("recording left behind is back in the inbox: " + stored.id);
    adopted.push_back(std::move(stored));
    return Taken::Adopted;
}

/// Saves the inbox without waiting for a database another process holds busy; once saved, the
/// records of the entries in `saved` go. False when the store was busy: the save is still to do.
bool save_adopted(Inbox& inbox, const std::vector<fs::path>& saved) {
    auto persisted = inbox.save_unless_busy();
    if (!persisted && persisted.error().busy()) return false;
    // A store that cannot be written was said at start-up; the files come back next time.
    if (persisted) {
        for (const fs::path& audio : saved) forget_recording_record(audio);
    }
    return true;
}

/// Takes `candidates` into the inbox and saves it.
Adoption adopt_files(Inbox& inbox, const Recorder& recorder, const fs::path& dir,
                     const std::vector<fs::path>& candidates, std::vector<fs::path> unsaved) {
    Adoption adoption;
    Named named = named_in(inbox, recorder, dir);
    std::vector<StoredRecording> adopted;
    for (const fs::path& path : candidates) {
        const auto id = file_id(path);
        if (!id || named.files.contains(*id)) continue;
        switch (take_left_file(dir, path, named, adopted)) {
            case Taken::Adopted:
                ++adoption.adopted;
                break;
            case Taken::Removed:
                ++adoption.removed;
                break;
            case Taken::Held:
                adoption.held.push_back(path);
                break;
            case Taken::LeftAlone:
                break;
        }
    }
    std::sort(adopted.begin(), adopted.end(), [](const auto& a, const auto& b) {
        return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
    });
    for (const StoredRecording& recording : adopted) unsaved.push_back(recording.audio_path);
    if (!adopted.empty()) inbox.append(std::move(adopted));
    if (!unsaved.empty() && save_adopted(inbox, unsaved)) unsaved.clear();
    adoption.unsaved = std::move(unsaved);
    return adoption;
}

}  // namespace

Adoption adopt_left_recordings(const HelperStore& store, Inbox& inbox, const Recorder& recorder) {
    const auto dir = store.ensure_recordings_dir();
    if (!dir) return {};

    const Named named = named_in(inbox, recorder, *dir);
    std::vector<fs::path> left;
    std::vector<fs::path> records;
    std::error_code error;
    for (auto it = fs::directory_iterator(*dir, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        if (!is_regular_file(*it)) continue;
        const fs::path& path = it->path();
        if (path.extension() == kRecordExtension) {
            records.push_back(path);
        } else if (path.extension() == kAudioExtension) {
            left.push_back(path);
        }
    }
    std::sort(left.begin(), left.end());
    Adoption adoption = adopt_files(inbox, recorder, *dir, left, {});

    // Records of entries already stored, and of files that are gone.
    for (const fs::path& record : records) {
        fs::path audio = record;
        audio.replace_extension(kAudioExtension);
        const auto id = file_id(audio);
        if (!id || named.files.contains(*id)) remove_file(record);
    }
    return adoption;
}

Adoption adopt_what_was_left(const HelperStore& store, Inbox& inbox, const Recorder& recorder,
                             Adoption left) {
    const auto dir = store.ensure_recordings_dir();
    if (!dir) return left;
    Adoption now = adopt_files(inbox, recorder, *dir, left.held, std::move(left.unsaved));
    now.adopted += left.adopted;
    now.removed += left.removed;
    return now;
}

void keep_adopting(std::shared_ptr<const HelperStore> store, std::shared_ptr<Inbox> inbox,
                   std::shared_ptr<const Recorder> recorder, Adoption left) {
    if (!store || (left.held.empty() && left.unsaved.empty())) return;
    try {
        std::thread([store = std::move(store), inbox = std::move(inbox),
                     recorder = std::move(recorder), left = std::move(left)]() mutable {
            while (!left.held.empty() || !left.unsaved.empty()) {
                std::this_thread::sleep_for(kRetryPeriod);
                left = adopt_what_was_left(*store, *inbox, *recorder, std::move(left));
            }
        }).detach();
    } catch (const std::system_error& failure) {
        print_diagnostic(std::string("failed to watch recordings left behind: ") + failure.what());
    }
}
