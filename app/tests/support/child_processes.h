#pragma once

#include <sys/types.h>

#include <vector>

/// A child process as /proc lists it.
struct ListedChild {
    pid_t pid = 0;
    char state = 0;  // the state letter of /proc/<pid>/stat; 'Z' for one not yet reaped
};

/// The children of `parent` that /proc lists, those not yet reaped included.
std::vector<ListedChild> children_of(pid_t parent);
