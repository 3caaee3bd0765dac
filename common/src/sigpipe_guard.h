#pragma once

#include <signal.h>

/// Blocks SIGPIPE on this thread for its lifetime and swallows one raised meanwhile, so that a
/// write to a pipe or socket whose reader is gone fails with EPIPE instead of ending the program.
/// Keeps errno as the guarded call left it.
class SigpipeGuard {
  public:
    SigpipeGuard();
    ~SigpipeGuard();
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t previous_;
    bool was_pending_ = false;
};
