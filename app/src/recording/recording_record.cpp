/*
 * Keeps a small JSON record beside each audio file and reads it back. All the functions derive the
 * record's path from the audio path, so callers pass only the latter. Writing and removing are
 * best effort and never fail the caller, while reading treats a damaged record like a missing one.
 */
#include "recording/recording_record.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "diagnostics.h"
#include "private_files.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordExtension = ".json";

void remove_file(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string, which the parser then rejects.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

fs::path recording_record_path(const fs::path& audio_path) {
    fs::path record = audio_path;
    // Only the last extension is swapped: "a.b.wav" gives "a.b.json".
    record.replace_extension(kRecordExtension);
    return record;
}

void keep_recording_record(const fs::path& audio_path, const RecordingRecord& kept) {
    const nlohmann::ordered_json record{{"id", kept.id},
                                        {"title", kept.title},
                                        {"source", kept.source},
                                        {"createdAt", kept.created_at}};
    const fs::path path = recording_record_path(audio_path);
    // The write below appends, and two objects in one file would no longer parse.
    remove_file(path);  // one a failed start left behind
    // Invalid UTF-8 in a title is replaced; the default handler would throw.
    auto written = append_to_private_file(
        path, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (!written)
        print_diagnostic("failed to keep the recording's record: " + written.error().text());
}

std::optional<RecordingRecord> read_recording_record(const fs::path& audio_path) {
    const std::string text = read_whole_file(recording_record_path(audio_path));
    // With exceptions off, bad text gives a discarded value, which is not an object.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    // A missing or non-string field becomes an empty string, so a returned record may have blanks.
    const auto field = [&json](const char* name) {
        const auto found = json.find(name);
        return found != json.end() && found->is_string() ? found->get<std::string>()
                                                         : std::string();
    };
    return RecordingRecord{field("id"), field("title"), field("source"), field("createdAt")};
}

void forget_recording_record(const fs::path& audio_path) {
    (void)::unlink(recording_record_path(audio_path).c_str());
}
