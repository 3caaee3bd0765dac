/*
 * Tests the reading of line-based JSON frames from a stream, the decoding of the ready and
 * stop-result frames, and small helpers for output text and durations. The reading tests feed a
 * BufferedReader through a real pipe, so that end of stream, invalid bytes and a missing line end
 * occur as they would with another process. The decoding tests need no stream: they pass single
 * lines to the decoders and compare values, error kinds and whole error texts, down to line and
 * column.
 */
#include "recording/sidecar_frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <utility>

namespace {

// ---- reading frames --------------------------------------------------------------------------

std::pair<BufferedReader, UniqueFd> pipe_reader() {
    // The first descriptor is the read end and the second the write end, and each gets an owner
    // that is returned to the caller. O_CLOEXEC keeps programs started meanwhile from inheriting
    // them; an inherited write end would hold back the end of the stream.
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    return {BufferedReader(UniqueFd(fds[0])), UniqueFd(fds[1])};
}

TEST(ReadNextFrame, SkipsBlankLinesAndTrimsUnicodeWhiteSpace) {
    auto [reader, writer] = pipe_reader();
    // The first two lines are blank. The third has a no-break space before the object and an
    // ideographic space after it, both in their UTF-8 bytes, and the final line has no line end.
    ASSERT_TRUE(write_all(writer, "\n \t\r\n\xC2\xA0 {\"a\":1}\xE3\x80\x80\r\nlast"));
    // Closing the write end marks the end of the stream. Without it the read of "last" would wait
    // for a line end that does not come.
    writer.reset();
    EXPECT_EQ(read_next_frame(reader).value(), "{\"a\":1}");
    EXPECT_EQ(read_next_frame(reader).value(), "last");
    // The end of the stream is a value without a frame, not an error.
    EXPECT_EQ(read_next_frame(reader).value(), std::nullopt);
}

TEST(ReadNextFrame, OutputThatIsNotUtf8IsAnIoError) {
    auto [reader, writer] = pipe_reader();
    // The bytes ff and fe do not occur in UTF-8 at all, so the line is invalid whatever follows.
    ASSERT_TRUE(write_all(writer, "\xff\xfe\n"));
    writer.reset();
    auto frame = read_next_frame(reader);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), StreamErrc::invalid_utf8);
    EXPECT_EQ(frame.error().message(), "stream did not contain valid UTF-8");
}

TEST(ReadNextFrame, ADeadlineEndsTheWaitForAWholeLine) {
    auto [reader, writer] = pipe_reader();
    ASSERT_TRUE(write_all(writer, "{\"status\""));
    // The write end stays open and the line is unfinished, so neither a line end nor the end of
    // the stream can stop the read; after 200 ms the deadline does.
    auto frame =
        read_next_frame(reader, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error(), std::errc::timed_out);
}

// ---- pure helpers ----------------------------------------------------------------------------

TEST(ParseReadyFrame, AcceptsOnlyTheReadyStatus) {
    EXPECT_TRUE(parse_ready_frame(R"({"status":"ready","extra":[1]})"));
    // These frames are well formed but carry another status, compared with regard to case. Their
    // text differs from that of the undecodable frames below, which fail before there is a status
    // to compare.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"status":"Ready"})", "expected ready status, got Ready"},
        {R"({"status":"starting"})", "expected ready status, got starting"},
    };
    for (const auto& [line, text] : refused) {
        auto parsed = parse_ready_frame(line);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().text(), text);
    }
    for (const std::string line :
         {"ready", R"({"status":null})", R"({})", R"({"status":"ready"} x)", R"(["ready"])",
          R"({"status":"ready","status":"ready"})"}) {
        auto parsed = parse_ready_frame(line);
        ASSERT_FALSE(parsed) << line;
        EXPECT_EQ(parsed.error().kind, SidecarFrameError::Kind::UndecodableReady) << line;
        EXPECT_TRUE(parsed.error().text().starts_with("failed to decode ready frame: ")) << line;
    }
}

TEST(DecodeStopResultPayload, FollowsTheRecordRules) {
    // Numbers are taken up to the edges of their types: 18446744073709551615 is the largest 64-bit
    // unsigned value, and 1e-400 is too small for a double and becomes 0 without an error. A
    // negative duration is decoded as it stands; rounded_duration_seconds deals with it later.
    const std::vector<std::tuple<std::string, double, std::uint64_t>> accepted = {
        {R"({"durationSeconds":2.5,"sizeBytes":44})", 2.5, 44},
        {R"({"sizeBytes":18446744073709551615,"durationSeconds":-1e3,"x":[null]})", -1000,
         18446744073709551615u},
        {"{\"durationSeconds\":3,\"sizeBytes\":0} \t", 3, 0},
        {R"({"durationSeconds":1e-400,"sizeBytes":1})", 0, 1},
        {R"({"durationSeconds":-12.5e-999,"sizeBytes":1})", 0, 1},
    };
    for (const auto& [line, duration, size] : accepted) {
        auto payload = decode_stop_result_payload(line);
        ASSERT_TRUE(payload) << line << ": " << payload.error().text();
        EXPECT_EQ(payload->duration_seconds, duration);
        EXPECT_EQ(payload->size_bytes, size);
    }
    // sizeBytes must be written as an unsigned integer: 4.0 is refused although it is whole, and
    // 18446744073709551616 is one more than the type can hold. Both keys are required and neither
    // may appear twice.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"({"durationSeconds":2.5})", "missing field `sizeBytes`"},
        {R"({"sizeBytes":1})", "missing field `durationSeconds`"},
        {R"({"durationSeconds":1,"sizeBytes":1,"sizeBytes":1})", "duplicate field `sizeBytes`"},
        {R"({"durationSeconds":null,"sizeBytes":1})", "invalid type: null, expected f64"},
        {R"({"durationSeconds":"1","sizeBytes":1})", "invalid type: string \"1\", expected f64"},
        {R"({"durationSeconds":1,"sizeBytes":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"durationSeconds":1,"sizeBytes":4.0})", "invalid type: floating point `4.0`"},
        {R"({"durationSeconds":1,"sizeBytes":18446744073709551616})", "invalid value: integer"},
        {R"({"durationSeconds":1,"sizeBytes":1} x)", "trailing characters"},
        {R"([1,2])", "expected struct StopResultPayload"},
        {R"({"durationSeconds":1,)", ""},
    };
    for (const auto& [line, text] : refused) {
        auto payload = decode_stop_result_payload(line);
        ASSERT_FALSE(payload) << line;
        EXPECT_NE(payload.error().detail.find(text), std::string::npos) << payload.error().detail;
        EXPECT_EQ(payload.error().kind, SidecarFrameError::Kind::UndecodableStopResult);
    }
}

// The texts the user finally reads inside "No pude serializar el inicio del sidecar: " and
// "failed to decode ready frame: ", whole: strings in them stand as they are, and only the ready
// frame's wrong status names its key.
TEST(DecodeCaptureFrames, ErrorTextsAreTheReadersOwn) {
    // A column counts bytes from 1 and points at the last byte read. In {"durationSeconds":null
    // the value fills columns 20 to 23, so the type error names 23. A repeated key is reported at
    // the end of its second occurrence, and a missing one at the closing brace. Syntax after a
    // wrongly typed field still counts: null followed by a stray x reports the trailing characters
    // at column 26, whereas a top-level value that is no object is reported before what follows
    // it.
    const std::vector<std::pair<std::string, std::string>> stop_results = {
        {R"("x\"y")",
         "invalid type: string \"x\"y\", expected struct StopResultPayload at line 1 "
         "column 6"},
        {R"({"durationSeconds":"a\"b\\c\n","sizeBytes":1})",
         "invalid type: string \"a\"b\\c\n\", expected f64 at line 1 column 30"},
        {R"({"durationSeconds":null,"sizeBytes":1})",
         "invalid type: null, expected f64 at line 1 column 23"},
        {R"({"durationSeconds":true,"sizeBytes":1})",
         "invalid type: boolean `true`, expected f64 at line 1 column 23"},
        {R"({"durationSeconds":{},"sizeBytes":1})",
         "invalid type: map, expected f64 at line 1 column 21"},
        {R"({"durationSeconds":1,"sizeBytes":[]})",
         "invalid type: sequence, expected u64 at line 1 column 35"},
        {R"({"durationSeconds":1,"sizeBytes":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 35"},
        {R"({"durationSeconds":1,"sizeBytes":-0})",
         "invalid value: integer `-0`, expected u64 at line 1 column 35"},
        {R"({"durationSeconds":1,"sizeBytes":4.0})",
         "invalid type: floating point `4.0`, expected u64 at line 1 column 36"},
        {R"({"durationSeconds":1,"sizeBytes":1e2})",
         "invalid type: floating point `1e2`, expected u64 at line 1 column 36"},
        {R"({"durationSeconds":1,"sizeBytes":18446744073709551616})",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 53"},
        {R"({"durationSeconds":1,"sizeBytes":"1"})",
         "invalid type: string \"1\", expected u64 at line 1 column 36"},
        {R"({"durationSeconds":1,"sizeBytes":1,"error":null})",
         "invalid type: null, expected a string at line 1 column 47"},
        {R"({"durationSeconds":1,"sizeBytes":1,"error":7})",
         "invalid type: integer `7`, expected a string at line 1 column 44"},
        {R"({"durationSeconds":1,"sizeBytes":1,"error":"a","error":"b"})",
         "duplicate field `error` at line 1 column 54"},
        {R"({"durationSeconds":1,"durationSeconds":1})",
         "duplicate field `durationSeconds` at line 1 column 38"},
        {R"({"x":1})", "missing field `durationSeconds` at line 1 column 7"},
        {"{\"durationSeconds\":1,\n\"sizeBytes\"}", "expected `:` at line 2 column 12"},
        {"{\"durationSeconds\":1\n}", "missing field `sizeBytes` at line 2 column 1"},
        {R"({"durationSeconds":null} x)", "trailing characters at line 1 column 26"},
        {R"([1,2] x)",
         "invalid type: sequence, expected struct StopResultPayload at line 1 column 5"},
        {R"(7.5)",
         "invalid type: floating point `7.5`, expected struct StopResultPayload at line 1 "
         "column 3"},
        {R"({"durationSeconds":1,)", "EOF while parsing an object at line 1 column 21"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& [line, text] : stop_results) {
        auto payload = decode_stop_result_payload(line);
        ASSERT_FALSE(payload) << line;
        EXPECT_EQ(payload.error().detail, text) << line;
        // For a stop result the full text is the bare detail, without a prefix of its own.
        EXPECT_EQ(payload.error().text(), text) << line;
    }
    // The first problem met in a field wins: with status 1 given twice, the wrong type at column
    // 11 is reported and not the duplicate, but after a valid "ready" the second key is the error,
    // at column 26.
    const std::vector<std::pair<std::string, std::string>> ready_frames = {
        {R"("a\"b\n")",
         "invalid type: string \"a\"b\n\", expected struct ReadyPayload at line 1 "
         "column 8"},
        {R"({"status":null})", "status: invalid type: null, expected a string at line 1 column 14"},
        {R"({"status":5})",
         "status: invalid type: integer `5`, expected a string at line 1 column 11"},
        {R"({"status":1,"status":1})",
         "status: invalid type: integer `1`, expected a string at line 1 column 11"},
        {R"({"status":"ready","status":1})", "duplicate field `status` at line 1 column 26"},
        {R"({})", "missing field `status` at line 1 column 2"},
        {R"({"status":5} x)", "trailing characters at line 1 column 14"},
        {R"(["ready"])", "invalid type: sequence, expected struct ReadyPayload at line 1 column 9"},
        {"ready", "expected value at line 1 column 1"},
    };
    for (const auto& [line, text] : ready_frames) {
        // Only the detail is compared here; the prefix that parse_ready_frame's errors carry is
        // checked in the test of that function.
        auto payload = decode_ready_payload(line);
        ASSERT_FALSE(payload) << line;
        EXPECT_EQ(payload.error().detail, text) << line;
    }
}

TEST(LastNonEmptyLine, TakesTheLastNonBlankLineTrimmed) {
    // Lines are split at the line feed and then trimmed, so a carriage return before it does not
    // make a blank line count as text.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::nullopt},  {"\n \r\n\t\n", std::nullopt},
        {"one\ntwo", "two"}, {"one\n  two \r\n\n  \n", "two"},
        {"only\r", "only"},  {"a\n\n", "a"},
    };
    for (const auto& [text, line] : cases) EXPECT_EQ(last_non_empty_line(text), line) << text;
}

TEST(SidecarErrorOutput, IsTrimmedOrSinDetalle) {
    // Only the outer white space goes; a line break between two lines of output stays.
    EXPECT_EQ(sidecar_error_output("  x\ny \n"), "x\ny");
    EXPECT_EQ(sidecar_error_output(" \n\t"), "sin detalle");
}

// The result is unsigned, so values that do not fit are forced into its range: -0.5 and NaN give
// 0, and 1e30, far above the limit of about 1.8e19, gives the largest value instead of an
// undefined conversion.
TEST(RoundedDurationSeconds, HalvesAwayFromZeroNegativesAndNanToZero) {
    EXPECT_EQ(rounded_duration_seconds(2.5), 3u);
    EXPECT_EQ(rounded_duration_seconds(2.4), 2u);
    EXPECT_EQ(rounded_duration_seconds(0.5), 1u);
    EXPECT_EQ(rounded_duration_seconds(-0.5), 0u);
    EXPECT_EQ(rounded_duration_seconds(std::nan("")), 0u);
    EXPECT_EQ(rounded_duration_seconds(1e30), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
