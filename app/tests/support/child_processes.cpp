// Processes, read from /proc.
#include "child_processes.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Takes one pass over the numeric directories of /proc. A process that ends during the pass is
// left out, and if /proc cannot be opened the result is empty, since the error code overload does
// not throw.
std::vector<ListedProcess> listed_processes() {
    std::vector<ListedProcess> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // gone since the listing
        // "<pid> (<comm>) <state> <ppid> <pgrp> ...": the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        // Searching from the right finds the end of the name: for "7 (a) b) S 1 7" the rest is " S
        // 1 7", giving state S, parent 1, group 7.
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        ListedProcess process;
        if (!(rest >> process.state >> process.parent >> process.group)) continue;
        process.pid = std::stoi(name);
        found.push_back(process);
    }
    return found;
}

std::vector<ListedProcess> children_of(pid_t parent) {
    std::vector<ListedProcess> children;
    for (const ListedProcess& process : listed_processes())
        if (process.parent == parent) children.push_back(process);
    return children;
}
