// Benchmark: records from the synthetic platform with conversion on both sources (44.1 kHz
// stereo int16 system audio, 16 kHz mono int16 microphone) and reports the capture program's CPU
// time and memory. Usage: capture_perftest [seconds, default 60] [system frames per callback,
// default 441: 10 ms]

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_test_support.h"

namespace {

// The offset 6 skips "VmRSS:"; strtol then passes over the blanks and stops at the unit. The
// result is -1 if the status file can't be opened or has no such line, as for a process that has
// already exited.
long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// CPU seconds of each thread of the process, by thread name.
std::map<std::string, double> threadCpu(pid_t pid) {
    std::map<std::string, double> cpu;
    // The kernel counts thread times in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // A thread name may itself hold blanks and parentheses, so it runs from the first "(" to
        // the last ")".
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // Two characters on from the closing parenthesis stands field 3 of the stat line, which is
        // why the count below starts at 3. Splitting the whole line at blanks would miscount for a
        // name with a blank in it.
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        // Threads of the same name are added up into one entry.
        cpu[stat.substr(open + 1, close - open - 1)] += (utime + stime) / tick;
    }
    return cpu;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    const int duration = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string systemFrames = argc > 2 ? argv[2] : "441";
    TempDir dir;
    // Neither source delivers 48 kHz stereo float, so both go through a converter. A microphone
    // callback of 1024 frames at 16 kHz covers 64 ms.
    CaptureChild child(dir.path(), {{"NUVELTA_SYNTHETIC_SYSTEM_FORMAT", "s16i:44100:2"},
                                    {"NUVELTA_SYNTHETIC_SYSTEM_FRAMES", systemFrames},
                                    {"NUVELTA_SYNTHETIC_MICROPHONE_FORMAT", "s16n:16000:1"},
                                    {"NUVELTA_SYNTHETIC_MICROPHONE_FRAMES", "1024"}});
    child.write(startFrame((dir / "bench.wav").string(), "Benchmark"));
    // Waiting for the ready frame keeps the start-up out of the seconds counted below.
    if (child.readLine() != "{\"status\":\"ready\"}") {
        std::fprintf(stderr, "the capture program did not get ready\n");
        return 1;
    }
    std::vector<long> rss;
    for (int second = 0; second < duration; ++second) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        rss.push_back(residentKiB(child.pid()));
    }
    // The threads are read before the stop, since their /proc entries are gone once the process
    // ends. Their sum therefore leaves out the work of finishing the file, which the totals from
    // the child's resource usage include.
    const auto perThread = threadCpu(child.pid());
    child.write("stop\n");
    const auto outcome = child.finish();
    // The two lines are the ready frame, counted although it was read above, and the stop result.
    if (outcome.exitCode != 0 || outcome.stdoutLines.size() != 2) {
        std::fprintf(stderr, "the recording failed: %s\n", outcome.stderrText.c_str());
        return 1;
    }
    const double cpu = seconds(outcome.usage.ru_utime) + seconds(outcome.usage.ru_stime);
    std::printf("recorded            %d s, system callbacks of %s frames (%s)\n", duration,
                systemFrames.c_str(), outcome.stdoutLines[1].c_str());
    std::printf("cpu time            %.3f s user %.3f s system %.3f s\n", cpu,
                seconds(outcome.usage.ru_utime), seconds(outcome.usage.ru_stime));
    // With 1.2 s of CPU time over 60 s this prints 1.2 s per minute and 2 % of one core.
    std::printf("cpu per minute      %.3f s (%.2f %% of one core)\n", cpu * 60 / duration,
                cpu * 100 / duration);
    double own = 0;
    for (const auto& [name, cpuSeconds] : perThread) {
        std::printf("  thread %-15s %.3f s\n", name.c_str(), cpuSeconds);
        // The threads that generate the test audio would not exist in a real recording, so they
        // are listed but not added.
        if (!name.starts_with("synthetic.")) own += cpuSeconds;
    }
    std::printf(
        "capture threads     %.3f s per minute (%.2f %% of one core), without the synthetic "
        "sources\n",
        own * 60 / duration, own * 100 / duration);
    std::printf("peak memory         %ld KiB\n", outcome.usage.ru_maxrss);
    if (rss.size() >= 5) {
        long highest = 0;
        // Index 4 is the sample taken after the fifth second. Starting there keeps the growth
        // during start-up out of the comparison, so a later rise stands out.
        for (std::size_t i = 4; i < rss.size(); ++i) highest = std::max(highest, rss[i]);
        std::printf("resident at 5 s     %ld KiB, highest after %ld KiB, at the end %ld KiB\n",
                    rss[4], highest, rss.back());
        std::printf("resident every 5 s ");
        // Indices 4, 9, 14 and so on are the samples after 5, 10 and 15 seconds.
        for (std::size_t i = 4; i < rss.size(); i += 5) std::printf(" %ld", rss[i]);
        std::printf(" KiB\n");
    }
    return 0;
}
