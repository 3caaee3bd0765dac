// The GTK shell in this very process, on a virtual X display and D-Bus session of its own.

#include "shell/gtk_shell.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <future>
#include <thread>

#include "os/runtime.h"
#include "scoped_env.h"
#include "shell/gtk_internal.h"
#include "support/desktop_session.h"

namespace {

TEST(GtkShellLoop, WorkOfOtherThreadsIsDroppedOnceTheLoopHasEnded) {
    DesktopSession session;
    ScopedEnv display("DISPLAY", session.display());
    ScopedEnv xauthority("XAUTHORITY", session.xauthority());
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.bus_address());
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (session.root() / "runtime").string());

    const std::thread::id main_thread = std::this_thread::get_id();
    std::atomic<int> ran_on_main{0};
    std::atomic<int> ran_elsewhere{0};
    const auto late_work = [&] {
        ++(std::this_thread::get_id() == main_thread ? ran_on_main : ran_elsewhere);
    };
    std::promise<void> loop_ended;
    std::thread worker;

    ShellBuilder builder;
    builder.setup = [&](WindowShell& app) -> std::expected<void, ShellError> {
        // Queued while the loop runs, still waiting when it ends.
        std::thread([&] { gtk_shell::invoke_on_main(late_work); }).join();
        // Posted after the end, when nothing holds the main context any more.
        worker = std::thread([&, ended = loop_ended.get_future()] {
            ended.wait();
            gtk_shell::invoke_on_main(late_work);
        });
        app.exit(0);
        return {};
    };
    ShellConfig config;
    config.product_name = "Nuvelta Companion";
    config.main_binary_name = "gtk_shell_test";
    auto status = run_gtk_shell(config, std::move(builder), std::make_shared<AsyncRuntime>(1, 1));
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(*status, 0);
    loop_ended.set_value();
    worker.join();
    // Whatever iterates the main context afterwards does not run it either.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(ran_elsewhere.load(), 0);
    EXPECT_EQ(ran_on_main.load(), 0);
}

TEST(ShortcutGrab, IsRepeatedOnceForEachDistinctLockMask) {
    // X's LockMask and Mod2Mask (X.h's macros do not mix with the test framework).
    constexpr unsigned kCapsLock = 1u << 1;
    constexpr unsigned kMod2 = 1u << 4;
    EXPECT_EQ(gtk_shell::lock_mask_variants(0), (std::vector<unsigned>{0, kCapsLock}));
    EXPECT_EQ(gtk_shell::lock_mask_variants(kMod2),
              (std::vector<unsigned>{0, kCapsLock, kMod2, kCapsLock | kMod2}));
}

}  // namespace
