#include "os/deadline.h"

#include <boost/asio/steady_timer.hpp>
#include <mutex>

namespace asio = boost::asio;

/// Shared by the deadline and its timer's handler, which may run after the deadline is gone.
struct Deadline::State {
    State(asio::any_io_executor executor, std::function<void()> action)
        : timer(std::move(executor)), on_expiry(std::move(action)) {}

    std::mutex mutex;  // held for each step of the deadline and of the handler, and the action
    asio::steady_timer timer;
    std::function<void()> on_expiry;  // empty once the deadline is gone
    Clock::time_point at = Clock::time_point::max();
    bool armed = false;            // a wait of the timer is under way
    std::uint64_t generation = 0;  // of the wait under way: a wait set aside ends silently
    bool expired = false;
};

void Deadline::fired(const std::shared_ptr<State>& state, std::uint64_t generation,
                     const boost::system::error_code& error) {
    std::lock_guard lock(state->mutex);
    if (generation != state->generation) return;
    state->armed = false;
    if (error || !state->on_expiry || state->at == Clock::time_point::max()) return;
    if (Clock::now() < state->at) {
        arm(state);  // the limit was moved while the timer ran
        return;
    }
    state->expired = true;
    state->on_expiry();
}

void Deadline::arm(const std::shared_ptr<State>& state) {
    state->armed = true;
    const auto generation = ++state->generation;
    state->timer.expires_at(state->at);
    state->timer.async_wait([state, generation](const boost::system::error_code& error) {
        fired(state, generation, error);
    });
}

Deadline::Deadline(asio::any_io_executor executor, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_expiry))) {}

Deadline::Deadline(asio::any_io_executor executor, Clock::time_point at,
                   std::function<void()> on_expiry)
    : Deadline(std::move(executor), std::move(on_expiry)) {
    expires_at(at);
}

Deadline::~Deadline() {
    std::lock_guard lock(state_->mutex);
    state_->on_expiry = nullptr;
    state_->timer.cancel();
}

void Deadline::expires_at(Clock::time_point at) {
    std::lock_guard lock(state_->mutex);
    state_->at = at;
    state_->expired = false;
    if (at == Clock::time_point::max()) return;
    // A timer set for a later time is set again for this one; one set earlier goes off first and
    // is set again from its handler.
    if (!state_->armed || at < state_->timer.expiry()) arm(state_);
}

bool Deadline::expired() const {
    std::lock_guard lock(state_->mutex);
    return state_->expired;
}
