// Serves the helper's real router on an ephemeral loopback port with one claimed recording whose
// audio is the given file, for bench/inbox_download.sh. Prints "<port> <token> <origin>" and
// serves until SIGINT or SIGTERM.
//
//   inbox_download_server <data dir> <audio file>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "app_state.h"
#include "http/server.h"
#include "inbox/store.h"
#include "local_api/inbox_records.h"
#include "local_api/router.h"
#include "os/runtime.h"

namespace {

// The token and origin go into the state's session list and are also printed, so the reader of the
// output line holds the pair the router was given.
constexpr const char* kToken = "7d3f2b8a-5c41-4e96-8a0d-2f6b1c9e4a73";
constexpr const char* kOrigin = "http://localhost:5177";
constexpr const char* kRecordingId = "bench-recording";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: inbox_download_server <data dir> <audio file>\n");
        return 2;
    }
    const std::filesystem::path data_dir = argv[1];
    const std::filesystem::path audio = argv[2];

    auto store = HelperStore::open_at(data_dir / "helper.db");
    if (!store) {
        std::fprintf(stderr, "failed to open store: %s\n", store.error().text().c_str());
        return 1;
    }
    auto state = AppState::from_store(std::move(*store));
    if (!state) {
        std::fprintf(stderr, "failed to load store: %s\n", state.error().text().c_str());
        return 1;
    }
    // Added to the state directly, with no pairing exchange, and before the router is built or the
    // port opened, so the pair is in place for the first request.
    state->trusted_sessions->value.push_back(PairingToken{kToken, kOrigin, std::nullopt});
    StoredRecording recording;
    recording.id = kRecordingId;
    recording.state = RecordingState::Known::ClaimedReview;
    recording.title = "Benchmark";
    recording.audio_path = audio.string();
    recording.created_at = "1718000000000";
    // This overload throws when the file is missing or its size cannot be read. Nothing here
    // catches that, so the program then ends before it prints a port.
    recording.size_bytes = std::filesystem::file_size(audio);
    recording.claimed = true;
    recording.stored_audio_mime_type = "audio/wav";
    if (auto saved = state->inbox->add(recording); !saved) {
        std::fprintf(stderr, "failed to save inbox: %s\n", saved.error().text().c_str());
        return 1;
    }

    // Block the stop signals before any thread starts, so only sigwait below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    AsyncRuntime runtime;
    auto& context = runtime.next_context();
    // Port 0 lets the system choose a free port, so runs side by side do not collide. The number
    // actually given is read back from the acceptor below.
    auto acceptor = http::bind_listener(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    if (!acceptor) {
        std::fprintf(stderr, "failed to bind: %s\n", acceptor.error().message().c_str());
        return 1;
    }
    const auto port = acceptor->local_endpoint().port();
    auto router = router_with_state(*state);
    // The coroutine holds the acceptor, runtime and router by reference. They are locals of main,
    // so main must not return while it can still run.
    boost::asio::co_spawn(
        context,
        [&]() -> boost::asio::awaitable<void> { co_await http::serve(*acceptor, runtime, router); },
        boost::asio::detached);

    std::printf("%u %s %s\n", port, kToken, kOrigin);
    // Standard output is fully buffered when it is a pipe. Without the flush the line would stay
    // in the buffer while main waits below, and a script reading it would hang.
    std::fflush(stdout);
    int signal = 0;
    // Keeps main, and with it the objects the server task refers to, alive until a stop signal
    // arrives. The runtime is then stopped before they are destroyed.
    sigwait(&stop_signals, &signal);
    runtime.stop();
    return 0;
}
