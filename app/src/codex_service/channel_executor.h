#pragma once

#include <boost/asio/any_io_executor.hpp>

/// The I/O executor of the bridge's channels. A waiting coroutine always resumes on its own
/// executor; this one only owns the channels' bookkeeping, on a context that is never run and
/// never shut down, so that a channel may be used or dropped at any time, also while the run
/// time's contexts are being torn down.
boost::asio::any_io_executor channel_io_executor();
