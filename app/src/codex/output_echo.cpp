#include "codex/output_echo.h"

#include <unistd.h>

#include <thread>

#include "write_all.h"

OutputEcho& OutputEcho::standard_output() {
    // Never destroyed: its thread may be blocked on the output when the program ends.
    static auto* const echo = new OutputEcho(STDOUT_FILENO, "[codex] ");
    return *echo;
}

OutputEcho& OutputEcho::standard_error() {
    static auto* const echo = new OutputEcho(STDERR_FILENO, "[codex] ");
    return *echo;
}

OutputEcho::OutputEcho(int fd, std::string_view prefix) : fd_(fd), prefix_(prefix) {
    std::thread([this] { run(); }).detach();
}

std::string OutputEcho::dropped_note() {
    std::string note = prefix_ + std::to_string(dropped_) + (dropped_ == 1 ? " line" : " lines") +
                       " dropped: the output was not being read\n";
    dropped_ = 0;
    return note;
}

void OutputEcho::push(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (queued_bytes_ + line.size() > kCapacity) {
            ++dropped_;
            return;
        }
        if (dropped_ > 0) {
            auto note = dropped_note();
            queued_bytes_ += note.size();
            lines_.push_back(std::move(note));
        }
        queued_bytes_ += line.size();
        lines_.push_back(std::move(line));
    }
    wake_.notify_one();
}

void OutputEcho::run() {
    for (;;) {
        std::string line;
        bool queued = false;
        {
            std::unique_lock lock(mutex_);
            // Lines are dropped only while a write is under way, so a count left once the queue
            // has emptied is seen here and told at once.
            wake_.wait(lock, [&] { return !lines_.empty() || dropped_ > 0; });
            if (!lines_.empty()) {
                line = std::move(lines_.front());
                lines_.pop_front();
                queued = true;
            } else {
                line = dropped_note();
            }
        }
        (void)write_all(fd_, line);  // a line the output cannot take is lost
        if (!queued) continue;
        std::lock_guard lock(mutex_);
        queued_bytes_ -= line.size();
    }
}
