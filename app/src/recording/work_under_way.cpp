/*
 * Counts starts and stops with tokens whose destruction lowers the counter and wakes the waiters,
 * under one mutex.
 */
#include "recording/work_under_way.h"

#include <utility>

// The moved-from token loses its pointer, so a start or stop is subtracted once however often its
// token moves.
WorkUnderWay::Count::Count(Count&& other) noexcept
    : work_(std::exchange(other.work_, nullptr)), counter_(other.counter_) {}

WorkUnderWay::Count::~Count() {
    if (work_ == nullptr) return;
    std::lock_guard lock(work_->mutex_);
    --(work_->*counter_);
    work_->settled_.notify_all();
}

std::optional<WorkUnderWay::Count> WorkUnderWay::begin_start() {
    std::lock_guard lock(mutex_);
    // Tested and counted under one lock, so close() either sees this start or has already refused
    // it.
    if (closing_) return std::nullopt;
    ++starts_;
    return Count(*this, &WorkUnderWay::starts_);
}

WorkUnderWay::Count WorkUnderWay::begin_stop() {
    std::lock_guard lock(mutex_);
    ++stops_;
    return Count(*this, &WorkUnderWay::stops_);
}

void WorkUnderWay::close(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    closing_ = true;
    settled_.wait_until(lock, deadline, [&] { return starts_ == 0; });
}

void WorkUnderWay::wait_for_stops(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    settled_.wait_until(lock, deadline, [&] { return stops_ == 0; });
}
