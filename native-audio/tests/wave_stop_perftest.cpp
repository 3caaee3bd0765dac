// Benchmark: what finishing a recording's file costs at the stop. Writes `seconds` of frames in
// mixer ticks as fast as it can (so all of them may still wait in the page cache, as many do at
// a real stop), then times `WaveWriter::finalize`, which rewrites the header, puts the file on
// the disk and closes it. Usage: wave_stop_perftest <folder> [seconds, default 60] [runs,
// default 5]; run it once on a tmpfs and once on a folder of the real disk.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "wave_writer.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <folder> [seconds] [runs]\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const std::vector<float> left(960, 0.25f), right(960, -0.25f);
    for (int run = 0; run < runs; ++run) {
        const auto path = folder / ("wave-stop-" + std::to_string(run) + ".wav");
        auto writer = WaveWriter::init(path.string());
        if (!writer) {
            std::fprintf(stderr, "%s\n", description(writer.error()).c_str());
            return 1;
        }
        for (int tick = 0; tick < seconds * 50; ++tick) {
            if (auto appended = writer->append(left, right, Frames{960}); !appended) {
                std::fprintf(stderr, "%s\n", description(appended.error()).c_str());
                return 1;
            }
        }
        const auto before = std::chrono::steady_clock::now();
        const auto finished = writer->finalize(std::chrono::seconds(seconds));
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - before;
        if (!finished) {
            std::fprintf(stderr, "%s\n", description(finished.error()).c_str());
            return 1;
        }
        std::printf("run %d: %d s recording (%llu bytes), finalize %.2f ms\n", run + 1, seconds,
                    static_cast<unsigned long long>(finished->sizeBytes), took.count());
        std::filesystem::remove(path);
    }
    return 0;
}
