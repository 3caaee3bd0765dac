#pragma once

#include <mutex>

#include "recording/recorder.h"

/// What a `Recorder` keeps about the work under way, for tests of its order.
struct RecorderWorkProbe {
    /// The lock of the work under way: while a test holds it, no start or stop can be counted.
    static std::mutex& work_mutex(Recorder& recorder) { return recorder.work_mutex_; }
    /// Read with `work_mutex` held.
    static std::size_t stops(const Recorder& recorder) { return recorder.stops_; }
    static bool closing(Recorder& recorder) {
        std::lock_guard lock(recorder.work_mutex_);
        return recorder.closing_;
    }
};
