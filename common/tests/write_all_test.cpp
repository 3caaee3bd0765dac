#include "write_all.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

struct Pipe {
    UniqueFd read, write;
};

Pipe make_pipe(int write_flags = 0) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    if (write_flags != 0) ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | write_flags);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::string read_all(const UniqueFd& fd) {
    std::string out;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return out;
        out.append(chunk, static_cast<std::size_t>(got));
    }
}

/// Far more than a pipe holds, and not the same at any two places a pipe's size apart.
std::string many_bytes() {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4099);
    return bytes;
}

/// Keeps a signal's disposition for the test's time.
class ScopedDisposition {
  public:
    ScopedDisposition(int signal, void (*handler)(int), int flags) : signal_(signal) {
        struct sigaction action{};
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, &previous_);
    }
    ~ScopedDisposition() { ::sigaction(signal_, &previous_, nullptr); }

  private:
    int signal_;
    struct sigaction previous_{};
};

void ignore(int) {}

TEST(WriteAll, AClosedReaderGivesEpipeAndLeavesNoSigpipe) {
    const ScopedDisposition sigpipe(SIGPIPE, SIG_DFL, 0);  // as a child of ours starts
    Pipe pipe = make_pipe();
    pipe.read.reset();
    const auto written = write_all(pipe.write, "lost");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::broken_pipe);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

/// Writes far more than the pipe holds while a reader first does `meanwhile`, then reads it all.
void expect_all_bytes_arrive(Pipe pipe, const std::function<void()>& meanwhile) {
    const std::string bytes = many_bytes();
    std::string received;
    std::thread reader([&] {
        meanwhile();
        received = read_all(pipe.read);
    });
    const auto written = write_all(pipe.write, bytes);
    pipe.write.reset();
    reader.join();
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(received == bytes) << received.size() << " of " << bytes.size() << " bytes";
}

TEST(WriteAll, WaitsForRoomOnANonBlockingOutput) {
    expect_all_bytes_arrive(make_pipe(O_NONBLOCK), [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pipe fills meanwhile
    });
}

TEST(WriteAll, GoesOnAfterASignalInterruptsIt) {
    // Without SA_RESTART a signal ends a blocked write early: short, or EINTR.
    const ScopedDisposition usr1(SIGUSR1, ignore, 0);
    const pthread_t writer = ::pthread_self();
    expect_all_bytes_arrive(make_pipe(), [writer] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::pthread_kill(writer, SIGUSR1);
        }
    });
}

TEST(WriteAll, AFullDeviceGivesEnospc) {
    const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full) << "no /dev/full";
    const auto written = write_all(full, "bytes");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::no_space_on_device);
}

}  // namespace
