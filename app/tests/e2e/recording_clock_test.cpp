// A recording's length through the real program while the machine's wall clock is set forward
// during it: the helper's own measure (used when the capture child reports none) goes by the
// monotonic clock; the start label stays a wall-clock time.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "shell_fixture.h"
#include "shifted_wall_clock.h"
#include "support/desktop_session.h"
#include "support/http_client.h"
#include "support/paired_session.h"
#include "support/private_network.h"
#include "support/test_process.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kHelper = NUVELTA_BIN_DIR "/nuvelta-helper-macos";
const PairedSession kPaired{.token = "clock-test-token"};

const bool kPrivateNetwork = isolate_tests_in_private_network();

std::int64_t epoch_millis_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json record(const std::string& title) {
    auto started =
        http_request("POST", "/recordings/start", kPaired.headers(),
                     json{{"mode", "mixed"}, {"source", "web"}, {"title", title}}.dump());
    if (!started || started->status != 200)
        return json{{"failed", started ? started->body : std::string()}};
    return json::parse(started->body);
}

json stop() {
    auto stopped = http_request("POST", "/recordings/stop", kPaired.headers());
    if (!stopped || stopped->status != 200)
        return json{{"failed", stopped ? stopped->body : std::string()}};
    return json::parse(stopped->body).at("item");
}

TEST(RecordingClock, TheHelpersOwnDurationIgnoresAWallClockSetForward) {
    DesktopSession session;
    kPaired.trust_in(session.root() / "data");
    const ShiftedWallClock wall_clock(session.root());
    std::vector<std::string> overrides{
        // A capture child that measured nothing: the helper's own measure counts.
        R"(NUVELTA_FAKE_CAPTURE_RESULT={"durationSeconds":0,"sizeBytes":44})"};
    for (const auto& [name, value] : wall_clock.environment())
        overrides.push_back(name + "=" + value);
    auto helper = session.start("helper", {kHelper}, overrides);
    ASSERT_TRUE(wait_until([] { return http_request("GET", "/health").has_value(); }, 20s))
        << read_text(session.errors("helper"));

    const json started = record("Standup");
    ASSERT_FALSE(started.contains("failed")) << started;
    std::this_thread::sleep_for(1s);
    wall_clock.set("+1h");
    std::this_thread::sleep_for(2s);
    const json item = stop();
    ASSERT_FALSE(item.contains("failed")) << item;
    EXPECT_GE(item.at("durationSeconds").get<int>(), 3);
    EXPECT_LT(item.at("durationSeconds").get<int>(), 60) << "not the hour the wall clock moved";
    EXPECT_EQ(item.at("createdAt"), started.at("startedAt"));

    // The start label is the wall clock's: the next one is an hour ahead.
    const json later = record("Retro");
    ASSERT_FALSE(later.contains("failed")) << later;
    EXPECT_GT(std::stoll(later.at("startedAt").get<std::string>()) - epoch_millis_now(), 3'500'000);
    EXPECT_GE(stop().at("durationSeconds").get<int>(), 1);

    ASSERT_EQ(::kill(helper->pid(), SIGTERM), 0);
    EXPECT_EQ(helper->wait(20s), 0) << read_text(session.errors("helper"));
}

}  // namespace
