#include <cstdio>
#include <cstdlib>

#include "lib.h"
#include "shell/gtk_shell.h"

int main() {
    const int status = run(run_gtk_shell);
    // The run time's threads are not joined: a capture child may still be starting, and nothing
    // of the program's own is saved or stopped at exit.
    std::fflush(nullptr);
    std::_Exit(status);
}
