#include "codex_service/async_mutex.h"

#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

// The channel's own executor is never used: each waiting coroutine resumes on its own.
AsyncMutex::AsyncMutex() : slot_(boost::asio::system_executor{}, 1) {}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(*this);
}

void AsyncMutex::unlock() {
    slot_.try_receive([](boost::system::error_code) {});
}
