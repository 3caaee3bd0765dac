#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <vector>

/// A value behind its own mutex. Hold the mutex only for short, non-blocking work: copy what is
/// needed and release it before any file, database, process or network work.
template <class T>
struct Locked {
    std::mutex mutex;
    T value{};
};

/// A stored list. Each save numbers its copy; a copy older than the one already in the table is
/// dropped, so the table always ends as the newest copy however the saves interleave. The two
/// locks are never held together.
template <class T>
struct SavedList : Locked<std::vector<T>> {
    std::mutex save_mutex;
    std::uint64_t copies = 0;   // guarded by the list's mutex: the number of the newest copy
    std::uint64_t written = 0;  // guarded by `save_mutex`: the newest copy in the table
};

/// Copies the list and writes the copy with `save`, unless a newer copy is already in the table
/// (it holds this caller's change too, so there is nothing left to write).
template <class T, class Save>
auto save_newest(SavedList<T>& list, const Save& save) -> decltype(save(std::span<const T>())) {
    std::vector<T> copy;
    std::uint64_t number;
    {
        std::lock_guard lock(list.mutex);
        copy = list.value;
        number = ++list.copies;
    }
    std::lock_guard save_lock(list.save_mutex);
    if (number <= list.written) return {};
    if (auto saved = save(std::span<const T>(copy)); !saved) return saved;
    list.written = number;
    return {};
}

/// Whether the stored lists are in memory. A database that another process held locked at the
/// start is loaded once it lets go; until then saves fail as on a busy database, and the API's
/// routes wait.
class StoreLoad {
  public:
    bool loaded() const { return loaded_.load(); }
    void set(bool loaded) { loaded_.store(loaded); }

  private:
    std::atomic<bool> loaded_{true};
};
