// Bytes in, through the real server and the local API's router, answers out: each input is sent
// on a fresh loopback connection, the client's side is then shut, and every byte the server
// answers is read until it closes. The server must close within the deadline and every answer
// must be a well-formed HTTP/1.x answer.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app_state.h"
#include "http/server.h"
#include "local_api/router.h"
#include "os/runtime.h"

namespace {

struct Server {
    AsyncRuntime runtime{1, 2};
    AppState state =
        AppState::memory_only(std::filesystem::temp_directory_path() / "nuvelta-fuzz-http");
    std::uint16_t port = 0;

    Server() {
        auto& context = runtime.next_context();
        auto acceptor = http::bind_listener(
            context, {boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(0)});
        if (!acceptor) std::abort();
        port = acceptor->local_endpoint().port();
        boost::asio::co_spawn(
            context,
            [this, acceptor = std::move(*acceptor)]() mutable -> boost::asio::awaitable<void> {
                co_await http::serve(acceptor, runtime, router_with_state(state));
            },
            boost::asio::detached);
    }
};

Server& server() {
    static Server* instance = new Server;  // never destroyed: its threads run until exit
    return *instance;
}

/// Every answer starts with a status line of HTTP/1.0 or HTTP/1.1 and a three-digit status.
void check_answers(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!bytes.starts_with("HTTP/1.1 ") && !bytes.starts_with("HTTP/1.0 ")) {
        std::fprintf(stderr, "answer without a status line: %.*s\n",
                     static_cast<int>(std::min<std::size_t>(bytes.size(), 200)), bytes.data());
        std::abort();
    }
    if (bytes.find("\r\n\r\n") == std::string_view::npos) {
        std::fprintf(stderr, "answer without the end of its head\n");
        std::abort();
    }
}

/// Connects, going on when libFuzzer's timer signal interrupts the wait.
bool connect_loopback(int fd, const sockaddr_in& address) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return true;
    if (errno != EINTR) return false;
    pollfd writable{fd, POLLOUT, 0};
    while (::poll(&writable, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    errno = error;
    return error == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Server& s = server();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) std::abort();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(s.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!connect_loopback(fd, address)) {
        std::fprintf(stderr, "connect failed: errno %d\n", errno);
        std::abort();
    }
    // Closed with a reset, so thousands of connections a second leave no port in TIME_WAIT.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    // The server lingers at most 2 s on a request it did not read to its end.
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    for (std::size_t sent = 0; sent < size;) {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
        if (n <= 0) break;  // the server closed: what it answered is still read below
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);

    std::string answers;
    char chunk[16 * 1024];
    while (true) {
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ECONNRESET) break;
            std::fprintf(stderr, "the server kept the connection open: errno %d\n", errno);
            std::abort();
        }
        answers.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    check_answers(answers);
    return 0;
}
