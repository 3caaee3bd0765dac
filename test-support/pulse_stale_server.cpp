/*
 * Relays between clients and a real server so that each connection keeps seeing the default sink
 * of its first server-info answer, and withholds subscription events. Each client has its own
 * thread running pass, where a FrameReader per direction cuts the bytes into whole frames. Tags of
 * server-info requests are remembered on the way out, and a reply with such a tag has its default
 * sink replaced on the way back. Tags and sink are local to the connection, so a new client starts
 * from the current default. The threads share the stop pipe, which ends them, and the counters.
 */
#include "pulse_stale_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "pulse_socket.h"

namespace {

// The native protocol's frame: a descriptor of five big-endian 32-bit words (payload length,
// channel, two offset words, flags), then the payload. Commands go on channel 0xffffffff, their
// payload a tag list: the command number and the request's tag as 'L' tagged 32-bit words, then
// the command's values, each after its type letter.
constexpr std::size_t kDescriptorBytes = 20;
constexpr std::uint32_t kCommandChannel = 0xffffffff;
constexpr std::uint32_t kReplyCommand = 2;
constexpr std::uint32_t kGetServerInfoCommand = 20;
constexpr std::uint32_t kSubscribeEventCommand = 66;
// A server-info answer: server name, version, user name, host name, sample spec, default sink.
constexpr int kValuesBeforeDefaultSink = 5;

using Bytes = std::vector<std::uint8_t>;

// Copies the word because it may be unaligned, as the one at payload offset 1 is.
std::uint32_t wordAt(const std::uint8_t* bytes) {
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return ntohl(word);
}

void putWord(std::uint8_t* bytes, std::uint32_t word) {
    word = htonl(word);
    std::memcpy(bytes, &word, sizeof word);
}

/// Where the tagged value at `at` of `payload` ends, if it is whole and of a type known here.
std::optional<std::size_t> valueEnd(const Bytes& payload, std::size_t at) {
    if (at >= payload.size()) return std::nullopt;
    std::size_t end = 0;
    // The fixed sizes include the type letter: at offset 10 an 'L' value ends at 15 and an 'a'
    // value at 17. An unknown letter gives nothing, since its length cannot be told.
    switch (payload[at]) {
        case 't': {
            const auto* nul = std::memchr(payload.data() + at, 0, payload.size() - at);
            if (nul == nullptr) return std::nullopt;
            // The terminating null belongs to the value: 't', 'a', 'b', 0 starting at offset 10
            // ends at 14.
            return static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) -
                                            payload.data()) +
                   1;
        }
        // A null string is its letter alone, so an absent name still counts as one value.
        case 'N':
            end = at + 1;
            break;
        case 'L':
            end = at + 5;
            break;
        case 'a':
            end = at + 7;
            break;  // format and channels, one byte each; rate, 32 bits
        default:
            return std::nullopt;
    }
    // A value cut short by the end of the payload is refused, so callers can use the offset as the
    // end of a range.
    return end <= payload.size() ? std::optional(end) : std::nullopt;
}

/// The command number and tag a command's payload starts with.
std::optional<std::pair<std::uint32_t, std::uint32_t>> commandOf(const Bytes& payload) {
    // Each tagged word takes 5 bytes: letters at 0 and 5, numbers at 1 and 6, and the command's
    // own values from offset 10.
    if (payload.size() < 10 || payload[0] != 'L' || payload[5] != 'L') return std::nullopt;
    return std::pair(wordAt(payload.data() + 1), wordAt(payload.data() + 6));
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // A send may take just part of the data. MSG_NOSIGNAL makes a vanished peer an error
        // return instead of a SIGPIPE.
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

/// The frames of one direction of a connection, as they come.
class FrameReader {
  public:
    /// Reads what `fd` has; false once it closed or failed.
    bool readFrom(int fd) {
        std::array<std::uint8_t, 65536> chunk;
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) return false;
        pending_.insert(pending_.end(), chunk.begin(), chunk.begin() + got);
        return true;
    }
    /// The next whole frame: its descriptor and its payload.
    std::optional<std::pair<Bytes, Bytes>> next() {
        // Bytes before at_ were already handed out. They are dropped when no whole frame is left,
        // so a run of frames moves the remainder just once.
        if (pending_.size() - at_ < kDescriptorBytes) return compact();
        const std::uint8_t* frame = pending_.data() + at_;
        const std::size_t size = kDescriptorBytes + wordAt(frame);
        if (pending_.size() - at_ < size) return compact();
        // Copies, so the caller may edit the payload without touching pending_.
        Bytes descriptor(frame, frame + kDescriptorBytes);
        Bytes payload(frame + kDescriptorBytes, frame + size);
        at_ += size;
        return std::pair(std::move(descriptor), std::move(payload));
    }

  private:
    // Returns nullopt itself so that next can tidy up and report "nothing yet" in one statement.
    std::nullopt_t compact() {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at_));
        at_ = 0;
        return std::nullopt;
    }
    Bytes pending_;
    std::size_t at_ = 0;
};

bool sendFrame(int fd, Bytes descriptor, const Bytes& payload) {
    // The length is written anew because the payload may have changed size; the other descriptor
    // words go out as they came.
    putWord(descriptor.data(), static_cast<std::uint32_t>(payload.size()));
    return writeAll(fd, descriptor.data(), descriptor.size()) &&
           writeAll(fd, payload.data(), payload.size());
}

}  // namespace

PulseStaleServer::PulseStaleServer(std::filesystem::path socket, std::filesystem::path server)
    : socket_(std::move(socket)), server_(std::move(server)) {
    // The early returns leave acceptor_ unstarted, which is why the destructor asks joinable()
    // first.
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return;
    const auto address = unixSocketAddress(socket_);
    if (!address) return;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener_, 16) != 0) {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return;
    }
    acceptor_ = std::thread([this] { accept(); });
}

PulseStaleServer::~PulseStaleServer() {
    if (stopPipe_[1] >= 0) {
        const char stop = 0;
        [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &stop, 1);
    }
    // The acceptor goes first: after it has ended, threads_ no longer grows and can be walked
    // without the mutex.
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& thread : threads_) thread.join();
    if (listener_ >= 0) ::close(listener_);
    for (const int fd : stopPipe_)
        if (fd >= 0) ::close(fd);
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
}

void PulseStaleServer::accept() {
    for (;;) {
        std::array<pollfd, 2> fds{{{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}}};
        // The stop byte stays unread in the pipe, so it wakes the connection threads as well.
        if (::poll(fds.data(), fds.size(), -1) < 0 || fds[1].revents != 0) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(threadsMutex_);
        threads_.emplace_back([this, client] { pass(client); });
    }
}

void PulseStaleServer::pass(int client) {
    const int server = connectToSocket(server_);
    FrameReader fromClient;
    FrameReader fromServer;
    // The tags of the server-info requests not yet answered.
    std::set<std::uint32_t> serverInfoTags;
    // The default sink of the first answer, as it was tagged.
    std::optional<Bytes> firstDefaultSink;
    bool open = server >= 0;
    while (open) {
        std::array<pollfd, 3> fds{
            {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 || fds[2].revents != 0) break;
        if (fds[0].revents != 0) {
            open = fromClient.readFrom(client);
            // Takes every whole frame before polling again, since poll knows nothing of bytes
            // already held in the reader.
            while (auto frame = fromClient.next()) {
                const auto command = commandOf(frame->second);
                // A reply carries its request's tag but not the request's command, so the tag is
                // noted before the request is sent on.
                if (wordAt(frame->first.data() + 4) == kCommandChannel && command &&
                    command->first == kGetServerInfoCommand)
                    serverInfoTags.insert(command->second);
                if (!(open = open && sendFrame(server, frame->first, frame->second))) break;
            }
        }
        if (open && fds[1].revents != 0) {
            open = fromServer.readFrom(server);
            while (auto frame = fromServer.next()) {
                auto& [descriptor, payload] = *frame;
                const auto command = wordAt(descriptor.data() + 4) == kCommandChannel
                                         ? commandOf(payload)
                                         : std::nullopt;
                if (command && command->first == kSubscribeEventCommand) {
                    ++eventsKept_;
                    continue;
                }
                // The erase both tests for the tag and forgets it, so a later reply with a reused
                // tag is not mistaken for server info.
                if (command && command->first == kReplyCommand &&
                    serverInfoTags.erase(command->second) != 0) {
                    // Starts behind the command and tag and steps over five values, which leaves
                    // at on the default sink. An unknown or cut-off value empties at, and the
                    // reply then goes on unchanged.
                    std::optional<std::size_t> at = 10;
                    for (int value = 0; at && value < kValuesBeforeDefaultSink; ++value)
                        at = valueEnd(payload, *at);
                    if (const auto end = at ? valueEnd(payload, *at) : std::nullopt) {
                        const Bytes defaultSink(payload.begin() + *at, payload.begin() + *end);
                        // The first answer sets the sink and therefore passes unchanged. Later
                        // ones are compared as tagged bytes, letter included, so a null name
                        // differs from a string.
                        if (!firstDefaultSink) firstDefaultSink = defaultSink;
                        if (defaultSink != *firstDefaultSink) {
                            // Offsets rather than iterators are kept, so at still holds after the
                            // erase. Putting "hdmi0" (7 bytes tagged) in place of "alsa" (6) makes
                            // the payload one byte longer, which sendFrame records in the
                            // descriptor.
                            payload.erase(payload.begin() + *at, payload.begin() + *end);
                            payload.insert(payload.begin() + *at, firstDefaultSink->begin(),
                                           firstDefaultSink->end());
                        }
                    }
                }
                if (!(open = open && sendFrame(client, descriptor, payload))) break;
            }
        }
    }
    ::close(client);
    if (server >= 0) ::close(server);
    // Raised after the sockets are closed, so the count covers finished connections, including
    // those whose server could not be reached.
    ++connectionsClosed_;
}
