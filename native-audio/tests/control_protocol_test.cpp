/*
 * Checks the text protocol on standard input and standard output at three stages: bytes split into
 * frames, frames read as a start request or a stop, and results encoded as JSON. The reader is fed
 * through real pipes, so end of input and read errors come from the system. The parsers are called
 * directly, on strings shaped as the reader leaves them, blanks and trailing CR included. Error
 * texts are mostly compared word for word, so rewording one breaks a test here.
 */
#include "control_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using SidecarControlProtocol::decodeStartRequestFrame;
using SidecarControlProtocol::parseStopFrame;
using SidecarControlProtocol::trimmed;

// Reads every frame from a pipe into which `input` was written and then closed.
std::vector<std::string> framesOf(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Nobody reads yet, so the input has to fit in the pipe's buffer or this write would block
    // forever. The longest input here is 10,006 bytes, and Linux gives a pipe 64 KiB by default.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    FramedStdinReader reader(fds[0]);
    std::vector<std::string> frames;
    for (;;) {
        auto frame = reader.readFrame();
        EXPECT_TRUE(frame.has_value());
        // The outer level is empty on a read error, the inner one at the end of the input. Leaving
        // on both keeps a failing reader from looping forever.
        if (!frame || !*frame) break;
        frames.push_back(**frame);
    }
    ::close(fds[0]);
    return frames;
}

TEST(FramedStdinReader, SplitsLinesSkipsBlankOnesAndKeepsFramesUntrimmed) {
    struct Case {
        std::string input;
        std::vector<std::string> frames;
    };
    // Only LF ends a frame, so a CR before it stays: "stop\r\n" gives "stop\r", and the parsers
    // have to cope with the CR.
    const std::vector<Case> cases = {
        {"", {}},
        {" \t\r\n\n", {}},
        {"\n\n  \n{\"a\":1}\n", {"{\"a\":1}"}},
        {"{\"a\":1}\r\nstop\r\n", {"{\"a\":1}\r", "stop\r"}},
        // Start and stop in one write: the stop waits in the buffer for the second call.
        {"{\"a\":1}\nstop\n", {"{\"a\":1}", "stop"}},
        // The last frame may lack its LF; blank bytes alone at the end are no frame.
        {"start\nstop", {"start", "stop"}},
        {"start\n \r\t", {"start"}},
        // Only the four blank bytes are blank: a vertical tab makes a frame.
        {"\v\n", {"\v"}},
    };
    for (const Case& c : cases) EXPECT_EQ(framesOf(c.input), c.frames) << c.input;
}

TEST(FramedStdinReader, ReadsFramesLongerThanOneReadBlock) {
    const std::string longFrame(10000, 'x');
    // The bytes after the long frame's LF must survive as the next frame, however the reads happen
    // to cut the input.
    EXPECT_EQ(framesOf(longFrame + "\nstop\n"), (std::vector<std::string>{longFrame, "stop"}));
}

TEST(FramedStdinReader, ReportsAReadErrorWithItsSymbolicName) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // The number in fds[0] is closed by now, so reading it gives EBADF. Nothing may open a
    // descriptor before readFrame, as it could get the same number.
    FramedStdinReader reader(fds[0]);
    auto frame = reader.readFrame();
    ASSERT_FALSE(frame.has_value());
    EXPECT_EQ(frame.error().description(), "The helper audio sidecar could not read stdin: EBADF");
}

TEST(SidecarControlProtocol, TrimsOnlyTheFourBlankBytes) {
    EXPECT_EQ(trimmed(" \t\r\nab c\r\n"), "ab c");
    // Vertical tab and form feed stay here, though parseStopFrame accepts them around a stop.
    EXPECT_EQ(trimmed("\vab\f"), "\vab\f");
    EXPECT_EQ(trimmed(" \n"), "");
}

TEST(SidecarControlProtocol, DecodesStartRequests) {
    // The blanks and the CR around the object are tolerated, and the unknown key "extra" is
    // ignored. The title holds a JSON escape, which decodes to a real line feed.
    auto request = decodeStartRequestFrame(
        "  {\"mode\":\"mixed\",\"outputPath\":\"/r/a.wav\",\"title\":\"T\\nx\",\"extra\":1}\r");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->mode, "mixed");
    EXPECT_EQ(request->outputPath, "/r/a.wav");
    EXPECT_EQ(request->title, "T\nx");

    // An empty title or path passes; the mode is checked later.
    auto lenient =
        decodeStartRequestFrame("{\"mode\":\"Mixed\",\"outputPath\":\"\",\"title\":\"\"}");
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(lenient->mode, "Mixed");
}

TEST(SidecarControlProtocol, RejectsFramesThatAreNotStartRequests) {
    const auto empty = decodeStartRequestFrame(" \r");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(description(empty.error()), "No start request was received on stdin.");

    // In order: no JSON, no object, title missing, title null, mode not a string, and a byte that
    // is not UTF-8.
    for (const std::string frame : {
             "not json",
             "[1,2]",
             "{\"mode\":\"mixed\",\"outputPath\":\"/a.wav\"}",
             "{\"mode\":\"mixed\",\"outputPath\":\"/a.wav\",\"title\":null}",
             "{\"mode\":1,\"outputPath\":\"/a.wav\",\"title\":\"t\"}",
             "{\"mode\":\"mixed\",\"outputPath\":\"/a.wav\",\"title\":\"\xff\"}",
         }) {
        const auto decoded = decodeStartRequestFrame(frame);
        ASSERT_FALSE(decoded.has_value()) << frame;
        EXPECT_TRUE(std::holds_alternative<PlatformError>(decoded.error())) << frame;
        EXPECT_FALSE(description(decoded.error()).empty());
    }
}

TEST(SidecarControlProtocol, AcceptsEveryStopForm) {
    // The bare word matches in any case, with Unicode white space around it: the escaped bytes are
    // U+00A0 and U+2003. A blank frame counts as a stop too, though as a start request it is an
    // error.
    for (const std::string frame : {
             "stop",
             "STOP",
             "Stop",
             "sToP",
             "  stop \t",
             "stop\r",
             "\xc2\xa0stop\xe2\x80\x83",
             "\vstop\f",  // vertical tab and form feed count as white space here
             "{\"command\":\"stop\"}",
             "{\"command\":\"STOP\"}",
             "{\"command\":\"Stop\",\"x\":[1]}",
             "",
             " \r",
         }) {
        EXPECT_TRUE(parseStopFrame(frame).has_value()) << frame;
    }
}

TEST(SidecarControlProtocol, RejectsEverythingElseAsAStop) {
    // Blanks inside the JSON value are not stripped: " stop" as a command fails, while the bare
    // word with blanks around it passes.
    for (const std::string frame : {
             "stopp",
             "st op",
             "halt",
             "{}",
             "{\"command\":\" stop\"}",
             "{\"command\":\"stop \"}",
             "{\"command\":1}",
             "{\"command\":null}",
             "[\"stop\"]",
             "\"stop\"",
             "stop\xff",
             "\x01stop",
         }) {
        const auto parsed = parseStopFrame(frame);
        ASSERT_FALSE(parsed.has_value()) << frame;
        EXPECT_EQ(parsed.error().description(), "Stop signal payload was not understood.");
    }
}

}  // namespace

namespace {

TEST(BridgePayloads, TheStopResultNamesAFailureOnlyWhenThereIsOne) {
    EXPECT_EQ(encode(ReadyFrame{}), "{\"status\":\"ready\"}");
    EXPECT_EQ(encode(StopResult{.durationSeconds = 2.5, .sizeBytes = 44, .error = std::nullopt}),
              "{\"durationSeconds\":2.5,\"sizeBytes\":44}");
    // The sizes agree with the recording format: one second at 48,000 frames of 4 bytes, plus a
    // 44-byte header, is 192,044.
    EXPECT_EQ(encode(StopResult{.durationSeconds = 1,
                                .sizeBytes = 192044,
                                .error = "Stop signal payload was not understood."}),
              "{\"durationSeconds\":1.0,\"sizeBytes\":192044,"
              "\"error\":\"Stop signal payload was not understood.\"}");
    // A failure text with bytes that are not UTF-8 still makes one valid line.
    const std::string line =
        encode(StopResult{.durationSeconds = 0, .sizeBytes = 44, .error = "bad \xff path\n"});
    // The stray byte becomes U+FFFD (EF BF BD), and the line feed is escaped, so it cannot end the
    // line early.
    EXPECT_EQ(line,
              "{\"durationSeconds\":0.0,\"sizeBytes\":44,\"error\":\"bad \xef\xbf\xbd path\\n\"}");
}

}  // namespace
