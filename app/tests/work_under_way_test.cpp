/*
 * Checks how starts and stops are counted and waited for. Each `begin_start` or `begin_stop` hands
 * out a `Count` that stands for one piece of work until it is destroyed, and `close` and
 * `wait_for_stops` block until their kind of work has ended or a deadline passes. Closing refuses
 * new starts but still lets stops be counted.
 */
#include "recording/work_under_way.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WorkUnderWay, OnceClosingNoStartBeginsWhileAStopStillCounts) {
    WorkUnderWay work;
    auto start = work.begin_start();
    ASSERT_TRUE(start);
    EXPECT_FALSE(work.view().closing());
    // A deadline already past: the start under way is not waited for.
    work.close(Clock::now());
    EXPECT_TRUE(work.view().closing());
    EXPECT_FALSE(work.begin_start());
    {
        const auto stop = work.begin_stop();
        EXPECT_EQ(work.view().stops(), 1u);
    }
    EXPECT_EQ(work.view().stops(), 0u);
}

// Closing waits for the starts under way, and the wait for stops for the stops, until the last
// of them ends.
TEST(WorkUnderWay, TheWaitsEndWhenTheLastOfTheirWorkEnds) {
    struct Case {
        const char* name;
        std::function<std::optional<WorkUnderWay::Count>(WorkUnderWay&)> begin;
        std::function<void(WorkUnderWay&, Clock::time_point)> wait;
    };
    const Case cases[] = {
        {"starts", [](WorkUnderWay& w) { return w.begin_start(); },
         [](WorkUnderWay& w, Clock::time_point deadline) { w.close(deadline); }},
        {"stops", [](WorkUnderWay& w) { return std::optional(w.begin_stop()); },
         [](WorkUnderWay& w, Clock::time_point deadline) { w.wait_for_stops(deadline); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkUnderWay work;
        auto first = c.begin(work);
        auto second = c.begin(work);
        ASSERT_TRUE(first && second);
        // The 60 s deadline lies well beyond the checks below, about 30.4 s at most, so becoming
        // ready means the work ended and not that time ran out.
        auto waited = std::async(std::launch::async, [&] { c.wait(work, Clock::now() + 60s); });
        EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
        // Ending one of two must not end the wait.
        first.reset();
        EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
        second.reset();
        EXPECT_EQ(waited.wait_for(30s), std::future_status::ready);
    }
}

}  // namespace
