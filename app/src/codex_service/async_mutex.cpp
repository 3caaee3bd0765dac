/*
 * A coroutine mutex built on a one-slot channel: lock() fills the slot, suspending while it is
 * full, and unlock() empties it again.
 */
#include "codex_service/async_mutex.h"

#include "codex_service/channel_executor.h"

#include <boost/asio/use_awaitable.hpp>

AsyncMutex::AsyncMutex() : slot_(channel_io_executor(), 1) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(*this);
}

void AsyncMutex::unlock() {
    slot_.try_receive([](boost::system::error_code) {});
}
