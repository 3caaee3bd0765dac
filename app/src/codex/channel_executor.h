#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/version.hpp>
#if BOOST_ASIO_VERSION >= 102800
#include <boost/asio/bind_immediate_executor.hpp>
#endif

/// The I/O executor of the bridge's channels. A waiting coroutine always resumes on its own
/// executor; this one only owns the channels' bookkeeping, on a context that is never run and
/// never shut down, so that a channel may be used or dropped at any time, also while the run
/// time's contexts are being torn down.
boost::asio::any_io_executor channel_io_executor();

/// The completion token for a coroutine's wait on one of the bridge's channels: the wait gives
/// its outcome as a tuple, the error first, and the coroutine resumes on `executor` (its own),
/// always through a post, never inside the channel's call.
///
/// A channel operation that can finish at once completes on an executor chosen for immediate
/// completions; unless the handler names one, that is the channel's own executor, which is never
/// run, so the coroutine would never resume and a time limit beside the wait would never fire.
/// The one named here is the coroutine's, never blocking: the channel completes an immediate
/// operation while it still holds its lock, so running the coroutine there and then could call
/// back into the locked channel. Asio before 1.28 always posts a channel's completion to the
/// handler's own executor, which is the same.
inline auto channel_wait(const boost::asio::any_io_executor& executor) {
#if BOOST_ASIO_VERSION >= 102800
    return boost::asio::bind_immediate_executor(
        boost::asio::require(executor, boost::asio::execution::blocking.never),
        boost::asio::as_tuple(boost::asio::use_awaitable));
#else
    (void)executor;
    return boost::asio::as_tuple(boost::asio::use_awaitable);
#endif
}
