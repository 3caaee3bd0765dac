/*
 * Finds which user id owns a TCP socket by parsing the kernel's socket tables. read_table loads a
 * table, for_each_entry cuts it into lines, socket_entry turns a line into typed fields or rejects
 * it, and the two public parsers filter what remains. Those parsers work on text alone, while
 * listener_owners and connection_peer_owner read the tables afresh on each call. Nothing is kept
 * between calls, so an answer describes only the moment of reading.
 */
#include "codex/listening_sockets.h"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>

#include "os/child_process.h"
#include "unique_fd.h"

namespace asio = boost::asio;

namespace {

constexpr unsigned kListenState = 0x0A;

// Accepts the text only if all of it is one number: from_chars stops at the first foreign
// character, so the end check rejects trailing text. In base 16, "1F90" gives 8080 and "1F9G"
// gives none. A value too large for Number also gives none.
template <class Number>
std::optional<Number> number(std::string_view text, int base, std::size_t digits) {
    Number value{};
    if (text.empty() || text.size() > digits) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

/// An address as the kernel writes it: each 32-bit word of the address in network byte order,
/// printed as a hexadecimal number in host order.
std::optional<asio::ip::address> kernel_address(std::string_view hex, bool ipv6) {
    const std::size_t words = ipv6 ? 4 : 1;
    if (hex.size() != words * 8) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < words; ++i) {
        const auto word = number<std::uint32_t>(hex.substr(8 * i, 8), 16, 8);
        if (!word) return std::nullopt;
        std::memcpy(bytes.data() + 4 * i, &*word, 4);
    }
    if (ipv6) return asio::ip::address_v6(bytes);
    return asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]});
}

/// The fields of one line, split at white space.
std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t at = 0;;) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) return fields;
        const auto end = std::min(line.find_first_of(" \t", at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
}

/// An "address:port" field.
std::optional<std::pair<asio::ip::address, std::uint16_t>> endpoint_field(std::string_view field,
                                                                          bool ipv6) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto address = kernel_address(field.substr(0, colon), ipv6);
    const auto port = number<std::uint16_t>(field.substr(colon + 1), 16, 4);
    if (!address || !port) return std::nullopt;
    return std::pair{*address, *port};
}

/// One entry: "sl: local_address rem_address st tx:rx tr:when retrnsmt uid ...".
struct SocketEntry {
    std::pair<asio::ip::address, std::uint16_t> local;
    std::pair<asio::ip::address, std::uint16_t> remote;
    unsigned state = 0;
    uid_t owner = 0;
};

std::optional<SocketEntry> socket_entry(std::string_view line, bool ipv6) {
    const auto fields = fields_of(line);
    // The owner sits at index 7, so a line with fewer fields cannot be an entry. The table's
    // heading line has enough fields but is rejected below, as its "local_address" has no colon.
    if (fields.size() < 8) return std::nullopt;
    const auto local = endpoint_field(fields[1], ipv6);
    const auto remote = endpoint_field(fields[2], ipv6);
    const auto state = number<unsigned>(fields[3], 16, 2);
    const auto owner = number<uid_t>(fields[7], 10, 10);
    if (!local || !remote || !state || !owner) return std::nullopt;
    return SocketEntry{*local, *remote, *state, *owner};
}

/// Calls `visit` with each entry of the text of /proc/net/tcp (or tcp6).
template <class Visit>
void for_each_entry(std::string_view table, bool ipv6, const Visit& visit) {
    while (!table.empty()) {
        const auto end = std::min(table.find('\n'), table.size());
        if (auto entry = socket_entry(table.substr(0, end), ipv6)) visit(*entry);
        // The last line may lack a line feed: end is then the table's size, and this min keeps
        // remove_prefix from going one past it.
        table.remove_prefix(std::min(end + 1, table.size()));
    }
}

/// The address, an IPv4-mapped IPv6 one as IPv4.
asio::ip::address unmapped(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

/// The whole text of a file under /proc; a missing file reads as empty when `may_be_missing`.
std::expected<std::string, CodexError> read_table(const char* path, bool may_be_missing) {
    const UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT && may_be_missing) return std::string();
        return std::unexpected(
            CodexError::sockets_unreadable(std::string(path) + ": " + std::strerror(errno)));
    }
    auto text = read_to_end(fd);
    if (!text) {
        return std::unexpected(
            CodexError::sockets_unreadable(std::string(path) + ": " + text.error().message()));
    }
    return std::move(*text);
}

}  // namespace

std::vector<ListeningSocket> parse_listening_sockets(std::string_view table, bool ipv6) {
    std::vector<ListeningSocket> sockets;
    for_each_entry(table, ipv6, [&](const SocketEntry& entry) {
        if (entry.state == kListenState) {
            sockets.push_back({entry.local.first, entry.local.second, entry.owner});
        }
    });
    return sockets;
}

std::optional<uid_t> accepting_owner(std::string_view table, bool ipv6,
                                     const asio::ip::tcp::endpoint& server,
                                     const asio::ip::tcp::endpoint& client) {
    std::optional<uid_t> owner;
    for_each_entry(table, ipv6, [&](const SocketEntry& entry) {
        // On loopback both ends of a connection are listed, each with itself as local. For a
        // client at port 40000 and a server at 5198, the row from 5198 to 40000 is the accepted
        // socket, and the client's own row, from 40000 to 5198, fails the port test. Addresses are
        // compared unmapped because an IPv6 socket serving IPv4 shows ::ffff:127.0.0.1.
        if (entry.state != kListenState && entry.local.second == server.port() &&
            entry.remote.second == client.port() &&
            unmapped(entry.local.first) == unmapped(server.address()) &&
            unmapped(entry.remote.first) == unmapped(client.address())) {
            owner = entry.owner;
        }
    });
    return owner;
}

bool takes_connections_to(const ListeningSocket& socket, const asio::ip::address& address,
                          std::uint16_t port) {
    if (socket.port != port) return false;
    const auto same_or_wildcard = [](const auto& bound, const auto& wanted) {
        return bound == wanted || bound.is_unspecified();
    };
    if (address.is_v6()) return socket.address.is_v6() && same_or_wildcard(socket.address, address);
    if (socket.address.is_v4()) return same_or_wildcard(socket.address, address);
    const auto bound = socket.address.to_v6();
    if (bound.is_unspecified()) return true;
    return bound.is_v4_mapped() &&
           same_or_wildcard(asio::ip::make_address_v4(asio::ip::v4_mapped, bound), address.to_v4());
}

namespace {

/// The kernel's two tables; a kernel without IPv6 has no tcp6 table, and no IPv6 sockets.
constexpr std::pair<const char*, bool> kTables[] = {{"/proc/net/tcp", false},
                                                    {"/proc/net/tcp6", true}};

}  // namespace

std::expected<std::vector<uid_t>, CodexError> listener_owners(const asio::ip::address& address,
                                                              std::uint16_t port) {
    std::vector<uid_t> owners;
    for (const auto& [path, ipv6] : kTables) {
        // The ipv6 flag also says whether the file may be missing, so an absent tcp table is an
        // error and an absent tcp6 one reads as no sockets.
        auto text = read_table(path, ipv6);
        if (!text) return std::unexpected(text.error());
        for (const auto& socket : parse_listening_sockets(*text, ipv6)) {
            if (takes_connections_to(socket, address, port)) owners.push_back(socket.owner);
        }
    }
    return owners;
}

std::expected<std::optional<uid_t>, CodexError> connection_peer_owner(
    const asio::ip::tcp::socket& socket) {
    boost::system::error_code error;
    // The local endpoint is taken as the client and the remote one as the server, so the socket
    // passed in must be the side that connected.
    const auto client = socket.local_endpoint(error);
    if (error) return std::unexpected(CodexError::sockets_unreadable(error.message()));
    const auto server = socket.remote_endpoint(error);
    if (error) return std::unexpected(CodexError::sockets_unreadable(error.message()));
    for (const auto& [path, ipv6] : kTables) {
        auto text = read_table(path, ipv6);
        if (!text) return std::unexpected(text.error());
        // An IPv4 connection can be accepted by an IPv6 socket and is then listed in tcp6, so a
        // miss in the first table moves on to the second.
        if (auto owner = accepting_owner(*text, ipv6, server, client)) return owner;
    }
    return std::nullopt;
}
