// Serves the local API over a memory-only state, as a fresh start would, on the port given as
// the only argument; for the benchmark scripts.
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_state.h"
#include "inbox/store.h"
#include "local_api/router.h"
#include "local_api/server.h"
#include "os/runtime.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    AsyncRuntime runtime;
    const AppState state = AppState::memory_only(
        user_temporary_directory_for(TemporaryDirectoryEnv::from_process()) / "nuvelta-bench");
    boost::asio::co_spawn(runtime.next_context(),
                          serve_local_api(runtime, router_with_state(state), port),
                          boost::asio::use_future)
        .get();
    return 1;  // the server task only ends when binding or serving failed
}
