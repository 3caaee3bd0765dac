#pragma once

#include <functional>
#include <optional>
#include <string>

struct pa_context;
struct pa_defer_event;
struct pa_mainloop_api;
struct pa_server_info;
struct pa_sink_info;

/// Asks the sound server which sink is its default, and that sink's monitor, over a connection
/// made for the question and closed after it. A connection the server has served for a while
/// cannot be trusted with this: a busy PipeWire server was seen to go on naming the old default
/// to such a connection after a switch, with no event, while a new connection named the new one.
class PulseDefaultSinkLookup {
  public:
    struct DefaultSink {
        std::string name;
        std::string monitorName;
    };
    /// Called once, on the main-loop thread with the lock held, with the default sink (empty
    /// names while there is none), or nothing when the server could not be asked. The lookup may
    /// be destroyed in the call.
    using Handler = std::function<void(std::optional<DefaultSink>)>;

    /// Starts the lookup on `loop` (main-loop lock held); the connection calls itself
    /// `clientName`.
    PulseDefaultSinkLookup(pa_mainloop_api* loop, const char* clientName, Handler handler);
    /// Closes the connection: the handler is not called after this.
    ~PulseDefaultSinkLookup();
    PulseDefaultSinkLookup(const PulseDefaultSinkLookup&) = delete;
    PulseDefaultSinkLookup& operator=(const PulseDefaultSinkLookup&) = delete;

  private:
    static void onState(pa_context* context, void* self);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* self);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int end, void* self);
    /// Keeps the answer and calls the handler once libpulse's callbacks have returned.
    void finish(std::optional<DefaultSink> answer);
    static void deliver(pa_mainloop_api* loop, pa_defer_event* event, void* self);
    void closeConnection();

    pa_mainloop_api* loop_;
    Handler handler_;
    pa_context* context_ = nullptr;
    pa_defer_event* delivery_ = nullptr;
    DefaultSink found_;
    std::optional<DefaultSink> answer_;
};
