#include "codex/channel_executor.h"

#include <boost/asio/io_context.hpp>

boost::asio::any_io_executor channel_io_executor() {
    // Deliberately never destroyed: channels may outlive every other context of the program.
    static auto* const context = new boost::asio::io_context(1);
    return context->get_executor();
}
