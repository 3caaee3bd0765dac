#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

/// A sound server whose connections go stale: a socket in front of a real server's native socket
/// that passes all that goes both ways, except that each connection keeps the default sink that
/// its first server-info answer named, and hears none of the server's subscription events. A
/// busy PipeWire server was seen to do the same: a connection it served for a while went on
/// naming the old default after a switch, with no event, while a new connection named the new one.
///
/// Clients must not use shared memory (see `clientConfig`): their audio then goes through the
/// socket, and nothing needs handing over besides bytes.
class PulseStaleServer {
  public:
    /// Listens on `socket` and passes what comes to `server`.
    PulseStaleServer(std::filesystem::path socket, std::filesystem::path server);
    ~PulseStaleServer();
    PulseStaleServer(const PulseStaleServer&) = delete;
    PulseStaleServer& operator=(const PulseStaleServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    /// The address for PULSE_SERVER.
    std::string address() const { return "unix:" + socket_.string(); }
    /// A client configuration without shared memory, for PULSE_CLIENTCONFIG.
    static std::string clientConfig() { return "enable-shm = no\nenable-memfd = no\n"; }
    /// How many subscription events it kept from its clients.
    int eventsKept() const { return eventsKept_.load(); }
    /// How many of its connections have closed.
    int connectionsClosed() const { return connectionsClosed_.load(); }

  private:
    void accept();
    void pass(int client);

    std::filesystem::path socket_;
    std::filesystem::path server_;
    int listener_ = -1;
    /// Written to once at the end: every thread wakes and ends.
    int stopPipe_[2] = {-1, -1};
    std::atomic<int> eventsKept_{0};
    std::atomic<int> connectionsClosed_{0};
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};
