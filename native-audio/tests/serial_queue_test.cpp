/*
 * Checks the order and timing of blocks on a SerialQueue and the schedule of the RepeatingTimer
 * attached to it. Blocks given with asyncBeforeTick may wait for a timer's next tick, so the tests
 * pair them with a timer that is due soon, far away or cancelled. Blocks report back through a
 * Journal or a promise, and the waits on promises are limited to 5 seconds so that a lost block
 * fails the test instead of hanging it.
 */
#include "platform/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

/// What ran on the queue, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;

    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

}  // namespace

TEST(SerialQueueTest, RunsBothKindsOfBlocksInTheOrderGivenAndAllQueuedOnesBeforeItEnds) {
    Journal journal;
    {
        // The inner scope ends the timer first and then the queue, while the journal outlives
        // both, so block "e" can still write to it during the queue's destruction.
        SerialQueue queue("com.nuvelta.helper.audio.test");
        RepeatingTimer timer(queue, 1h);  // active, never due: blocks before a tick may wait
        timer.activate();
        queue.async([&] { journal.add("a"); });
        queue.asyncBeforeTick([&] { journal.add("b"); });
        queue.async([&] { journal.add("c"); });
        queue.asyncBeforeTick([&] { journal.add("d"); });
        bool onQueue = false;
        // sync returns only after its block has run behind the four earlier ones, so onQueue and
        // the journal can be checked right away, although the tick is an hour off.
        queue.sync([&] { onQueue = queue.isCurrent(); });
        EXPECT_TRUE(onQueue);
        EXPECT_FALSE(queue.isCurrent());
        EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"a", "b", "c", "d"}));
        queue.asyncBeforeTick([&] { journal.add("e"); });
    }
    EXPECT_EQ(journal.snapshot().back(), "e");
}

TEST(SerialQueueTest, ABlockForTheTickRunsBeforeTheTickOrOnceTheTimerIsCancelled) {
    SerialQueue queue("com.nuvelta.helper.audio.test");
    Journal journal;
    std::promise<void> ticked;
    std::atomic<int> ticks{0};
    RepeatingTimer timer(queue, 20ms);
    timer.setHandler([&] {
        journal.add("tick");
        // Only the first tick may fulfil the promise, since a second set_value would throw.
        if (ticks.fetch_add(1) == 0) ticked.set_value();
    });
    timer.activate();
    queue.asyncBeforeTick([&] { journal.add("block"); });
    ASSERT_EQ(ticked.get_future().wait_for(5s), std::future_status::ready);
    timer.cancel();
    EXPECT_EQ(journal.snapshot().front(), "block");

    // Without an active timer nothing would ever run it but an ordinary wake-up.
    std::promise<void> ran;
    queue.asyncBeforeTick([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueueTest, ABlockWaitingForATickRunsWhenTheOnlyTimerIsCancelled) {
    SerialQueue queue("com.nuvelta.helper.audio.test");
    RepeatingTimer timer(queue, 1h);
    timer.activate();
    queue.sync([] {});  // the thread sleeps until the far tick
    std::promise<void> ran;
    queue.asyncBeforeTick([&] { ran.set_value(); });
    // The tick is an hour away, so only the cancellation can release the block within the 5
    // seconds.
    timer.cancel();
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(RepeatingTimerTest, ATickComesEveryIntervalAndALateOneIsNotMadeUp) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point due{1000ms};
    struct Case {
        const char* what;
        std::chrono::milliseconds ranAt;  // after `due`
        std::chrono::milliseconds next;   // after `due`
    };
    // The next due time is the first multiple of the period after `due` that lies strictly later
    // than the run: 67 ms gives 80 ms, while a run at exactly 80 ms gives 100 ms.
    const Case cases[] = {
        {"on time", 0ms, 20ms},
        {"late by less than a period", 13ms, 20ms},
        {"late by exactly a period", 20ms, 40ms},
        {"late by several periods", 67ms, 80ms},
        {"late by several periods, to the tick", 80ms, 100ms},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RepeatingTimer::nextDue(due, 20ms, due + c.ranAt), due + c.next) << c.what;
}
