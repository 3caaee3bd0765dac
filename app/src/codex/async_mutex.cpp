#include "codex/async_mutex.h"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "codex/channel_executor.h"

AsyncMutex::AsyncMutex() : slot_(channel_io_executor(), 1) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    // A free lock is taken at once, without a trip through the scheduler; a held one is queued
    // for, first come first served (a released slot is refilled by the first waiter at once).
    if (!slot_.try_send(boost::system::error_code{})) {
        const auto [error] = co_await slot_.async_send(
            boost::system::error_code{}, channel_wait(co_await boost::asio::this_coro::executor));
        if (error) throw boost::system::system_error(error);
    }
    co_return Guard(*this);
}

void AsyncMutex::unlock() {
    slot_.try_receive([](boost::system::error_code) {});
}
