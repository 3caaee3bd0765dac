#include "platform/serial_queue.h"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace asio = boost::asio;

namespace {

constexpr std::size_t kThreadNameLimit = 15;

std::string threadNameFor(const std::string& label) {
    std::string name = label;
    while (name.size() > kThreadNameLimit) {
        const auto dot = name.find('.');
        if (dot == std::string::npos) return name.substr(name.size() - kThreadNameLimit);
        name.erase(0, dot + 1);
    }
    return name;
}

}  // namespace

struct SerialQueue::Impl {
    asio::io_context context{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
        context.get_executor()};
    std::thread thread;
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), impl_(std::make_shared<Impl>()) {
    const std::string name = threadNameFor(label_);
    // The thread keeps the context alive even when the queue is dropped from its own thread.
    impl_->thread = std::thread([impl = impl_, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        impl->context.run();
    });
}

SerialQueue::~SerialQueue() {
    asio::post(impl_->context, [impl = impl_] { impl->guard.reset(); });
    if (isCurrent()) {
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
}

void SerialQueue::async(std::function<void()> block) {
    asio::post(impl_->context, std::move(block));
}

void SerialQueue::sync(const std::function<void()>& block) {
    if (isCurrent()) {
        block();
        return;
    }
    std::promise<void> done;
    asio::post(impl_->context, [&] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const {
    return impl_->context.get_executor().running_in_this_thread();
}

struct RepeatingTimer::State : std::enable_shared_from_this<RepeatingTimer::State> {
    State(asio::io_context& context, std::chrono::nanoseconds interval)
        : timer(context), interval(interval) {}

    asio::steady_timer timer;
    const std::chrono::nanoseconds interval;
    std::chrono::steady_clock::time_point due;
    std::mutex mutex;
    std::function<void()> handler;
    bool cancelled = false;

    void schedule() {
        timer.expires_at(due);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) self->tick();
        });
    }

    void tick() {
        std::function<void()> current;
        {
            std::lock_guard lock(mutex);
            if (cancelled) return;
            current = handler;
        }
        if (current) current();
        const auto now = std::chrono::steady_clock::now();
        due += interval;
        if (due <= now) {
            const auto missed = (now - due) / interval + 1;
            due += missed * interval;
        }
        std::lock_guard lock(mutex);
        if (!cancelled) schedule();
    }
};

RepeatingTimer::RepeatingTimer(SerialQueue& queue, std::chrono::nanoseconds interval)
    : state_(std::make_shared<State>(queue.impl_->context, interval)) {}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::setHandler(std::function<void()> handler) {
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

void RepeatingTimer::activate() {
    const auto first = std::chrono::steady_clock::now() + state_->interval;
    asio::post(state_->timer.get_executor(), [state = state_, first] {
        std::lock_guard lock(state->mutex);
        if (state->cancelled) return;
        state->due = first;
        state->schedule();
    });
}

void RepeatingTimer::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
    }
    asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}
