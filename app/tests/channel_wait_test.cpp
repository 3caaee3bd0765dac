// Coroutines waiting on the bridge's channels: a one-shot reply, the outgoing queue and the async
// mutex. Each wait must resume on the coroutine's own executor, also when it can finish at once,
// and a time limit beside it must fire.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "codex/async_mutex.h"
#include "codex/one_shot.h"
#include "codex/outgoing_queue.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

/// Runs the coroutine on a context of its own until it ends or 10 s have passed; none when it
/// never ended.
template <class T>
std::optional<T> run_bounded(asio::awaitable<T> coroutine) {
    asio::io_context context;
    auto result = asio::co_spawn(context, std::move(coroutine), asio::use_future);
    context.run_for(10s);
    if (result.wait_for(0s) != std::future_status::ready) return std::nullopt;
    return result.get();
}

using Received = std::expected<int, OneShotFailure>;

}  // namespace

TEST(ChannelWait, OneShotReceiveOfAValueAlreadySentResumesAtOnce) {
    auto [sender, receiver] = make_one_shot<int>();
    sender.send(7);
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_bounded(receiver.receive(5s));
    ASSERT_TRUE(outcome) << "the receive never resumed";
    EXPECT_EQ(*outcome, Received(7));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "resumed only by its time limit";
}

TEST(ChannelWait, OneShotReceiveOfAClosedChannelResumesAtOnce) {
    auto [sender, receiver] = make_one_shot<int>();
    {
        auto dropped = std::move(sender);
    }
    auto outcome = run_bounded(receiver.receive(5s));
    ASSERT_TRUE(outcome) << "the receive never resumed";
    EXPECT_EQ(*outcome, Received(std::unexpected(OneShotFailure::closed)));
}

TEST(ChannelWait, OneShotReceiveEndsAtItsTimeLimit) {
    auto [sender, receiver] = make_one_shot<int>();
    const auto started = std::chrono::steady_clock::now();
    auto outcome = run_bounded(receiver.receive(100ms));
    ASSERT_TRUE(outcome) << "the time limit never fired";
    EXPECT_EQ(*outcome, Received(std::unexpected(OneShotFailure::timed_out)));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
}

TEST(ChannelWait, OneShotReceiveOfAValueSentLaterFromAnotherThread) {
    auto [sender, receiver] = make_one_shot<int>();
    std::thread later([&sender] {
        std::this_thread::sleep_for(50ms);
        sender.send(9);
    });
    auto outcome = run_bounded(receiver.receive(5s));
    later.join();
    ASSERT_TRUE(outcome) << "the receive never resumed";
    EXPECT_EQ(*outcome, Received(9));
}

TEST(ChannelWait, OutgoingQueueWaitsAfterAWakeUpThatFoundNothing) {
    // The first message leaves a wake-up behind that the second wait finds at once; that wait
    // must look again and then wait for the message sent later.
    auto [sender, receiver] = make_outgoing_queue();
    auto outcome = run_bounded(
        [](OutgoingSender sender,
           OutgoingReceiver& receiver) -> asio::awaitable<std::vector<std::optional<std::string>>> {
            std::vector<std::optional<std::string>> messages;
            sender.send({{"n", 1}});
            messages.push_back(co_await receiver.next());
            asio::steady_timer later(co_await asio::this_coro::executor, 50ms);
            later.async_wait([sender](boost::system::error_code) { sender.send({{"n", 2}}); });
            messages.push_back(co_await receiver.next());
            co_return messages;
        }(sender, receiver));
    ASSERT_TRUE(outcome) << "the queue's wait never resumed";
    EXPECT_EQ(*outcome, (std::vector<std::optional<std::string>>{R"({"n":1})", R"({"n":2})"}));
}

TEST(ChannelWait, AsyncMutexContendedAcrossThreadsAlwaysResumes) {
    // Released while another thread is about to wait: that wait then finishes at once.
    AsyncMutex mutex;
    asio::thread_pool pool(4);
    long counter = 0;
    constexpr int workers = 4, rounds = 20000;
    std::vector<std::future<void>> done;
    for (int i = 0; i < workers; ++i) {
        done.push_back(asio::co_spawn(
            pool,
            [](AsyncMutex& mutex, long& counter) -> asio::awaitable<void> {
                for (int round = 0; round < rounds; ++round) {
                    auto guard = co_await mutex.lock();
                    ++counter;
                }
            }(mutex, counter),
            asio::use_future));
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool all_done = true;
    for (auto& worker : done)
        all_done = all_done && worker.wait_until(deadline) == std::future_status::ready;
    pool.stop();
    pool.join();
    ASSERT_TRUE(all_done) << "a wait for the lock never resumed";
    EXPECT_EQ(counter, long{workers} * rounds);
}
