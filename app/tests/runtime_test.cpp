/*
 * Exercises the hop that run_blocking makes from a coroutine to a pool thread and back, and the
 * teardown of AsyncRuntime. Where a coroutine is spawned with use_future, the test thread waits in
 * get() for its result or its exception. That wait also keeps the runtime and the locals captured
 * by reference alive until the coroutine is done. The last test instead destroys the runtime while
 * an accept is still pending.
 */
#include "os/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <memory>
#include <string>
#include <thread>

TEST(AsyncRuntime, RunBlockingResumesOnTheCallersThreadWithTheResult) {
    AsyncRuntime runtime(1, 2);
    auto& context = runtime.next_context();
    auto result = boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<std::pair<bool, int>> {
            const auto caller = std::this_thread::get_id();
            std::thread::id worker;
            // The pool thread writes worker and the coroutine reads it after the co_await, once
            // the lambda has finished, so the plain variable needs no lock.
            int value = co_await run_blocking(runtime.blocking_pool(), [&] {
                worker = std::this_thread::get_id();
                return 42;
            });
            co_return std::pair{worker != caller && std::this_thread::get_id() == caller, value};
        },
        boost::asio::use_future);
    auto [hopped_and_came_back, value] = result.get();
    EXPECT_TRUE(hopped_and_came_back);
    EXPECT_EQ(value, 42);
}

TEST(AsyncRuntime, RunBlockingRethrowsInTheCaller) {
    AsyncRuntime runtime(1, 1);
    auto result = boost::asio::co_spawn(
        runtime.next_context(),
        [&]() -> boost::asio::awaitable<void> {
            co_await run_blocking(runtime.blocking_pool(),
                                  []() -> int { throw std::runtime_error("boom"); });
        },
        boost::asio::use_future);
    // The exception travels twice: from the pool thread into the co_await, then out of the
    // coroutine through the future.
    EXPECT_THROW(result.get(), std::runtime_error);
}

// Guards the named-lambda rule of run_blocking: work that owns heap memory survives the hop.
TEST(AsyncRuntime, RunBlockingKeepsWorkThatOwnsHeapMemory) {
    AsyncRuntime runtime(2, 2);
    auto result = boost::asio::co_spawn(
        runtime.next_context(),
        [&]() -> boost::asio::awaitable<std::string> {
            std::string total;
            for (int i = 0; i < 100; ++i) {
                // 64 characters exceed the small-string buffer of the common standard libraries,
                // so the lambdas below own heap blocks. The letter cycles: i = 27 gives a string
                // of 'b'.
                std::string owned(64, static_cast<char>('a' + i % 26));
                auto touch = [owned] { (void)owned.size(); };
                co_await run_blocking(runtime.blocking_pool(), touch);
                auto first = [owned] { return owned.substr(0, 1); };
                total += co_await run_blocking(runtime.blocking_pool(), first);
            }
            co_return total;
        },
        boost::asio::use_future);
    EXPECT_EQ(result.get().size(), 100u);
}

// A connection accepted on one worker is handed to another; at the end the run time goes with
// such an accept still waiting, whatever the order its workers are torn down in.
TEST(AsyncRuntime, GoesWithAnAcceptStillWaitingForAnotherWorker) {
    // Held by pointer so that the reset below ends the runtime while the promise captured by the
    // coroutine is still in scope.
    auto runtime = std::make_unique<AsyncRuntime>(2, 1);
    auto& sockets = runtime->next_context();
    auto& listener = runtime->next_context();
    std::promise<void> waiting;
    boost::asio::co_spawn(
        listener,
        [&]() -> boost::asio::awaitable<void> {
            boost::asio::ip::tcp::acceptor acceptor(
                listener, {boost::asio::ip::make_address("127.0.0.1"), 0});
            // Runs once the accept below waits.
            boost::asio::post(listener, [&] { waiting.set_value(); });
            (void)co_await acceptor.async_accept(sockets.get_executor(),
                                                 boost::asio::as_tuple(boost::asio::use_awaitable));
        },
        boost::asio::detached);
    // Without this wait the runtime could go before the accept is pending, and the case under test
    // would not arise.
    waiting.get_future().wait();
    runtime.reset();
}
