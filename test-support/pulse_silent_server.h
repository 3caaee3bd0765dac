#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

/// A sound server that keeps its changes to itself: a socket that stands in front of a real
/// server's native socket and passes all that goes both ways, except the server's subscription
/// events (what tells a client that the default sink changed). A busy PipeWire server was seen
/// to do the same now and then.
///
/// Clients must not use shared memory (see `clientConfig`): their audio then goes through the
/// socket, and nothing needs handing over besides bytes.
class PulseSilentServer {
  public:
    /// Listens on `socket` and passes what comes to `server`.
    PulseSilentServer(std::filesystem::path socket, std::filesystem::path server);
    ~PulseSilentServer();
    PulseSilentServer(const PulseSilentServer&) = delete;
    PulseSilentServer& operator=(const PulseSilentServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    /// The address for PULSE_SERVER.
    std::string address() const { return "unix:" + socket_.string(); }
    /// A client configuration without shared memory, for PULSE_CLIENTCONFIG.
    static std::string clientConfig() { return "enable-shm = no\nenable-memfd = no\n"; }
    /// How many events it kept from its clients.
    int eventsKept() const { return eventsKept_.load(); }

  private:
    void accept();
    void pass(int client);

    std::filesystem::path socket_;
    std::filesystem::path server_;
    int listener_ = -1;
    /// Written to once at the end: every thread wakes and ends.
    int stopPipe_[2] = {-1, -1};
    std::atomic<int> eventsKept_{0};
    std::mutex threadsMutex_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};
