// Children of a process, read from /proc.
#include "child_processes.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

std::vector<ListedChild> children_of(pid_t parent) {
    std::vector<ListedChild> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;  // gone since the listing
        // "<pid> (<comm>) <state> <ppid> ...": the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        ListedChild child;
        pid_t listed_parent = 0;
        rest >> child.state >> listed_parent;
        if (listed_parent != parent) continue;
        child.pid = std::stoi(name);
        found.push_back(child);
    }
    return found;
}
