#pragma once

// The starts and stops of recordings under way, and whether the program is closing: what
// quitting waits for before it exits.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

/// The count of starts and stops under way, and the closing that ends new starts. Safe to use
/// from any thread.
class WorkUnderWay {
  public:
    /// One start or stop, counted for as long as it lives.
    class Count {
      public:
        Count(Count&& other) noexcept;
        Count& operator=(Count&&) = delete;
        ~Count();

      private:
        friend class WorkUnderWay;
        Count(WorkUnderWay& work, std::size_t WorkUnderWay::* counter)
            : work_(&work), counter_(counter) {}

        WorkUnderWay* work_;
        std::size_t WorkUnderWay::* counter_;
    };

    /// The counts as they stand, held still for as long as the view lives: meanwhile no start or
    /// stop is counted, nor does one end.
    class View {
      public:
        bool closing() const { return work_->closing_; }
        std::size_t stops() const { return work_->stops_; }

      private:
        friend class WorkUnderWay;
        explicit View(const WorkUnderWay& work) : lock_(work.mutex_), work_(&work) {}

        std::unique_lock<std::mutex> lock_;
        const WorkUnderWay* work_;
    };

    WorkUnderWay() = default;
    WorkUnderWay(const WorkUnderWay&) = delete;
    WorkUnderWay& operator=(const WorkUnderWay&) = delete;

    /// Counts a start; none once the program is closing.
    std::optional<Count> begin_start();
    /// Counts a stop; a stop counts while the program closes too.
    Count begin_stop();
    /// No start begins from now on; waits, until `deadline`, for the starts under way to end.
    void close(std::chrono::steady_clock::time_point deadline);
    /// Waits, until `deadline`, for the stops under way to end.
    void wait_for_stops(std::chrono::steady_clock::time_point deadline);

    View view() const { return View(*this); }

  private:
    mutable std::mutex mutex_;
    std::condition_variable settled_;
    std::size_t starts_ = 0;  // guarded by mutex_
    std::size_t stops_ = 0;   // guarded by mutex_
    bool closing_ = false;    // guarded by mutex_
};
