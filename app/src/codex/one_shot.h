#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <utility>

#include "codex/channel_executor.h"
#include "os/deadline.h"

/// Why a one-shot wait ended without a value.
enum class OneShotFailure { closed, timed_out };

template <class T>
using OneShotChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, T)>;

/// The sending end of a one-shot channel: sends at most one value, never waits. Dropping it
/// without sending closes the channel, which the receiver sees as `OneShotFailure::closed`.
template <class T>
class OneShotSender {
  public:
    explicit OneShotSender(std::shared_ptr<OneShotChannel<T>> channel)
        : channel_(std::move(channel)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~OneShotSender() { close(); }

    /// Hands the value over; a receiver that is gone is ignored.
    void send(T value) {
        if (!channel_) return;
        channel_->try_send(boost::system::error_code{}, std::move(value));
        channel_.reset();
    }

  private:
    void close() {
        if (channel_) channel_->close();
        channel_.reset();
    }

    std::shared_ptr<OneShotChannel<T>> channel_;
};

/// The receiving end: waits for the one value, for the channel's close, or for a time limit.
template <class T>
class OneShotReceiver {
  public:
    explicit OneShotReceiver(std::shared_ptr<OneShotChannel<T>> channel)
        : channel_(std::move(channel)) {}

    boost::asio::awaitable<std::expected<T, OneShotFailure>> receive(
        std::chrono::steady_clock::duration limit) {
        const auto executor = co_await boost::asio::this_coro::executor;
        Deadline deadline(executor, std::chrono::steady_clock::now() + limit,
                          [channel = channel_.get()] { channel->cancel(); });
        auto [error, value] = co_await channel_->async_receive(channel_wait(executor));
        if (!error) co_return std::move(value);
        if (deadline.expired()) co_return std::unexpected(OneShotFailure::timed_out);
        co_return std::unexpected(OneShotFailure::closed);
    }

  private:
    std::shared_ptr<OneShotChannel<T>> channel_;
};

/// A new one-shot channel; its receiver resumes on the executor of the coroutine that waits.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
    auto channel = std::make_shared<OneShotChannel<T>>(channel_io_executor(), 1);
    return {OneShotSender<T>(channel), OneShotReceiver<T>(channel)};
}
