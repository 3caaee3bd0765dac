/*
 * Relays between the clients of a unix socket and a real server, dropping subscription events on
 * the way back. The constructor listens and starts the accepting thread, which gives each client
 * its own thread running pass and its own connection to the server. Client bytes go on as they
 * come, while server bytes are gathered into whole frames so that a single one can be left out. A
 * byte in stopPipe_ ends the threads, and the destructor joins them before closing the descriptors
 * they poll.
 */
#include "pulse_silent_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The native protocol's frame: a descriptor of five big-endian 32-bit words (payload length,
// channel, two offset words, flags), then the payload. Commands go on channel 0xffffffff, their
// payload a tag list that starts with the command number as a 'L' tagged 32-bit word.
constexpr std::size_t kDescriptorBytes = 20;
constexpr std::uint32_t kCommandChannel = 0xffffffff;
constexpr std::uint32_t kSubscribeEventCommand = 66;

// Copies the word because it may be unaligned, such as the command number one byte into the
// payload.
std::uint32_t wordAt(const std::uint8_t* bytes) {
    std::uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return ntohl(word);
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
        // whole test process.
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

int connectTo(const std::filesystem::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and its last byte is not written, so the path stays
    // null-terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

PulseSilentServer::PulseSilentServer(std::filesystem::path socket, std::filesystem::path server)
    : socket_(std::move(socket)), server_(std::move(server)) {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return;
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
        ::listen(listener_, 16) != 0) {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return;
    }
    // Started last, as the thread uses listener_ and stopPipe_ from its first step.
    acceptor_ = std::thread([this] { accept(); });
}

PulseSilentServer::~PulseSilentServer() {
    if (stopPipe_[1] >= 0) {
        const char stop = 0;
        [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &stop, 1);
    }
    // Once the acceptor has ended nothing adds to threads_, so the loop can walk it without the
    // mutex.
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& thread : threads_) thread.join();
    if (listener_ >= 0) ::close(listener_);
    for (const int fd : stopPipe_)
        if (fd >= 0) ::close(fd);
    // Closing a unix socket leaves its file behind. The overload with an error code keeps a failed
    // removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove(socket_, ignored);
}

void PulseSilentServer::accept() {
    for (;;) {
        std::array<pollfd, 2> fds{{{listener_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}}};
        // The stop byte is never read, so the pipe stays readable for every thread that polls it.
        if (::poll(fds.data(), fds.size(), -1) < 0 || fds[1].revents != 0) return;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(threadsMutex_);
        threads_.emplace_back([this, client] { pass(client); });
    }
}

void PulseSilentServer::pass(int client) {
    const int server = connectTo(server_);
    // What came from the server and is not yet a whole frame.
    std::vector<std::uint8_t> pending;
    std::array<std::uint8_t, 65536> chunk;
    bool open = server >= 0;
    while (open) {
        std::array<pollfd, 3> fds{
            {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0 || fds[2].revents != 0) break;
        if (fds[0].revents != 0) {
            const ssize_t got = ::recv(client, chunk.data(), chunk.size(), 0);
            open = got > 0 && writeAll(server, chunk.data(), static_cast<std::size_t>(got));
        }
        if (open && fds[1].revents != 0) {
            const ssize_t got = ::recv(server, chunk.data(), chunk.size(), 0);
            open = got > 0;
            if (open) pending.insert(pending.end(), chunk.begin(), chunk.begin() + got);
            std::size_t at = 0;
            // A chunk may hold several frames or end inside one. With 45 bytes pending and a first
            // payload of 10, the first 30 are handled and the other 15, less than a descriptor,
            // wait for more.
            while (open && pending.size() - at >= kDescriptorBytes) {
                const std::uint8_t* frame = pending.data() + at;
                const std::size_t size = kDescriptorBytes + wordAt(frame);
                if (pending.size() - at < size) break;
                // The channel is the second descriptor word. The tag letter is at byte 20 and the
                // command number at bytes 21 to 24, so a frame under 25 bytes is ruled out before
                // they are read.
                const bool event = wordAt(frame + 4) == kCommandChannel &&
                                   size >= kDescriptorBytes + 5 && frame[kDescriptorBytes] == 'L' &&
                                   wordAt(frame + kDescriptorBytes + 1) == kSubscribeEventCommand;
                if (event)
                    ++eventsKept_;
                else
                    open = writeAll(client, frame, size);
                // Advances past withheld events too, so they leave pending together with the
                // frames sent.
                at += size;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    ::close(client);
    if (server >= 0) ::close(server);
}
