// The kernel's list of listening TCP sockets, and who owns the one a connection would reach.
#include "codex/listening_sockets.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <span>
#include <utility>

#include "other_user.h"

namespace asio = boost::asio;

namespace {

ListeningSocket listener(const char* address, std::uint16_t port, uid_t owner) {
    return {asio::ip::make_address(address), port, owner};
}

}  // namespace

void PrintTo(const ListeningSocket& socket, std::ostream* out) {
    *out << socket.address << ":" << socket.port << " uid " << socket.owner;
}

/// One line of a table, and the entry it holds, if it holds a listening one.
struct Row {
    const char* line;
    std::optional<ListeningSocket> entry;
};

/// Parses the rows as one table and compares with the entries that they hold.
void expect_entries(std::span<const Row> rows, bool ipv6) {
    std::string table;
    std::vector<ListeningSocket> expected;
    for (const auto& [line, entry] : rows) {
        table.append(line).push_back('\n');
        if (entry) expected.push_back(*entry);
    }
    EXPECT_EQ(parse_listening_sockets(table, ipv6), expected) << table;
    // Each table holds addresses of its own family only.
    EXPECT_TRUE(parse_listening_sockets(table, !ipv6).empty());
}

// The tables as a little-endian kernel writes them: each 32-bit word of an address in host order.
TEST(ListeningSockets, ReadsTheListeningEntriesOfBothTables) {
    if constexpr (std::endian::native != std::endian::little) {
        GTEST_SKIP() << "samples of a little-endian kernel";
    }
    const std::optional<ListeningSocket> none;
    const Row tcp[] = {
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid", none},
        {"   0: 0100007F:144E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 34",
         listener("127.0.0.1", 5198, 1000)},
        {"   1: 00000000:144D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 35",
         listener("0.0.0.0", 5197, 0)},
        {"   2: 010200C0:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000   104 0 36",
         listener("192.0.2.1", 22, 104)},
        // a connected and a closing socket of the same port
        {"   3: 0100007F:144E 0100007F:C11C 01 00000000:00000000 00:00000000 00000000 65534 0 0",
         none},
        {"   4: 0100007F:C11C 0100007F:144E 06 00000000:00000000 03:00001432 00000000  1000 0 0",
         none},
        // lines that are not entries
        {"garbage", none},
        {"", none},
        {"   5: 0100007F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1", none},
        {"   6: 0100007G:144E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1",
         none},
        {"   7: 0100007F:1144E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000 0 1",
         none},
        {"   8: 0100007F:144E 00000000:0000 0A 00000000:00000000 00:00000000 00000000  ana 0 1",
         none},
        {"   9: 0100007F:144E 00000000:0000 0A", none},
    };
    expect_entries(tcp, false);

    const Row tcp6[] = {
        {"  sl  local_address                         remote_address                        st",
         none},
        {"   0: 00000000000000000000000000000000:144C 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000 65534 0 37",
         listener("::", 5196, 65534)},
        {"   1: 0000000000000000FFFF00000100007F:144B 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000  1001 0 38",
         listener("::ffff:127.0.0.1", 5195, 1001)},
        {"   2: 00000000000000000000000001000000:144A 00000000000000000000000000000000:0000 0A "
         "00000000:00000000 00:00000000 00000000  1000 0 39",
         listener("::1", 5194, 1000)},
        {"   3: 00000000000000000000000001000000:144A 00000000000000000000000001000000:D431 01 "
         "00000000:00000000 00:00000000 00000000  1000 0 40",
         none},
    };
    expect_entries(tcp6, true);
}

TEST(ListeningSockets, WhichListenersTakeAConnectionToTheAgentsAddress) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    const std::pair<ListeningSocket, bool> cases[] = {
        {listener("127.0.0.1", 5198, 0), true},
        {listener("0.0.0.0", 5198, 0), true},
        {listener("::", 5198, 0), true},  // dual-stack unless IPv6-only
        {listener("::ffff:127.0.0.1", 5198, 0), true},
        {listener("::ffff:0.0.0.0", 5198, 0), true},
        {listener("127.0.0.1", 5197, 0), false},
        {listener("0.0.0.0", 5199, 0), false},
        {listener("127.0.0.2", 5198, 0), false},
        {listener("192.0.2.1", 5198, 0), false},
        {listener("::1", 5198, 0), false},
        {listener("::ffff:127.0.0.2", 5198, 0), false},
    };
    for (const auto& [socket, takes] : cases) {
        EXPECT_EQ(takes_connections_to(socket, loopback, 5198), takes)
            << socket.address << ":" << socket.port;
    }
    // An IPv6 address is taken by its own listeners and the IPv6 wildcard only.
    const auto v6_loopback = asio::ip::make_address("::1");
    EXPECT_TRUE(takes_connections_to(listener("::1", 5198, 0), v6_loopback, 5198));
    EXPECT_TRUE(takes_connections_to(listener("::", 5198, 0), v6_loopback, 5198));
    EXPECT_FALSE(takes_connections_to(listener("0.0.0.0", 5198, 0), v6_loopback, 5198));
    EXPECT_FALSE(takes_connections_to(listener("127.0.0.1", 5198, 0), v6_loopback, 5198));
}

/// The owners that the kernel lists for listeners taking connections to `address`:`port`; a
/// failure to read the tables fails the test. (A vector, so that a mismatch prints its values.)
std::vector<uid_t> owners_listening(const asio::ip::address& address, std::uint16_t port) {
    auto owners = listener_owners(address, port);
    if (!owners) {
        ADD_FAILURE() << owners.error().text();
        return {};
    }
    return *owners;
}

TEST(ListeningSockets, TheKernelNamesTheOwnerOfARealListener) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    asio::io_context context;
    std::uint16_t port = 0;
    {
        asio::ip::tcp::acceptor acceptor(context, {loopback, 0});
        port = acceptor.local_endpoint().port();
        EXPECT_EQ(owners_listening(loopback, port), (std::vector<uid_t>{::geteuid()}));
        // A connection is not a listener.
        asio::ip::tcp::socket client(context);
        client.connect(acceptor.local_endpoint());
        EXPECT_EQ(owners_listening(loopback, client.local_endpoint().port()), std::vector<uid_t>{});
    }
    EXPECT_EQ(owners_listening(loopback, port), std::vector<uid_t>{});

    // An IPv6 wildcard listener is in the other table, and takes IPv4 connections too.
    asio::ip::tcp::acceptor dual(context);
    boost::system::error_code error;
    dual.open(asio::ip::tcp::v6(), error);
    if (error) GTEST_SKIP() << "no IPv6 here: " << error.message();
    dual.bind({asio::ip::address_v6::any(), 0});
    dual.listen();
    EXPECT_EQ(owners_listening(loopback, dual.local_endpoint().port()),
              (std::vector<uid_t>{::geteuid()}));
}

/// The owner the kernel lists for the other end of `socket`; none when it lists none.
std::optional<uid_t> peer_owner(const asio::ip::tcp::socket& socket) {
    auto owner = connection_peer_owner(socket);
    if (!owner) ADD_FAILURE() << owner.error().text();
    return owner.value_or(std::nullopt);
}

/// A listener on an ephemeral loopback port, made by a child process that is uid 65534 and lives
/// until the object is dropped; none where the test cannot act as another user.
class OtherUsersListener {
  public:
    static std::optional<OtherUsersListener> start() {
        if (::geteuid() != 0) return std::nullopt;
        int port_pipe[2], hold_pipe[2];
        if (::pipe(port_pipe) != 0 || ::pipe(hold_pipe) != 0) return std::nullopt;
        const pid_t child = ::fork();
        if (child < 0) return std::nullopt;
        if (child == 0) {
            ::close(port_pipe[0]);
            ::close(hold_pipe[1]);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherGid, kOtherGid, kOtherGid) != 0 ||
                ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
                ::_exit(2);
            }
            const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (::bind(listening, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
                ::listen(listening, 4) != 0 ||
                ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                ::_exit(3);
            }
            const std::uint16_t port = ntohs(address.sin_port);
            if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
            char ignored;
            (void)::read(hold_pipe[0], &ignored, 1);  // until the test lets go
            ::_exit(0);
        }
        ::close(port_pipe[1]);
        ::close(hold_pipe[0]);
        std::uint16_t port = 0;
        const bool told = ::read(port_pipe[0], &port, sizeof port) == sizeof port;
        ::close(port_pipe[0]);
        OtherUsersListener listener(child, hold_pipe[1], port);
        if (!told) return std::nullopt;
        return listener;
    }
    OtherUsersListener(OtherUsersListener&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          hold_(std::exchange(other.hold_, -1)),
          port_(other.port_) {}
    ~OtherUsersListener() {
        if (hold_ >= 0) ::close(hold_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }

  private:
    OtherUsersListener(pid_t pid, int hold, std::uint16_t port)
        : pid_(pid), hold_(hold), port_(port) {}
    pid_t pid_;
    int hold_;
    std::uint16_t port_;
};

TEST(ListeningSockets, TheKernelNamesTheOwnerOfTheSocketThatTookAConnection) {
    const auto loopback = asio::ip::make_address("127.0.0.1");
    asio::io_context context;
    {
        asio::ip::tcp::acceptor acceptor(context, {loopback, 0});
        asio::ip::tcp::socket client(context);
        client.connect(acceptor.local_endpoint());
        EXPECT_EQ(peer_owner(client), std::optional<uid_t>(::geteuid()));
    }
    // A dual-stack listener takes it as an IPv6 socket with mapped addresses.
    asio::ip::tcp::acceptor dual(context);
    boost::system::error_code error;
    dual.open(asio::ip::tcp::v6(), error);
    if (!error) {
        dual.bind({asio::ip::address_v6::any(), 0});
        dual.listen();
        asio::ip::tcp::socket client(context);
        client.connect({loopback, dual.local_endpoint().port()});
        EXPECT_EQ(peer_owner(client), std::optional<uid_t>(::geteuid()));
    }
    asio::ip::tcp::socket unconnected(context);
    const auto unconnected_owner = connection_peer_owner(unconnected);
    ASSERT_FALSE(unconnected_owner);
    EXPECT_EQ(unconnected_owner.error().kind(), CodexError::Case::sockets_unreadable);

    auto other = OtherUsersListener::start();
    if (!other) GTEST_SKIP() << "another user needs root";
    asio::ip::tcp::socket client(context);
    client.connect({loopback, other->port()});
    EXPECT_EQ(peer_owner(client), std::optional<uid_t>(kOtherUid));
}
