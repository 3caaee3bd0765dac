#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

/// A serial queue: one thread that runs the blocks given to it one after another, in order.
/// The thread is named after the queue's label (its trailing dot-separated parts that fit the
/// 15 bytes a Linux thread name holds: "com.nuvelta.helper.audio.mix" names it "audio.mix").
/// The thread sleeps on a futex until a block comes or its nearest timer is due,
/// so a block costs a wake-up only when the thread sleeps, and a timer tick costs one.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label);
    /// Runs the blocks already queued, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    /// Queues `block` and returns at once.
    void async(std::function<void()> block);
    /// Queues `block` like `async` but does not wake the thread while one of its timers is
    /// active: the block runs, in order, at the latest right before the next tick. For work
    /// that only a tick needs done.
    void asyncBeforeTick(std::function<void()> block);
    /// Queues `block` and waits until it has run (runs it in place when called on the queue).
    void sync(const std::function<void()>& block);
    /// True on the queue's own thread.
    bool isCurrent() const;

    struct Impl;

  private:
    std::string label_;
    std::shared_ptr<Impl> impl_;

    friend class RepeatingTimer;
};

/// A timer whose handler runs on a serial queue.
class Timer {
  public:
    virtual ~Timer() = default;
    /// Replaces the handler; an empty handler makes ticks do nothing.
    virtual void setHandler(std::function<void()> handler) = 0;
    /// Schedules the first tick.
    virtual void activate() = 0;
    /// No tick starts after this returns (one already running on the queue finishes).
    virtual void cancel() = 0;
};

/// A repeating timer whose handler runs on a serial queue: first tick one interval after
/// `start`, then one every interval, with no leeway. A tick that comes late is not made up: the
/// next tick is the next multiple of the interval after it. Safe to cancel from any thread.
class RepeatingTimer final : public Timer {
  public:
    RepeatingTimer(SerialQueue& queue, std::chrono::nanoseconds interval);
    ~RepeatingTimer() override;
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void setHandler(std::function<void()> handler) override;
    void activate() override;
    void cancel() override;

    /// When the tick after one that was `due` comes, a tick that ran at `now`: one interval
    /// later, or, when that has passed too, the first multiple of the interval after `now`.
    static std::chrono::steady_clock::time_point nextDue(std::chrono::steady_clock::time_point due,
                                                         std::chrono::nanoseconds interval,
                                                         std::chrono::steady_clock::time_point now);

    struct State;

  private:
    std::shared_ptr<State> state_;
};
