/*
 * Opens a short-lived context of its own and asks two questions in turn over it: once the context
 * is ready, the server's info for the default sink's name, then that sink's entry for its monitor.
 * Each step is started from the libpulse callback of the one before, and every outcome goes
 * through `finish`, which keeps the answer and schedules `deliver`. That deferred call closes the
 * connection and then calls the handler, so even a connection that fails inside the constructor is
 * reported only after the constructor returned.
 */
#include "platform/pulse/pulse_default_sink_lookup.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop-api.h>
#include <pulse/operation.h>

#include <utility>

PulseDefaultSinkLookup::PulseDefaultSinkLookup(pa_mainloop_api* loop, const char* clientName,
                                               Handler handler)
    : loop_(loop), handler_(std::move(handler)) {
    context_ = pa_context_new(loop_, clientName);
    if (context_ == nullptr) {
        finish(std::nullopt);
        return;
    }
    pa_context_set_state_callback(context_, &PulseDefaultSinkLookup::onState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        finish(std::nullopt);
}

PulseDefaultSinkLookup::~PulseDefaultSinkLookup() {
    // A pending delivery holds a bare pointer to this object, so it has to be freed first.
    if (delivery_ != nullptr) loop_->defer_free(delivery_);
    closeConnection();
}

void PulseDefaultSinkLookup::closeConnection() {
    if (context_ == nullptr) return;
    // Disconnecting is itself a state change: with the callback still set, `onState` would run in
    // the middle of the teardown.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
}

void PulseDefaultSinkLookup::onState(pa_context* context, void* self) {
    auto* lookup = static_cast<PulseDefaultSinkLookup*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        pa_operation* operation =
            pa_context_get_server_info(context, &PulseDefaultSinkLookup::onServerInfo, self);
        if (operation != nullptr)
            pa_operation_unref(operation);
        else
            lookup->finish(std::nullopt);
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        lookup->finish(std::nullopt);
    }
}

void PulseDefaultSinkLookup::onServerInfo(pa_context* context, const pa_server_info* info,
                                          void* self) {
    auto* lookup = static_cast<PulseDefaultSinkLookup*>(self);
    if (info == nullptr) return lookup->finish(std::nullopt);
    // A server without a default sink did answer: the result is empty names, not the `nullopt` of
    // a failure.
    if (info->default_sink_name == nullptr || *info->default_sink_name == '\0')
        return lookup->finish(DefaultSink{});
    lookup->found_.name = info->default_sink_name;
    pa_operation* operation = pa_context_get_sink_info_by_name(
        context, info->default_sink_name, &PulseDefaultSinkLookup::onSinkInfo, self);
    if (operation != nullptr)
        pa_operation_unref(operation);
    else
        lookup->finish(std::nullopt);
}

void PulseDefaultSinkLookup::onSinkInfo(pa_context*, const pa_sink_info* info, int end,
                                        void* self) {
    auto* lookup = static_cast<PulseDefaultSinkLookup*>(self);
    // A found sink takes two calls: one with the entry and `end` 0, then one without an entry and
    // `end` nonzero. Only the latter finishes.
    if (info != nullptr && info->monitor_source_name != nullptr)
        lookup->found_.monitorName = info->monitor_source_name;
    // A default that went away meanwhile ends the list with no entry: no monitor to record.
    if (end != 0) lookup->finish(lookup->found_);
}

void PulseDefaultSinkLookup::finish(std::optional<DefaultSink> answer) {
    // The first answer stands. A failed connect, for example, may show both in `onState` and in
    // the return value the constructor checks.
    if (delivery_ != nullptr || !handler_) return;
    answer_ = std::move(answer);
    if (context_ != nullptr) pa_context_set_state_callback(context_, nullptr, nullptr);
    // Not from within the connection's own callbacks: the handler may destroy the lookup.
    delivery_ = loop_->defer_new(loop_, &PulseDefaultSinkLookup::deliver, this);
}

void PulseDefaultSinkLookup::deliver(pa_mainloop_api* loop, pa_defer_event* event, void* self) {
    auto* lookup = static_cast<PulseDefaultSinkLookup*>(self);
    // A defer event fires on each turn of the loop until it is freed or disabled.
    loop->defer_free(event);
    lookup->delivery_ = nullptr;
    lookup->closeConnection();
    // Moved out first: the call may destroy the lookup, and the handler with it.
    auto handler = std::move(lookup->handler_);
    handler(std::move(lookup->answer_));
}
