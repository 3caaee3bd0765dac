// Benchmark of the shipped capture program on a private PulseAudio daemon (speakers 44.1 kHz
// stereo s16, microphone 16 kHz mono s16), tones playing into both the whole time:
// - the time from writing the start frame to reading the ready frame, over ten recordings;
// - CPU time and memory of one long recording (default 60 s), and the CPU time the server's
//   processes spent meanwhile.
// Run by hand: build/test-bin/pulse_capture_perftest [seconds] [pulseaudio|pipewire]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "pulse_daemon.h"
#include "pulse_sound.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

/// User plus system CPU seconds so far of a process or one of its threads ("<pid>/task/<tid>").
double cpuSeconds(const std::string& process) {
    std::ifstream in("/proc/" + process + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The thread name in parentheses may itself hold blanks or parentheses, so parsing begins
    // after the last one. Skipping ") " makes the state, field 3, the first field read.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        // Fields 14 and 15 are user and system time in clock ticks. At 100 ticks a second, 150 +
        // 50 ticks make 2.0 s.
        if (index == 14 || index == 15) ticks += std::stod(field);
        if (index == 15) break;
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

/// Times a thread ("<pid>/task/<tid>") went to sleep so far: its wake-ups.
long wakeups(const std::string& task) {
    std::ifstream in("/proc/" + task + "/status");
    for (std::string line; std::getline(in, line);) {
        // Matching from the start of the line keeps out "nonvoluntary_ctxt_switches", which counts
        // preemptions and not sleeps.
        if (line.starts_with("voluntary_ctxt_switches:"))
            return std::stol(line.substr(line.find(':') + 1));
    }
    return 0;
}

/// A "VmRSS"/"VmHWM" line of /proc/<pid>/status, in KiB.
long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // The colon makes the key match as a whole, and stol skips the blanks before the number
        // and stops at the unit after it. A missing line gives -1.
        if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

/// The threads of a process: name and "<pid>/task/<tid>".
std::vector<std::pair<std::string, std::string>> threadsOf(pid_t pid) {
    // A list and not a map, because several threads may carry the same name. The caller adds those
    // up.
    std::vector<std::pair<std::string, std::string>> threads;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
        std::ifstream in(entry.path() / "comm");
        std::string name;
        std::getline(in, name);
        threads.emplace_back(name,
                             std::to_string(pid) + "/task/" + entry.path().filename().string());
    }
    return threads;
}

std::optional<TestProcess> startCapture(const TempDir& temp) {
    auto options = TestProcess::Options::piped();
    options.environment["TMPDIR"] = temp.path().string();
    return TestProcess::start({NUVELTA_AUDIO_BIN}, options);
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is no number reads as 0 and is raised to 1, so the loop below runs at least once.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const bool pipewire = argc > 2 && std::string(argv[2]) == "pipewire";
    auto daemon = PulseDaemon::start(
        {.server = pipewire ? PulseDaemon::Server::pipewire : PulseDaemon::Server::pulseaudio});
    if (!daemon) {
        std::fprintf(stderr, "%s\n", daemon.error().c_str());
        return 1;
    }
    TempDir temp;
    // The 30 extra seconds leave room for the ten short runs, which come before the long recording
    // while the same tones play.
    if (!makeTone(temp / "speakers.wav", 440, seconds + 30) ||
        !makeTone(temp / "microphone.wav", 1000, seconds + 30, 16000, 1)) {
        std::fprintf(stderr, "sox failed\n");
        return 1;
    }
    auto speakers = playInto(PulseDaemon::kSpeakers, temp / "speakers.wav");
    auto microphone = playInto(PulseDaemon::kMicrophoneInput, temp / "microphone.wav");
    std::this_thread::sleep_for(500ms);

    std::vector<double> readyMs;
    for (int run = 0; run < 10; ++run) {
        auto capture = startCapture(temp);
        std::this_thread::sleep_for(100ms);  // program loaded and waiting for its frame
        // The clock starts before the write, so sending the frame is part of the measured time,
        // while the pause above keeps program loading out of it.
        const auto written = Clock::now();
        capture->write(startFrame((temp / ("ready-" + std::to_string(run) + ".wav")).string()));
        if (!capture->readLine(10s)) {
            std::fprintf(stderr, "no ready frame: %s\n", capture->readStderr().c_str());
            return 1;
        }
        readyMs.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - written).count());
        // Each run is stopped and waited for before the next begins, so two captures never overlap
        // in the timings.
        capture->write("stop\n");
        capture->closeStdin();
        capture->readLine(10s);
        capture->wait();
    }
    std::ranges::sort(readyMs);
    // With ten sorted values, index 5 is the upper of the two middle ones, not their mean.
    std::printf("start frame to ready frame: median %.1f ms, min %.1f ms, max %.1f ms (10 runs)\n",
                readyMs[readyMs.size() / 2], readyMs.front(), readyMs.back());

    auto capture = startCapture(temp);
    capture->write(startFrame((temp / "long.wav").string()));
    if (!capture->readLine(10s)) return 1;
    const pid_t pid = capture->pid();
    const auto started = Clock::now();
    // The baselines are taken after the ready frame, so the cost of starting up is left out of the
    // CPU figures.
    const double cpuAtStart = cpuSeconds(std::to_string(pid));
    std::map<std::string, double> threadsAtStart;
    std::map<std::string, long> wakeupsAtStart;
    std::map<std::string, double> serverCpuAtStart;
    for (const auto& [name, serverPid] : (*daemon)->serverProcesses())
        serverCpuAtStart[name] = cpuSeconds(std::to_string(serverPid));
    for (const auto& [name, task] : threadsOf(pid)) {
        // Threads with the same name are summed, here and at the end, so the two totals can be
        // subtracted name by name.
        threadsAtStart[name] += cpuSeconds(task);
        wakeupsAtStart[name] += wakeups(task);
    }
    std::printf("recording %d s; resident memory (KiB):", seconds);
    for (int elapsed = 0; elapsed < seconds; ++elapsed) {
        // Each wake-up is counted from the common start, so the time spent printing does not add
        // up over a long run.
        std::this_thread::sleep_until(started + std::chrono::seconds(elapsed + 1));
        // Prints every tenth second and the last one: a run of 25 s shows 10, 20 and 25.
        if ((elapsed + 1) % 10 == 0 || elapsed + 1 == seconds)
            std::printf(" %ds=%ld", elapsed + 1, statusKiB(pid, "VmRSS"));
        std::fflush(stdout);
    }
    // The closing figures have to be read before the stop is sent: once the program has exited and
    // been waited for, its /proc entries are gone. This also keeps the work of finishing the file
    // out of the figures.
    const double cpu = cpuSeconds(std::to_string(pid)) - cpuAtStart;
    std::map<std::string, double> threadCpu;
    std::map<std::string, long> threadWakeups;
    for (const auto& [name, task] : threadsOf(pid)) {
        threadCpu[name] += cpuSeconds(task);
        threadWakeups[name] += wakeups(task);
    }
    std::map<std::string, double> serverCpu;
    for (const auto& [name, serverPid] : (*daemon)->serverProcesses())
        serverCpu[name] = cpuSeconds(std::to_string(serverPid)) - serverCpuAtStart[name];
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    // This peak covers the program's whole life, start-up included, unlike the CPU time, which is
    // a difference.
    const long peak = statusKiB(pid, "VmHWM");
    capture->write("stop\n");
    capture->closeStdin();
    const auto result = capture->readLine(20s);
    capture->wait();
    // The share is of a single core: 0.6 s of CPU over 60 s prints 1.00%, and several busy threads
    // could pass 100%.
    std::printf("\nCPU %.2f s over %.1f s = %.2f%% of one core; peak resident %ld KiB\n", cpu, wall,
                100 * cpu / wall, peak);
    std::printf("CPU by thread:");
    // A name that was not there at the start reads as 0 from the map, so a thread born during the
    // recording counts with all its time.
    for (const auto& [name, total] : threadCpu)
        std::printf(" %s %.2f s", name.c_str(), total - threadsAtStart[name]);
    std::printf("\nwake-ups per second by thread:");
    // The difference is divided by the measured time, not the requested seconds: 6,000 wake-ups
    // over 60.0 s print as 100.
    for (const auto& [name, total] : threadWakeups)
        std::printf(" %s %.0f", name.c_str(), double(total - wakeupsAtStart[name]) / wall);
    std::printf("\nserver CPU by process:");
    for (const auto& [name, total] : serverCpu) std::printf(" %s %.2f s", name.c_str(), total);
    // The figures are only printed and no limit is checked. A stop result that did not come within
    // 20 s shows as "(none)", and the exit status is still 0.
    std::printf("\nstop result: %s\n", result.value_or("(none)").c_str());
    return 0;
}
