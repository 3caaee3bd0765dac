#include <cstdio>
#include <cstdlib>

#include "app_controller.h"
#include "shell/gtk_shell.h"

int main() {
    // Before any thread: quitting by a signal saves the recording in progress first.
    block_quit_signals();
    const int status = run(run_gtk_shell, true);
    // The run time's threads are not joined: a capture child may still be starting. The recording
    // in progress was saved to the inbox before the event loop ended.
    std::fflush(nullptr);
    std::_Exit(status);
}
