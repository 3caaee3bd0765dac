#pragma once

#include <expected>
#include <system_error>
#include <utility>

/// An open file descriptor; closes itself when dropped. The one owner of every descriptor the
/// two programs open.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Closes the descriptor, if any; a failure to close is not reported.
    void reset();
    /// Closes the descriptor, if any, and reports the close's error: for a file written to, the
    /// last word on whether its data could be written. The owner is empty afterwards either way.
    std::expected<void, std::error_code> close();
    /// Gives up ownership: the caller closes the descriptor (and may see its close fail).
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};
