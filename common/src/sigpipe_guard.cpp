/*
 * Notes whether SIGPIPE was already pending before blocking it, so the destructor removes only a
 * signal that arrived during the guard's life.
 */
#include "sigpipe_guard.h"

#include <pthread.h>

#include <cerrno>

SigpipeGuard::SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &previous_);
}

SigpipeGuard::~SigpipeGuard() {
    const int error = errno;
    if (!was_pending_) {
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, SIGPIPE);
            // A zero timeout returns at once if the signal is already gone. This must happen
            // before the old mask is restored, or the pending signal would be delivered.
            const timespec zero{};
            while (sigtimedwait(&only, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    errno = error;
}
