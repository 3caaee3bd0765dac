#include "platform/serial_queue.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

/// Where the queue's thread sleeps: a futex word that every wake-up changes. A wake-up costs the
/// waker one system call and the sleeper only its wait.
class WakeWord {
  public:
    std::uint32_t current() const { return word_.load(std::memory_order_acquire); }

    /// Sleeps until `wake` is called after `current` returned `seen`, or until `deadline`.
    void wait(std::uint32_t seen, const Clock::time_point* deadline) {
        timespec until{};
        if (deadline != nullptr) {
            const auto since = deadline->time_since_epoch();
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
            until.tv_sec = static_cast<std::time_t>(seconds.count());
            until.tv_nsec = static_cast<long>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
        }
        // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
        ::syscall(SYS_futex, address(), FUTEX_WAIT_BITSET_PRIVATE, seen,
                  deadline != nullptr ? &until : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    }

    void wake() {
        word_.fetch_add(1, std::memory_order_release);
        ::syscall(SYS_futex, address(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }

  private:
    std::uint32_t* address() { return reinterpret_cast<std::uint32_t*>(&word_); }

    std::atomic<std::uint32_t> word_{0};
    static_assert(sizeof(word_) == sizeof(std::uint32_t));
};

}  // namespace

struct RepeatingTimer::State {
    State(std::shared_ptr<SerialQueue::Impl> queue, std::chrono::nanoseconds interval)
        : queue(std::move(queue)), interval(interval) {}

    /// Runs the handler unless cancelled (queue thread, queue lock not held).
    void tick();
    /// Moves `due` to the next multiple of the interval after `now` (queue lock held).
    void advance(Clock::time_point now);

    const std::shared_ptr<SerialQueue::Impl> queue;
    const std::chrono::nanoseconds interval;

    // Guarded by the queue's mutex.
    Clock::time_point due;
    bool scheduled = false;

    // Guarded by `mutex`.
    std::mutex mutex;
    std::shared_ptr<const std::function<void()>> handler;
    bool cancelled = false;
};

struct SerialQueue::Impl {
    std::mutex mutex;
    WakeWord wakeWord;
    std::deque<std::function<void()>> blocks;
    /// The active timers; each is due at its `due`.
    std::vector<std::shared_ptr<RepeatingTimer::State>> timers;
    /// The thread sleeps or is about to: the next post must wake it (and clears this).
    bool sleeping = false;
    bool ending = false;
    std::thread thread;
    std::thread::id threadID;

    void post(std::function<void()> block, bool beforeTick) {
        bool notify = false;
        {
            std::lock_guard lock(mutex);
            blocks.push_back(std::move(block));
            if (!(beforeTick && !timers.empty())) notify = std::exchange(sleeping, false);
        }
        if (notify) wakeWord.wake();
    }

    /// Sleeps until woken or until `deadline` (lock held on entry and on return).
    void sleep(std::unique_lock<std::mutex>& lock, const Clock::time_point* deadline) {
        const std::uint32_t seen = wakeWord.current();
        sleeping = true;
        lock.unlock();
        wakeWord.wait(seen, deadline);
        lock.lock();
        sleeping = false;
    }

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (!blocks.empty()) {
                std::function<void()> block = std::move(blocks.front());
                blocks.pop_front();
                lock.unlock();
                // Destroyed before the lock is taken again: what it holds may end this queue.
                block();
                block = nullptr;
                lock.lock();
                continue;
            }
            if (ending) break;
            const auto next =
                std::ranges::min_element(timers, {}, [](const auto& timer) { return timer->due; });
            if (next == timers.end()) {
                sleep(lock, nullptr);
                continue;
            }
            if (Clock::now() < (*next)->due) {
                const Clock::time_point due = (*next)->due;
                sleep(lock, &due);
                continue;
            }
            const std::shared_ptr<RepeatingTimer::State> timer = *next;
            lock.unlock();
            timer->tick();
            lock.lock();
            if (timer->scheduled) timer->advance(Clock::now());
        }
        timers.clear();
    }
};

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), impl_(std::make_shared<Impl>()) {
    const std::string name = threadNameFor(label_);
    std::lock_guard lock(impl_->mutex);
    // The thread keeps the queue's state alive even when the queue is dropped from its own thread.
    impl_->thread = std::thread([impl = impl_, name] {
        pthread_setname_np(pthread_self(), name.c_str());
        // Ticks are due to the nanosecond: no slack for the kernel to gather wake-ups in.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        impl->run();
    });
    impl_->threadID = impl_->thread.get_id();
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->ending = true;
        impl_->sleeping = false;
    }
    impl_->wakeWord.wake();
    if (isCurrent()) {
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
}

void SerialQueue::async(std::function<void()> block) { impl_->post(std::move(block), false); }

void SerialQueue::asyncBeforeTick(std::function<void()> block) {
    impl_->post(std::move(block), true);
}

void SerialQueue::sync(const std::function<void()>& block) {
    if (isCurrent()) {
        block();
        return;
    }
    std::promise<void> done;
    async([&] {
        block();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == impl_->threadID; }

void RepeatingTimer::State::tick() {
    std::shared_ptr<const std::function<void()>> current;
    {
        std::lock_guard lock(mutex);
        if (cancelled) return;
        current = handler;
    }
    if (current && *current) (*current)();
}

void RepeatingTimer::State::advance(Clock::time_point now) {
    due = RepeatingTimer::nextDue(due, interval, now);
}

Clock::time_point RepeatingTimer::nextDue(Clock::time_point due, std::chrono::nanoseconds interval,
                                          Clock::time_point now) {
    due += interval;
    if (due <= now) {
        const auto missed = (now - due) / interval + 1;
        due += missed * interval;
    }
    return due;
}

RepeatingTimer::RepeatingTimer(SerialQueue& queue, std::chrono::nanoseconds interval)
    : state_(std::make_shared<State>(queue.impl_, interval)) {}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::setHandler(std::function<void()> handler) {
    auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(shared);
}

void RepeatingTimer::activate() {
    SerialQueue::Impl& queue = *state_->queue;
    const auto first = Clock::now() + state_->interval;
    bool notify = false;
    {
        std::lock_guard stateLock(state_->mutex);
        if (state_->cancelled) return;
        std::lock_guard queueLock(queue.mutex);
        state_->due = first;
        if (!std::exchange(state_->scheduled, true)) queue.timers.push_back(state_);
        notify = std::exchange(queue.sleeping, false);
    }
    if (notify) queue.wakeWord.wake();
}

void RepeatingTimer::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
    }
    SerialQueue::Impl& queue = *state_->queue;
    bool notify = false;
    {
        std::lock_guard lock(queue.mutex);
        if (std::exchange(state_->scheduled, false)) std::erase(queue.timers, state_);
        // Blocks that waited for a tick must not wait for one that no longer comes.
        if (!queue.blocks.empty() && queue.timers.empty())
            notify = std::exchange(queue.sleeping, false);
    }
    if (notify) queue.wakeWord.wake();
}
