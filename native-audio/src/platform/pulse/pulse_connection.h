#pragma once

// One connection to the PulseAudio server (or PipeWire's pulse server), driven by a libpulse main
// loop on a thread of its own, "audio.pulse". The platform and its microphone engines share it.
// The connection is made on first use and made again after the server went away; the program
// never starts a server.
//
// The server sends each record stream what its source posted, every few milliseconds whatever
// fragment size is asked. So that this costs one wake-up per 20 ms rather than one per packet,
// the loop gathers: once it handled all that came, it lets the next packets wait in the socket
// until 20 ms have passed since it last woke, unless another thread holds the lock (a query or a
// stop waits for the loop, and is served at once).

#include <pulse/channelmap.h>
#include <pulse/def.h>
#include <pulse/sample.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/audio_platform.h"

struct pa_context;
struct pa_operation;
struct pa_mainloop;
struct pa_mainloop_api;
struct pollfd;

class PulseConnection {
  public:
    /// How the program names itself to the server.
    static constexpr const char* kClientName = "Nuvelta Helper";

    /// A connection whose main-loop thread runs (when the thread cannot start, every query
    /// fails).
    static std::shared_ptr<PulseConnection> make();
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    /// Holds the main-loop lock: every libpulse call but those in its own callbacks needs it.
    /// Not taken on the loop's thread (its callbacks run with the lock held).
    class Lock {
      public:
        explicit Lock(PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        PulseConnection& connection_;
    };

    struct ServerDefaults {
        std::string sinkName;
        std::string sourceName;
    };
    struct SourceDetails {
        std::string name;
        pa_sample_spec sampleSpec{};
        pa_channel_map channelMap{};
        /// The source is a sink's monitor, not a capture device.
        bool isMonitor = false;
    };
    struct SinkDetails {
        std::string name;
        std::string monitorSourceName;
    };

    // The queries below take the lock themselves and connect first when needed; a failure is
    // the server's negative error number.

    AudioResult<ServerDefaults> serverDefaults();
    AudioResult<SourceDetails> sourceDetails(const std::string& name);
    AudioResult<SinkDetails> sinkDetails(const std::string& name);

    // For streams, with the lock held.

    /// The ready context, connecting first when there is none; or the status of the failure.
    AudioResult<pa_context*> readyContextLocked();
    /// Waits for a state change or an operation's end: releases the lock meanwhile.
    void waitLocked();
    /// Wakes `waitLocked` (from a libpulse callback).
    void signal();
    /// Runs `work` on the main-loop thread and waits until it has run.
    void runOnLoopLocked(const std::function<void()>& work);
    /// The negative error number of the context's last failure (never 0).
    OSStatus lastErrorLocked() const;
    /// The context when it is ready, else null; never connects (for libpulse callbacks).
    pa_context* currentContextLocked() const;
    /// The main loop, for timers and connections of a stream's own (null when it could not
    /// start).
    pa_mainloop_api* loopLocked() const;

    /// Called on the main-loop thread, lock held, for each change of the server's defaults and
    /// each sink that comes or goes. It must return at once and may only start operations.
    using ServerEventHandler = std::function<void(pa_subscription_event_type_t event)>;
    /// Registers `handler` (the context subscribes to the events while any is registered, also
    /// after a reconnection); the id to remove it with.
    int addServerEventHandlerLocked(ServerEventHandler handler);
    /// Once it returns, the handler is not called again.
    void removeServerEventHandlerLocked(int id);

  private:
    PulseConnection() = default;
    void startLoop();
    void runLoop();
    /// The loop's poll: waits out the gathering time, then polls with the lock released.
    static int poll(pollfd* fds, unsigned long count, int timeout, void* self);
    void disconnectLocked();
    void subscribeLocked();
    /// Runs `operation` to its end and releases it; false when it could not be started.
    bool finishLocked(pa_operation* operation);
    /// One query of a named entry: `get` starts it, `convert` keeps what is needed of the entry.
    template <class Info, class Details>
    AudioResult<Details> detailsByName(
        const std::string& name,
        pa_operation* (*get)(pa_context*, const char*,
                             void (*)(pa_context*, const Info*, int, void*), void*),
        Details (*convert)(const Info&));

    pa_mainloop* mainloop_ = nullptr;
    std::thread thread_;
    /// The main-loop lock; held by the loop's thread except while it waits or polls.
    std::recursive_mutex mutex_;
    /// `signal` wakes every `waitLocked`.
    std::condition_variable_any signalled_;
    bool quitting_ = false;
    /// Threads that hold or wait for the lock: the loop does not gather while any does.
    std::atomic<int> lockers_{0};
    std::mutex gatherMutex_;
    std::condition_variable gatherWake_;
    /// When the loop last woke from waiting: what comes within a turn after it waits.
    std::chrono::steady_clock::time_point turnStarted_{};
    pa_context* context_ = nullptr;
    int lastError_ = 0;
    int nextHandlerID_ = 1;
    std::map<int, ServerEventHandler> eventHandlers_;
};

/// The negative form of a libpulse error number: how a server failure travels as a status.
OSStatus pulseStatus(int error);
/// The server's text for a status made by `pulseStatus`.
std::string pulseErrorText(OSStatus status);
