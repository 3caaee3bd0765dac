#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

/// A time limit on what a coroutine waits for. When the limit passes while it is set, the action
/// given at construction runs once, on the executor given there: it ends the wait (closes or
/// cancels the socket, cancels the channel) and the coroutine goes on with the wait's failure,
/// telling a limit that passed by `expired()`. The action never runs once the deadline is gone,
/// so it may refer to what the coroutine's frame holds, declared before the deadline.
///
/// The limit may be moved while it is set: a later one costs no timer operation (the timer goes
/// off early and is set again), so a connection that moves its limit for every request pays one
/// timer operation per limit.
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    /// No limit until one is set.
    Deadline(boost::asio::any_io_executor executor, std::function<void()> on_expiry);
    Deadline(boost::asio::any_io_executor executor, Clock::time_point at,
             std::function<void()> on_expiry);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void expires_at(Clock::time_point at);
    void expires_after(Clock::duration limit) { expires_at(Clock::now() + limit); }
    /// No limit from now on, until one is set again.
    void clear() { expires_at(Clock::time_point::max()); }
    /// Whether a limit passed and its action ran.
    bool expired() const;

  private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);
    static void fired(const std::shared_ptr<State>& state, std::uint64_t generation,
                      const boost::system::error_code& error);

    std::shared_ptr<State> state_;
};
