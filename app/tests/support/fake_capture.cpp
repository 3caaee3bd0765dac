#include "fake_capture.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

std::vector<pid_t> fake_capture_pids(const std::filesystem::path& dir) {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() == ".stdin") pids.push_back(std::stoi(entry.path().stem()));
    }
    return pids;
}

std::string fake_capture_stdin(const std::filesystem::path& dir, pid_t pid) {
    std::ifstream in(dir / (std::to_string(pid) + ".stdin"), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool process_gone(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
