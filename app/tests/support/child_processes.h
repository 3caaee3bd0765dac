#pragma once

#include <sys/types.h>

#include <vector>

/// A process as /proc lists it.
struct ListedProcess {
    pid_t pid = 0;
    char state = 0;  // the state letter of /proc/<pid>/stat; 'Z' for one not yet reaped
    pid_t parent = 0;
    pid_t group = 0;
};

/// Every process that /proc lists, those not yet reaped included.
std::vector<ListedProcess> listed_processes();

/// The children of `parent` that /proc lists, those not yet reaped included.
std::vector<ListedProcess> children_of(pid_t parent);
