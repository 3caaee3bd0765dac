// Quitting the real program while it records: a signal from a service manager or a logout ends
// the helper, and the recording in progress is in the inbox, with its audio, at the next start.
// The helper runs under a virtual X display and a private D-Bus session, with the capture
// program's synthetic build as its capture child.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "inbox/store.h"
#include "shell_fixture.h"
#include "support/desktop_session.h"
#include "support/http_client.h"
#include "support/private_network.h"
#include "support/test_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kHelper = NUVELTA_BIN_DIR "/nuvelta-helper-macos";
constexpr const char* kOrigin = "http://localhost:5177";
constexpr const char* kToken = "quit-test-token";
constexpr const char* kSession = "tab-1";

const bool kPrivateNetwork = isolate_tests_in_private_network();

const std::vector<std::pair<std::string, std::string>> kPaired{
    {"Origin", kOrigin},
    {"x-nuvelta-helper-token", kToken},
    {"x-nuvelta-helper-session", kSession},
    {"Content-Type", "application/json"}};

struct QuitCase {
    const char* name;
    int signal;
    bool whole_group;  // a logout signals every process of the session, the capture child too
};

void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }

std::uint32_t little_u32(const std::string& bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return std::uint32_t(std::uint8_t(bytes.at(at + i))); };
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

class QuitWhileRecording : public ::testing::TestWithParam<QuitCase> {
  protected:
    void SetUp() override {
        // A browser session paired earlier: its token is already in the store.
        auto store = HelperStore::open_at(session_.root() / "data" / "helper.db");
        ASSERT_TRUE(store) << store.error().text();
        const std::vector<PairingToken> trusted{{kToken, kOrigin, std::string(kSession)}};
        ASSERT_TRUE(store->save_trusted_sessions(trusted));
    }

    std::unique_ptr<TestProcess> start_helper(const std::string& name) {
        auto helper = session_.start(name, {kHelper},
                                     {"NUVELTA_HELPER_AUDIO_BIN=" NUVELTA_SYNTHETIC_AUDIO_BIN});
        const bool serving = wait_until([] { return http_request("GET", "/health").has_value(); },
                                        std::chrono::seconds(20));
        EXPECT_TRUE(serving) << read_text(session_.errors(name));
        return helper;
    }

    DesktopSession session_;
};

TEST_P(QuitWhileRecording, TheRecordingIsPendingWithItsAudioAtTheNextStart) {
    const QuitCase& c = GetParam();
    auto helper = start_helper("helper");
    auto started = http_request("POST", "/recordings/start", kPaired,
                                R"({"mode":"mixed","source":"web","title":"Standup"})");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    const std::string id = json::parse(started->body).at("recordingId");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    if (c.whole_group) {
        helper->kill_group(c.signal);
    } else {
        ASSERT_EQ(::kill(helper->pid(), c.signal), 0);
    }
    EXPECT_EQ(helper->wait(std::chrono::seconds(20)), 0) << read_text(session_.errors("helper"));

    auto again = start_helper("again");
    auto pending = http_request("GET", "/recordings/pending", kPaired);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->status, 200) << pending->body;
    const json items = json::parse(pending->body).at("items");
    ASSERT_EQ(items.size(), 1u) << pending->body << "\n" << read_text(session_.errors("helper"));
    const json& item = items.at(0);
    EXPECT_EQ(item.at("id"), id);
    EXPECT_EQ(item.at("title"), "Standup");
    EXPECT_EQ(item.at("state"), "pending_claim");
    EXPECT_GE(item.at("durationSeconds").get<int>(), 1);

    // The file holds the audio and a header that matches it.
    const fs::path file = session_.root() / "data" / "recordings" / (id + ".wav");
    const std::string wav = read_text(file);
    ASSERT_GT(wav.size(), 44u + 24000u * 4u) << "at least half a second of 48 kHz stereo";
    EXPECT_EQ(item.at("sizeBytes").get<std::size_t>(), wav.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(little_u32(wav, 4), wav.size() - 8);
    EXPECT_EQ(little_u32(wav, 40), wav.size() - 44);

    ASSERT_EQ(::kill(again->pid(), SIGTERM), 0);
    EXPECT_EQ(again->wait(std::chrono::seconds(20)), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitWhileRecording,
                         ::testing::Values(QuitCase{"sigterm_to_the_helper", SIGTERM, false},
                                           QuitCase{"sigint_to_the_session", SIGINT, true},
                                           QuitCase{"sighup_to_the_helper", SIGHUP, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
