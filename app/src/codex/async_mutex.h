#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

/// A first-come, first-served lock for coroutines on any executor, built from a channel with one
/// slot: taking the lock fills the slot (waiting while it is full), releasing it empties the slot.
/// Waiting for it suspends the coroutine and holds no thread. Hold it only for short work that
/// never waits: no timer, socket, child process or reply is awaited while it is held.
class AsyncMutex {
  public:
    /// Releases the lock when dropped.
    class Guard {
      public:
        explicit Guard(AsyncMutex& mutex) : mutex_(&mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_) mutex_->unlock();
        }

      private:
        AsyncMutex* mutex_;
    };

    AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    /// Waits until the lock is free and takes it; the coroutine resumes on its own executor.
    boost::asio::awaitable<Guard> lock();

  private:
    void unlock();

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};
