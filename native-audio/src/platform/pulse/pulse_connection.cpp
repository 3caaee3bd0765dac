/*
 * Runs a PulseAudio main loop on a thread of its own and lets other threads put questions to the
 * server as plain blocking calls. The loop thread holds mutex_ except while it polls; a caller
 * takes a Lock, issues an operation and waits on signalled_, which frees the mutex so that the
 * loop can run the callback that signals back. The context is connected on first need and replaced
 * once it has failed. While nobody wants the lock, poll delays the loop so that packets are
 * handled in batches.
 */
#include "platform/pulse/pulse_connection.h"

#include <poll.h>
#include <pthread.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/subscribe.h>

#include <optional>

namespace {

// What the loop lets gather between two wake-ups while it records: one mixer period.
constexpr auto kGatherInterval = std::chrono::milliseconds(20);

/// What a query callback hands back to the waiting caller.
template <class T>
struct QueryResult {
    // Lets the callback, which gets nothing but a data pointer, wake the caller.
    PulseConnection* connection = nullptr;
    // Stays empty when the server's answer carries no information.
    std::optional<T> value;
};

}  // namespace

// Library errors are positive and become negative statuses: PA_ERR_NOENTITY, 5, gives -5. Zero or
// less becomes the unknown error, so a failure that left no error code is not reported as zero.
OSStatus pulseStatus(int error) { return error > 0 ? -error : -PA_ERR_UNKNOWN; }

// Undoes the sign change of pulseStatus, so it suits the statuses made there.
std::string pulseErrorText(OSStatus status) { return pa_strerror(-status); }

// Returns an object even if the loop or its thread could not be started. mainloop_ is then null,
// and queries fail with PA_ERR_INTERNAL.
std::shared_ptr<PulseConnection> PulseConnection::make() {
    std::shared_ptr<PulseConnection> connection(new PulseConnection());
    connection->startLoop();
    return connection;
}

void PulseConnection::startLoop() {
    mainloop_ = pa_mainloop_new();
    if (mainloop_ == nullptr) return;
    // Set before the thread starts: this function is what frees mutex_ during the wait. With the
    // library's own poll the loop would sleep holding it, and no caller could get in.
    pa_mainloop_set_poll_func(mainloop_, &PulseConnection::poll, this);
    try {
        thread_ = std::thread([this] { runLoop(); });
    } catch (const std::system_error&) {
        // Without a thread nobody would run the loop. A null mainloop_ also tells the destructor
        // that there is nothing to join.
        pa_mainloop_free(mainloop_);
        mainloop_ = nullptr;
    }
}

void PulseConnection::runLoop() {
    pthread_setname_np(pthread_self(), "audio.pulse");
    // Held for the whole life of the loop apart from the waits in poll, so library callbacks run
    // with the lock held, as the methods ending in Locked expect.
    std::lock_guard lock(mutex_);
    while (!quitting_) {
        if (pa_mainloop_iterate(mainloop_, 1, nullptr) < 0) break;
    }
}

// Stands in for the system call inside pa_mainloop_iterate. The mutex is free from here until the
// wait is over.
int PulseConnection::poll(pollfd* fds, unsigned long count, int timeout, void* self) {
    auto* connection = static_cast<PulseConnection*>(self);
    connection->mutex_.unlock();
    using Clock = std::chrono::steady_clock;
    // What is there already is handled at once: the server's packets come one per read.
    int ready = ::poll(fds, count, 0);
    // A timeout of zero means that the loop has work of its own due, so it must not be held up.
    if (ready == 0 && timeout != 0) {
        // All handled: let what comes next gather until the turn is over, unless someone
        // needs the loop.
        std::unique_lock gather(connection->gatherMutex_);
        // If the turn began 3 ms ago, this waits up to 17 ms more; if it began over 20 ms ago, not
        // at all. A timer due in 30 ms then has 13 ms left for the second poll.
        const auto before = Clock::now();
        const bool hurried = connection->gatherWake_.wait_until(
            gather, connection->turnStarted_ + kGatherInterval,
            [connection] { return connection->lockers_.load() > 0; });
        gather.unlock();
        // A negative timeout means no limit and stays as it is. After a hurried end the full
        // timeout does no harm, since the Lock also wakes the main loop and that ends the poll.
        if (!hurried && timeout > 0) {
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
            timeout = std::max(0, timeout - static_cast<int>(waited.count()));
        }
        ready = ::poll(fds, count, timeout);
        gather.lock();
        connection->turnStarted_ = Clock::now();
    }
    // Taken back before returning, because the library goes on to run callbacks that touch the
    // shared state.
    connection->mutex_.lock();
    return ready;
}

PulseConnection::~PulseConnection() {
    if (mainloop_ == nullptr) return;
    {
        Lock lock(*this);
        disconnectLocked();
        // Set under the lock and followed by a wake-up; otherwise a loop waiting without a limit
        // would not come round to look at the flag.
        quitting_ = true;
        pa_mainloop_wakeup(mainloop_);
    }
    // The lock has to be released by now: the loop thread needs mutex_ to leave poll, and joining
    // while holding it would deadlock.
    thread_.join();
    pa_mainloop_free(mainloop_);
}

PulseConnection::Lock::Lock(PulseConnection& connection) : connection_(connection) {
    {
        // Counting under gatherMutex_ closes the gap between the loop's look at lockers_ and its
        // going to sleep; a notification falling in between would be lost.
        std::lock_guard gather(connection_.gatherMutex_);
        ++connection_.lockers_;
    }
    connection_.gatherWake_.notify_all();
    // The notification ends the gathering wait, this ends a poll on the file descriptors. The loop
    // may be in either.
    if (connection_.mainloop_ != nullptr) pa_mainloop_wakeup(connection_.mainloop_);
    connection_.mutex_.lock();
}

PulseConnection::Lock::~Lock() {
    connection_.mutex_.unlock();
    --connection_.lockers_;
}

// Frees the mutex while waiting, but the caller still counts in lockers_, so the loop does not
// gather and replies are handled promptly. Wake-ups can be spurious or meant for another caller,
// so call it in a loop that checks the condition.
void PulseConnection::waitLocked() { signalled_.wait(mutex_); }

// Wakes all waiters, because callers waiting for different things share one condition.
void PulseConnection::signal() { signalled_.notify_all(); }

// Call with the lock held and from another thread: on the loop thread it would wait for itself.
// The work also runs under the lock. Without a main loop it returns and the work is not run.
void PulseConnection::runOnLoopLocked(const std::function<void()>& work) {
    if (mainloop_ == nullptr) return;
    struct Call {
        PulseConnection* connection;
        const std::function<void()>* work;
        bool done = false;
    } call{this, &work};
    // Queues the call for the loop's next round. Passing the address of a local is sound because
    // the wait below lasts until the call is done.
    pa_mainloop_api_once(
        pa_mainloop_get_api(mainloop_),
        [](pa_mainloop_api*, void* data) {
            auto* call = static_cast<Call*>(data);
            (*call->work)();
            call->done = true;
            call->connection->signal();
        },
        &call);
    while (!call.done) waitLocked();
}

// Falls back to lastError_ when the context is gone or has no error to report, which keeps the
// reason for a failed connection readable after disconnectLocked.
OSStatus PulseConnection::lastErrorLocked() const {
    const int error = context_ != nullptr ? pa_context_errno(context_) : lastError_;
    return pulseStatus(error != PA_OK ? error : lastError_);
}

pa_mainloop_api* PulseConnection::loopLocked() const {
    return mainloop_ != nullptr ? pa_mainloop_get_api(mainloop_) : nullptr;
}

// Unlike readyContextLocked it neither connects nor waits, so it can be used on the loop thread.
pa_context* PulseConnection::currentContextLocked() const {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY ? context_
                                                                                     : nullptr;
}

int PulseConnection::addServerEventHandlerLocked(ServerEventHandler handler) {
    const int id = nextHandlerID_++;
    const bool first = eventHandlers_.empty();
    eventHandlers_.emplace(id, std::move(handler));
    // The handlers share one subscription. Without a ready context nothing is sent here, and
    // readyContextLocked subscribes once it has connected.
    if (first) subscribeLocked();
    return id;
}

void PulseConnection::removeServerEventHandlerLocked(int id) { eventHandlers_.erase(id); }

void PulseConnection::subscribeLocked() {
    pa_context* context = currentContextLocked();
    if (context == nullptr || eventHandlers_.empty()) return;
    const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER |
                                                          PA_SUBSCRIPTION_MASK_SINK);
    // The operation is released without waiting for its outcome.
    if (pa_operation* operation = pa_context_subscribe(context, mask, nullptr, nullptr))
        pa_operation_unref(operation);
}

void PulseConnection::disconnectLocked() {
    if (context_ == nullptr) return;
    // The callbacks are removed first, so that the state change caused by disconnecting does not
    // call back into this object.
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

// Returns the live context or connects a new one, and blocks until that is ready or has failed.
// The wait needs the loop thread, so it must not be called from there.
AudioResult<pa_context*> PulseConnection::readyContextLocked() {
    if (mainloop_ == nullptr) return std::unexpected(pulseStatus(PA_ERR_INTERNAL));
    if (context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY) return context_;
    // A context that failed or ended cannot be used again: start over with a new one.
    disconnectLocked();
    context_ = pa_context_new(pa_mainloop_get_api(mainloop_), kClientName);
    if (context_ == nullptr) return std::unexpected(pulseStatus(PA_ERR_INTERNAL));
    pa_context_set_state_callback(
        context_, [](pa_context*, void* self) { static_cast<PulseConnection*>(self)->signal(); },
        this);
    pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t event, std::uint32_t, void* data) {
            auto* self = static_cast<PulseConnection*>(data);
            const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const auto kind = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            // A sink's own changes (volume, suspension) come often and change nothing here.
            if (facility == PA_SUBSCRIPTION_EVENT_SINK && kind == PA_SUBSCRIPTION_EVENT_CHANGE)
                return;
            // Copied: a handler may remove itself.
            const auto handlers = self->eventHandlers_;
            for (const auto& [id, handler] : handlers) {
                // Handlers are called from the copy but looked up in the live table, so one that
                // was removed by an earlier handler in this round is skipped.
                if (self->eventHandlers_.contains(id)) handler(event);
            }
        },
        this);
    // Never start a server of our own: without one running, capture fails.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // Read before disconnectLocked, which releases the context holding the error.
        lastError_ = pa_context_errno(context_);
        disconnectLocked();
        return std::unexpected(pulseStatus(lastError_));
    }
    for (;;) {
        const pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) {
            // A subscription belongs to its context, so handlers registered earlier would hear
            // nothing from a new one without this.
            subscribeLocked();
            return context_;
        }
        if (!PA_CONTEXT_IS_GOOD(state)) {
            lastError_ = pa_context_errno(context_);
            disconnectLocked();
            return std::unexpected(pulseStatus(lastError_));
        }
        waitLocked();
    }
}

// Waits for the operation and gives up its reference. False means that the request could not be
// issued. True also covers an operation cancelled by a lost connection, so callers still have to
// check that a value arrived.
bool PulseConnection::finishLocked(pa_operation* operation) {
    if (operation == nullptr) return false;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) waitLocked();
    pa_operation_unref(operation);
    return true;
}

AudioResult<PulseConnection::ServerDefaults> PulseConnection::serverDefaults() {
    Lock lock(*this);
    auto context = readyContextLocked();
    if (!context) return std::unexpected(context.error());
    QueryResult<ServerDefaults> result{.connection = this, .value = {}};
    const auto callback = [](pa_context*, const pa_server_info* info, void* data) {
        auto* result = static_cast<QueryResult<ServerDefaults>*>(data);
        if (info != nullptr) {
            // A missing name becomes an empty string, which callers treat as no such device.
            result->value = ServerDefaults{
                .sinkName = info->default_sink_name ? info->default_sink_name : "",
                .sourceName = info->default_source_name ? info->default_source_name : ""};
        }
        result->connection->signal();
    };
    // The callback writes into a local, which is sound because this waits for the operation to
    // end.
    if (!finishLocked(pa_context_get_server_info(*context, callback, &result)) || !result.value)
        return std::unexpected(lastErrorLocked());
    return *result.value;
}

template <class Info, class Details>
AudioResult<Details> PulseConnection::detailsByName(
    const std::string& name,
    pa_operation* (*get)(pa_context*, const char*, void (*)(pa_context*, const Info*, int, void*),
                         void*),
    Details (*convert)(const Info&)) {
    Lock lock(*this);
    auto context = readyContextLocked();
    if (!context) return std::unexpected(context.error());
    struct Query {
        PulseConnection* connection;
        Details (*convert)(const Info&);
        std::optional<Details> value;
    } query{this, convert, {}};
    // For a name that exists, the library calls this once with the details and once more with null
    // to end the list. The null call must not wipe the value. The details are converted here
    // because the library's structure is valid only during the callback.
    const auto callback = [](pa_context*, const Info* info, int, void* data) {
        auto* query = static_cast<Query*>(data);
        if (info != nullptr && !query->value) query->value = query->convert(*info);
        query->connection->signal();
    };
    if (!finishLocked(get(*context, name.c_str(), callback, &query)))
        return std::unexpected(lastErrorLocked());
    // The request was carried out but brought no entry, which is reported as a name the server
    // does not know.
    if (!query.value) return std::unexpected(pulseStatus(PA_ERR_NOENTITY));
    return *query.value;
}

AudioResult<PulseConnection::SourceDetails> PulseConnection::sourceDetails(
    const std::string& name) {
    return detailsByName<pa_source_info, SourceDetails>(
        name, &pa_context_get_source_info_by_name, [](const pa_source_info& info) {
            // A monitor carries the index of its sink; for other sources that field is
            // PA_INVALID_INDEX.
            return SourceDetails{.name = info.name,
                                 .sampleSpec = info.sample_spec,
                                 .channelMap = info.channel_map,
                                 .isMonitor = info.monitor_of_sink != PA_INVALID_INDEX};
        });
}

AudioResult<PulseConnection::SinkDetails> PulseConnection::sinkDetails(const std::string& name) {
    return detailsByName<pa_sink_info, SinkDetails>(
        name, &pa_context_get_sink_info_by_name, [](const pa_sink_info& info) {
            return SinkDetails{
                .name = info.name,
                .monitorSourceName = info.monitor_source_name ? info.monitor_source_name : ""};
        });
}
