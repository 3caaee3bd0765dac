/*
 * Checks the WAV writer against real files in a temporary folder: a writer is opened with `init`,
 * fed with `append`, then closed with `finalize` or deleted with `discard`, and the result is read
 * back by path. The expected sizes follow from one layout: a 44-byte header, then 4 bytes a frame
 * (two 16-bit channels), with the RIFF size 8 below the file's length. Some checks read the file
 * while the writer is still open, to see what an interrupted recording would leave. Filling a disk
 * and reading as another user depend on the machine's privileges, so those parts skip where they
 * cannot run.
 */
#include "wave_writer.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "capture_test_support.h"
#include "other_user.h"
#include "pcm_sample.h"
#include "scoped_umask.h"

namespace {

using namespace std::chrono_literals;

TEST(WaveWriter, OpensWithTheHeaderForNoData) {
    TempDir dir;
    auto writer = WaveWriter::init((dir / "a.wav").string());
    ASSERT_TRUE(writer.has_value());
    const WavFile wav = readWav(dir / "a.wav");
    ASSERT_TRUE(wav.wellFormed);
    EXPECT_EQ(wav.fileSize, 44U);
    // 36 is the 44-byte header less the 8 bytes of the RIFF tag and the size field itself, which
    // the RIFF size does not count.
    EXPECT_EQ(wav.riffSize, 36U);
    EXPECT_EQ(wav.dataSize, 0U);
    EXPECT_EQ(wav.audioFormat, 1);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.sampleRate, 48000U);
    // 48000 frames a second × 4 bytes a frame.
    EXPECT_EQ(wav.byteRate, 192000U);
    EXPECT_EQ(wav.blockAlign, 4);
    EXPECT_EQ(wav.bitsPerSample, 16);
}

TEST(WaveWriter, ConvertsSamplesByTheSampleRule) {
    // Full scale is lopsided, as in any 16-bit sample: 1.0 stops at 32767 while -1.0 reaches
    // -32768. Values past either end and the infinities clamp instead of wrapping round, and NaN
    // becomes silence.
    const std::pair<float, std::int16_t> cases[] = {
        {1.0f, 32767},       {2.0f, 32767},   {-1.0f, -32768},   {-3.0f, -32768},
        {0.5f, 16384},       {-0.5f, -16384}, {0.25f, 8192},     {0.0f, 0},
        {-0.99999f, -32767}, {NAN, 0},        {INFINITY, 32767}, {-INFINITY, -32768},
    };
    for (const auto& [value, sample] : cases) EXPECT_EQ(pcmSample(value), sample) << value;
}

TEST(WaveWriter, WritesInterleavedFramesAndFinalHeader) {
    TempDir dir;
    const auto path = dir / "a.wav";
    auto writer = WaveWriter::init(path.string());
    ASSERT_TRUE(writer.has_value());
    // The fourth sample, 9.0, lies past the count of 3 given below. Were it written, it would show
    // up as a clamped 32767 and 4 more bytes.
    const std::vector<float> left = {0.5f, -1.0f, 1.0f, 9.0f};
    const std::vector<float> right = {-0.5f, 0.25f, 0.0f, 9.0f};
    ASSERT_TRUE(
        writer->append(left, right, Frames{3}).has_value());  // samples past the count ignored
    // A count of zero succeeds and adds nothing: the final size below still holds three frames, 3
    // × 4 = 12 bytes.
    ASSERT_TRUE(writer->append(left, right, Frames{0}).has_value());
    // Within the refresh interval the header still claims no data.
    EXPECT_EQ(readWav(path).dataSize, 0U);

    const auto result = writer->finalize(0s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->sizeBytes, 44U + 12U);
    EXPECT_DOUBLE_EQ(result->durationSeconds, 3 / 48000.0);
    const WavFile wav = readWav(path);
    EXPECT_EQ(wav.fileSize, 56U);
    EXPECT_EQ(wav.riffSize, 36U + 12U);
    EXPECT_EQ(wav.dataSize, 12U);
    // Each channel comes back in its own order, so a swap of left and right, or samples stored one
    // channel after the other, would fail here.
    EXPECT_EQ(wav.left, (std::vector<std::int16_t>{16384, -32768, 32767}));
    EXPECT_EQ(wav.right, (std::vector<std::int16_t>{-16384, 8192, 0}));
}

TEST(WaveWriter, BringsTheHeaderSizesUpToDateWhileRecording) {
    const std::vector<float> block(960, 0.5f);  // one mixer tick
    TempDir dir;
    const auto path = dir / "a.wav";
    auto writer = WaveWriter::init(path.string());
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->append(block, block, Frames{960}).has_value());
    // The refresh happens inside `append`, once the interval has passed. Sleeping for the whole
    // interval makes the next append due for one, however fast the machine is.
    std::this_thread::sleep_for(WaveWriter::kHeaderRefreshInterval);
    ASSERT_TRUE(writer->append(block, block, Frames{960}).has_value());
    // What a kill would leave now: a whole, valid file.
    const WavFile cut = readWav(path);
    ASSERT_TRUE(cut.wellFormed);
    // The refreshed header counts the block of the very append that triggered it: 2 × 960 frames ×
    // 4 bytes = 7680.
    EXPECT_EQ(cut.dataSize, 2U * 3840U);
    EXPECT_EQ(cut.riffSize, 36U + 2U * 3840U);
    EXPECT_EQ(cut.fileSize, 44U + cut.dataSize);
    ASSERT_TRUE(writer->append(block, block, Frames{960}).has_value());
    EXPECT_EQ(readWav(path).dataSize, 2U * 3840U) << "not rewritten with every block";
    const auto result = writer->finalize(0s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(readWav(path).dataSize, 3U * 3840U);
}

TEST(WaveWriter, AFullDiskLeavesTheFileAtItsLastWholeBlock) {
    TempDir dir;
    const auto disk = dir / "disk";
    if (const auto refused = mountSmallDisk(disk, 16 * 1024))
        GTEST_SKIP() << "no private file system to fill: " << *refused;
    const auto path = disk / "a.wav";
    auto writer = WaveWriter::init(path.string());
    ASSERT_TRUE(writer.has_value());
    // One block is 1000 × 4 = 4000 bytes. Ten would need 40000, far more than the 16384 asked for
    // above, so an append has to fail before the loop runs out.
    const std::vector<float> block(1000, 0.25f);
    std::string failure;
    for (int i = 0; i < 10 && failure.empty(); ++i) {
        if (auto written = writer->append(block, block, Frames{1000}); !written)
            failure = description(written.error());
    }
    // Also fails when no append failed, since an empty text does not contain the message.
    EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
    // `frameCount` must leave out the failed block altogether, even if part of it reached the disk
    // before the space ran out.
    EXPECT_EQ(toBytes(writer->frameCount()).count() % 4000, 0);
    EXPECT_EQ(std::filesystem::file_size(path),
              44U + static_cast<std::uint64_t>(toBytes(writer->frameCount()).count()))
        << "no part of the failed block stays";
    // A failed append does not spoil the writer: the file can still be finalized, and its header
    // then describes the blocks that were kept.
    const auto result = writer->finalize(0s);
    ASSERT_TRUE(result.has_value()) << description(result.error());
    const WavFile wav = readWav(path);
    EXPECT_EQ(wav.dataSize, toBytes(writer->frameCount()).count());
    EXPECT_EQ(wav.fileSize, result->sizeBytes);
    ::umount2(disk.c_str(), MNT_DETACH);
}

TEST(WaveWriter, ReportsTheLongerOfClockAndWrittenDuration) {
    const std::vector<float> silence(48000, 0.0f);
    // 48000 frames last 1 s. A clock of 0 s therefore yields 1.0, and a clock of 2.5 s wins over
    // the frames. The clock changes the reported duration alone; no silence is added to the file
    // to match it.
    for (const auto& [clock, expected] : {std::pair{0.0, 1.0}, std::pair{2.5, 2.5}}) {
        TempDir dir;
        auto writer = WaveWriter::init((dir / "a.wav").string());
        ASSERT_TRUE(writer.has_value());
        ASSERT_TRUE(writer->append(silence, silence, Frames{48000}).has_value());
        const auto result = writer->finalize(std::chrono::duration<double>(clock));
        ASSERT_TRUE(result.has_value());
        EXPECT_DOUBLE_EQ(result->durationSeconds, expected);
        EXPECT_EQ(result->sizeBytes, 44U + 4U * 48000U);
    }
}

TEST(WaveWriter, RefusesCountsItCannotServeAndWritesNothing) {
    TempDir dir;
    auto writer = WaveWriter::init((dir / "a.wav").string());
    ASSERT_TRUE(writer.has_value());
    const std::vector<float> four(4, 0.1f), two(2, 0.1f);
    // Right too short for the count, left too short, then a negative count with ample samples. The
    // `L` suffixes give the three tuples one type, which the braced list needs.
    for (const auto& [left, right, count] :
         {std::tuple{four, two, 3L}, std::tuple{two, four, 3L}, std::tuple{four, four, -1L}}) {
        const auto appended = writer->append(left, right, Frames{count});
        ASSERT_FALSE(appended.has_value());
        EXPECT_EQ(description(appended.error()),
                  "WaveWriter requires 48 kHz stereo float32 PCM buffers.");
    }
    // The size and the frame count both stay put, so a refused call leaves no trace in the file or
    // in the writer's count.
    EXPECT_EQ(writer->frameCount().count(), 0);
    EXPECT_EQ(std::filesystem::file_size(dir / "a.wav"), 44U);
}

TEST(WaveWriter, FinalizingTwiceWritesNothingTheSecondTime) {
    TempDir dir;
    const auto path = dir / "a.wav";
    auto writer = WaveWriter::init(path.string());
    ASSERT_TRUE(writer.has_value());
    const std::vector<float> samples(10, 0.5f);
    ASSERT_TRUE(writer->append(samples, samples, Frames{10}).has_value());
    const auto first = writer->finalize(1.5s);
    ASSERT_TRUE(first.has_value());
    // Whatever happens to the file afterwards, a second finalize leaves it alone.
    std::ofstream(path, std::ios::app) << "tail";
    // The duration is worked out afresh from this call's clock: with 0 s, the 10 frames decide,
    // not the 1.5 s passed before.
    const auto second = writer->finalize(0s);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->sizeBytes, first->sizeBytes);
    EXPECT_DOUBLE_EQ(second->durationSeconds, 10 / 48000.0);
    // 44 header bytes, 10 × 4 of samples and the 4 of "tail". Cutting the file back to its
    // recorded length would give 84.
    EXPECT_EQ(std::filesystem::file_size(path), 44U + 40U + 4U);
}

TEST(WaveWriter, DiscardDeletesTheFileAlsoAfterFinalizing) {
    TempDir dir;
    const auto path = dir / "a.wav";
    auto open = WaveWriter::init(path.string());
    ASSERT_TRUE(open.has_value());
    open->discard();
    EXPECT_FALSE(std::filesystem::exists(path));
    open->discard();  // nothing left: still fine

    // The path is free again after the discard, so a new writer can take it.
    auto finished = WaveWriter::init(path.string());
    ASSERT_TRUE(finished.has_value());
    ASSERT_TRUE(finished->finalize(0s).has_value());
    finished->discard();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WaveWriter, CreatesMissingFoldersAndReplacesAnExistingFile) {
    TempDir dir;
    const auto path = dir / "a" / "b" / "c.wav";
    // The writer is a temporary that is gone by the end of this statement. Going away without
    // `finalize` or `discard` leaves the file in place, as the size check shows.
    ASSERT_TRUE(WaveWriter::init(path.string()).has_value());
    EXPECT_EQ(std::filesystem::file_size(path), 44U);

    // This stream is closed at the end of the statement, so all 1000 bytes are in the file before
    // the writer opens it. A size of 44 then proves that none of the old content stays behind the
    // header.
    std::ofstream(dir / "old.wav") << std::string(1000, 'x');
    ASSERT_TRUE(WaveWriter::init((dir / "old.wav").string()).has_value());
    EXPECT_EQ(std::filesystem::file_size(dir / "old.wav"), 44U);
}

TEST(WaveWriter, TheFileAndTheFoldersItMakesAreTheOwnersAloneWhateverTheUmask) {
    // Under 022, the usual creation modes would come out as 0755 for folders and 0644 for files.
    // The tighter bits below must therefore come from the writer itself.
    const ScopedUmask umask(022);
    TempDir dir;
    const auto shared = make_shared_directory(dir.path(), "shared");
    const auto path = shared / "a" / "b" / "c.wav";
    auto writer = WaveWriter::init(path.string());
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->finalize(0s).has_value());
    EXPECT_EQ(permission_bits(shared / "a"), "0700");
    EXPECT_EQ(permission_bits(shared / "a" / "b"), "0700");
    EXPECT_EQ(permission_bits(path), "0600");
    EXPECT_EQ(permission_bits(shared), "1777") << "a folder that was there stays as it is";

    // Even in a folder open to everyone the recording is not.
    ::chmod((shared / "a").c_str(), 0755);
    ::chmod((shared / "a" / "b").c_str(), 0755);
    // Skipping this late still lets the permission checks above run for an ordinary user.
    if (!other_user_available()) GTEST_SKIP() << "another user needs root";
    // Both new folders are at 0755 by now, so their own modes no longer keep the other user out;
    // the file's 0600 has to.
    EXPECT_FALSE(other_user_can_read(path));
}

TEST(WaveWriter, FailsWithoutTouchingWhatItMayNotReplace) {
    TempDir dir;
    // A folder at the output path stays, with its contents.
    std::filesystem::create_directories(dir / "folder.wav");
    // The file inside shows that the folder was neither emptied nor removed and made again.
    std::ofstream(dir / "folder.wav" / "keep") << "x";
    auto folder = WaveWriter::init((dir / "folder.wav").string());
    ASSERT_FALSE(folder.has_value());
    EXPECT_TRUE(std::holds_alternative<PlatformError>(folder.error()));
    EXPECT_TRUE(std::filesystem::exists(dir / "folder.wav" / "keep"));

    // A parent that is a regular file cannot become a folder.
    std::ofstream(dir / "file") << "x";
    auto blocked = WaveWriter::init((dir / "file" / "a.wav").string());
    ASSERT_FALSE(blocked.has_value());
    // The system's own reason has to reach the error text, so that a user can tell which kind of
    // failure it was.
    EXPECT_NE(description(blocked.error()).find("Not a directory"), std::string::npos)
        << description(blocked.error());
}

}  // namespace
