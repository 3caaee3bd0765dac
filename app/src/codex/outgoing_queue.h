#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

struct OutgoingQueueCore;

/// The sending end of a connection's unbounded queue of JSON messages. Copies share one end; the
/// queue closes for the receiver once the last copy is dropped. Sending never waits. A message is
/// written out as compact JSON by the sender, on its own thread, so that the connection's writer
/// only sends.
class OutgoingSender {
  public:
    explicit OutgoingSender(std::shared_ptr<OutgoingQueueCore> core);

    /// Queues the message; false when the receiving end is gone (the writer has ended).
    bool send(nlohmann::json message) const;
    /// Whether this and `other` are copies of the same sending end.
    bool same_queue(const OutgoingSender& other) const { return token_ == other.token_; }

  private:
    struct Token;
    std::shared_ptr<Token> token_;
};

/// The receiving end, held by the connection's writer. Dropping it makes every later send fail.
class OutgoingReceiver {
  public:
    explicit OutgoingReceiver(std::shared_ptr<OutgoingQueueCore> core) : core_(std::move(core)) {}
    OutgoingReceiver(OutgoingReceiver&&) noexcept = default;
    OutgoingReceiver& operator=(OutgoingReceiver&&) = delete;
    ~OutgoingReceiver();

    /// The next message as compact JSON text, waiting while the queue is empty; none once it is
    /// closed and empty.
    boost::asio::awaitable<std::optional<std::string>> next();
    /// Whether a message is queued right now.
    bool ready() const;

  private:
    std::shared_ptr<OutgoingQueueCore> core_;
};

/// A new queue; its receiver resumes on the executor of the coroutine that waits.
std::pair<OutgoingSender, OutgoingReceiver> make_outgoing_queue();
