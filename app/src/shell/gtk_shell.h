#pragma once

#include <expected>
#include <memory>

#include "shell/shell.h"

/// Builds the GTK window shell (plug-ins in the builder's order, managed state, the configured
/// windows, created hidden), runs its event loop on this thread with the setup hook as its first
/// work, and returns the exit status once the loop has ended. A failed setup hook prints
/// "Failed to setup app: " and its error and gives status 1.
std::expected<int, ShellError> run_gtk_shell(ShellConfig config, ShellBuilder builder,
                                             std::shared_ptr<AsyncRuntime> runtime);
