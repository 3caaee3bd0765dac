#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "text.h"

/// Writes lines to one of the program's own output streams on a thread of its own, so that an
/// output that nobody drains (a stalled journal, the pipe of a closed terminal) never holds the
/// caller. Lines that do not fit in its bounded queue are dropped and counted; the next line that
/// fits is preceded by a line saying how many were dropped.
class OutputEcho {
  public:
    static constexpr std::size_t kCapacity = 1024 * 1024;  // bytes queued at most

    /// The echo to standard output and to standard error; each lives as long as the program.
    static OutputEcho& standard_output();
    static OutputEcho& standard_error();

    OutputEcho(const OutputEcho&) = delete;
    OutputEcho& operator=(const OutputEcho&) = delete;

    /// Queues `line` (with its line end); never waits.
    void push(std::string line);

  private:
    OutputEcho(int fd, std::string_view prefix);
    void run();
    /// The line that says how many lines were dropped; counts from zero again. Under `mutex_`.
    std::string dropped_note();

    const int fd_;
    const std::string prefix_;  // of the line that counts dropped lines
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> lines_;
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_ = 0;
};

/// Splits a stream into lines of at most `limit` bytes: a longer line is cut, at a character
/// boundary when the bytes are UTF-8, and handed over in pieces, so that a line without end
/// never grows the buffer.
class EchoLines {
  public:
    explicit EchoLines(std::size_t limit) : limit_(limit) {}

    /// Hands every line completed by `bytes` to `emit(line, whole)`: `whole` is false for a
    /// piece of a cut line. A whole line comes without its line feed and the carriage return
    /// before it.
    template <class Emit>
    void feed(std::string_view bytes, Emit&& emit) {
        while (!bytes.empty()) {
            const auto end = bytes.find('\n');
            auto rest = bytes.substr(0, end);
            while (!rest.empty()) {
                if (pending_.size() >= limit_) {
                    const auto cut = complete_utf8_prefix(pending_);
                    emit(std::string_view(pending_).substr(0, cut), false);
                    pending_.erase(0, cut);
                }
                const auto n = std::min(rest.size(), limit_ - pending_.size());
                pending_.append(rest.substr(0, n));
                rest.remove_prefix(n);
            }
            if (end == std::string_view::npos) return;
            if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
            emit(std::string_view(pending_), true);
            pending_.clear();
            bytes.remove_prefix(end + 1);
        }
    }

    /// The last line, when the stream ended without a line feed.
    template <class Emit>
    void finish(Emit&& emit) {
        if (pending_.empty()) return;
        if (pending_.back() == '\r') pending_.pop_back();
        emit(std::string_view(pending_), true);
        pending_.clear();
    }

  private:
    const std::size_t limit_;
    std::string pending_;
};
