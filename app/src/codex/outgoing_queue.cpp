/*
 * Carries JSON messages from sending threads to one writer coroutine. A mutex guards the deque and
 * the two end flags, and a one-slot channel serves only as a wake-up that carries no data. send
 * appends and then signals; next takes from the deque and waits on the channel only when it finds
 * nothing, so the deque and flags, not the signal, decide what happens.
 */
#include "codex/outgoing_queue.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <mutex>

#include "codex/channel_executor.h"
#include "codex/codex_json.h"

struct OutgoingQueueCore {
    OutgoingQueueCore() : wake_up(channel_io_executor(), 1) {}

    // Tells a waiting receiver to look again; a full slot already says so.
    void signal() { wake_up.try_send(boost::system::error_code{}); }

    std::mutex mutex;
    std::deque<std::string> messages;
    bool senders_gone = false;
    bool receiver_gone = false;
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_up;
};

struct OutgoingSender::Token {
    explicit Token(std::shared_ptr<OutgoingQueueCore> core) : core(std::move(core)) {}
    ~Token() {
        {
            std::lock_guard lock(core->mutex);
            core->senders_gone = true;
        }
        // The flag is set first, because a receiver woken by the close looks at it again to learn
        // that the queue has ended.
        core->wake_up.close();
    }
    std::shared_ptr<OutgoingQueueCore> core;
};

OutgoingSender::OutgoingSender(std::shared_ptr<OutgoingQueueCore> core)
    : token_(std::make_shared<Token>(std::move(core))) {}

bool OutgoingSender::send(nlohmann::json message) const {
    auto& core = *token_->core;
    std::string text = to_compact_json(message);
    {
        std::lock_guard lock(core.mutex);
        if (core.receiver_gone) return false;
        core.messages.push_back(std::move(text));
    }
    core.signal();
    return true;
}

OutgoingReceiver::~OutgoingReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    core_->messages.clear();
}

bool OutgoingReceiver::ready() const {
    std::lock_guard lock(core_->mutex);
    return !core_->messages.empty();
}

boost::asio::awaitable<std::optional<std::string>> OutgoingReceiver::next() {
    for (;;) {
        {
            std::lock_guard lock(core_->mutex);
            if (!core_->messages.empty()) {
                auto message = std::move(core_->messages.front());
                core_->messages.pop_front();
                co_return std::optional(std::move(message));
            }
            // Tested only once the deque is empty, so messages queued before the last sender went
            // are still delivered.
            if (core_->senders_gone) co_return std::nullopt;
        }
        // A signal sent after the lock was released stays in the slot, so this wait then ends at
        // once. A leftover signal just causes one more look.
        co_await core_->wake_up.async_receive(
            channel_wait(co_await boost::asio::this_coro::executor));
    }
}

std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue() {
    auto core = std::make_shared<OutgoingQueueCore>();
    return {OutgoingSender(core), OutgoingReceiver(core)};
}
