#pragma once
// The kernel's list of TCP sockets (/proc/net/tcp and /proc/net/tcp6), read to tell whose
// program would take, or took, a connection to the agent's port.

#include <sys/types.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codex/codex_error.h"

/// A TCP socket in the listening state, as the kernel lists it.
struct ListeningSocket {
    boost::asio::ip::address address;
    std::uint16_t port = 0;
    uid_t owner = 0;

    bool operator==(const ListeningSocket&) const = default;
};

/// The listening sockets in the text of /proc/net/tcp, or of /proc/net/tcp6 when `ipv6`; entries
/// in other states and lines that are not entries are skipped.
std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, bool ipv6);

/// Whether `socket` takes TCP connections to `address`:`port`: bound to that port on that address
/// or on a wildcard address, IPv4 addresses also in their IPv6-mapped form. An IPv6 wildcard
/// counts even when the socket is IPv6-only, which the table does not tell.
bool takes_connections_to(const ListeningSocket& socket, const boost::asio::ip::address& address,
                          std::uint16_t port);

/// The owners of the sockets of this network namespace that take TCP connections to
/// `address`:`port`; `sockets_unreadable` when the kernel's table cannot be read.
std::expected<std::vector<uid_t>, CodexError> listener_owners(
    const boost::asio::ip::address& address, std::uint16_t port);

/// In the text of /proc/net/tcp (or tcp6 when `ipv6`): the owner of the socket that accepted the
/// connection from `client` to `server` (it belongs to whoever owns the listener), or none when
/// the table does not list it.
std::optional<uid_t> accepting_owner(std::string_view table, bool ipv6,
                                     const boost::asio::ip::tcp::endpoint& server,
                                     const boost::asio::ip::tcp::endpoint& client);

/// The owner of the socket at the other end of a connected loopback `socket`: none when the
/// kernel's tables of this network namespace do not list it; `sockets_unreadable` when they cannot
/// be read or the socket is not connected.
std::expected<std::optional<uid_t>, CodexError> connection_peer_owner(
    const boost::asio::ip::tcp::socket& socket);
