/*
 * Checks that a Deadline runs its action once when its limit passes, and not after it is cleared
 * or destroyed. Most cases go through read_with, which starts a coroutine on the runtime that
 * blocks in a loopback read, and ended, which waits for its result on the test thread. Each case
 * passes in only the calls that set the limit, so the returned CutRead shows what those calls led
 * to.
 */
#include "os/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "os/runtime.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

/// What happened to one read on a connection whose peer sends nothing.
struct CutRead {
    bool failed = false;
    bool expired = false;
    int actions = 0;
};

class DeadlineTest : public ::testing::Test {
  protected:
    /// One read of a byte that never comes, under `set_limit`'s limit; the action closes the
    /// socket.
    template <class SetLimit>
    std::future<CutRead> read_with(SetLimit set_limit) {
        return asio::co_spawn(
            runtime_.next_context(),
            [set_limit]() -> asio::awaitable<CutRead> {
                auto executor = co_await asio::this_coro::executor;
                // Port 0 lets the system pick a free port, which the client then reads from
                // local_endpoint(). The listening socket queues the connection, so the connect can
                // finish before the accept is called.
                tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
                tcp::socket client(executor);
                co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
                // Has to stay open until the read ends: closing it would end the read with
                // end-of-file, without the deadline.
                tcp::socket silent = co_await acceptor.async_accept(asio::use_awaitable);
                CutRead outcome;
                // Declared after outcome and client, which its action uses by reference, so it is
                // destroyed before them.
                Deadline deadline(executor, [&] {
                    ++outcome.actions;
                    boost::system::error_code ignored;
                    // Closing the socket cancels the pending read, which then completes with an
                    // error.
                    client.close(ignored);
                });
                set_limit(deadline);
                char byte = 0;
                // as_tuple hands the error back as a value; a throw here would skip filling in the
                // outcome.
                auto [error, read] = co_await asio::async_read(client, asio::buffer(&byte, 1),
                                                               asio::as_tuple(asio::use_awaitable));
                outcome.failed = static_cast<bool>(error);
                outcome.expired = deadline.expired();
                co_return outcome;
            },
            asio::use_future);
    }

    /// The read's outcome; a read still waiting after a minute is not one the deadline ended.
    static CutRead ended(std::future<CutRead> read) {
        if (read.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the read was not ended";
            return {};
        }
        // Rethrows whatever the coroutine threw, such as a failed connect.
        return read.get();
    }

    AsyncRuntime runtime_{2, 1};
};

TEST_F(DeadlineTest, ALimitThatPassesEndsTheWaitOnce) {
    const auto outcome = ended(read_with([](Deadline& deadline) { deadline.expires_after(20ms); }));
    EXPECT_TRUE(outcome.failed);
    EXPECT_TRUE(outcome.expired);
    EXPECT_EQ(outcome.actions, 1);
}

TEST_F(DeadlineTest, AnEarlierLimitReplacesALaterOne) {
    // Were the timer left at the first limit, the read would wait an hour.
    const auto outcome = ended(read_with([](Deadline& deadline) {
        deadline.expires_after(std::chrono::hours(1));
        deadline.expires_after(20ms);
    }));
    EXPECT_TRUE(outcome.expired);
    EXPECT_EQ(outcome.actions, 1);
}

TEST_F(DeadlineTest, ALaterLimitIsKeptAfterTheEarlierOnePasses) {
    // Taken before the limit is set, so set-up time can only lengthen the measured span; ending at
    // the 20 ms limit would normally fall short of 300 ms.
    const auto started = std::chrono::steady_clock::now();
    const auto outcome = ended(read_with([](Deadline& deadline) {
        deadline.expires_after(20ms);
        deadline.expires_after(300ms);
    }));
    EXPECT_TRUE(outcome.expired);
    EXPECT_EQ(outcome.actions, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST_F(DeadlineTest, NoActionOnceTheLimitIsClearedOrTheDeadlineIsGone) {
    std::atomic<int> actions = 0;
    asio::co_spawn(
        runtime_.next_context(),
        [&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            Deadline cleared(executor, std::chrono::steady_clock::now() + 10ms, [&] { ++actions; });
            cleared.clear();
            {
                Deadline gone(executor, std::chrono::steady_clock::now() + 10ms,
                              [&] { ++actions; });
            }
            // Suspends well past both 10 ms limits, leaving the context free to run an action that
            // was still pending.
            asio::steady_timer past(executor, 100ms);
            co_await past.async_wait(asio::use_awaitable);
            EXPECT_FALSE(cleared.expired());
        },
        asio::use_future)
        .get();
    EXPECT_EQ(actions, 0);
}

}  // namespace
